/* The least a packet-queue filter does: takes every packet of netfilter queue QUEUE with its
 * payload copied to user space (up to 64 KiB, GSO packets whole), and accepts it.
 *   zorv_nfq_accept QUEUE      prints "queueing QUEUE" once bound, runs until SIGTERM or
 *                              SIGINT, then prints "packets N" and exits 0
 * The transparent comparison of scripts/bench sets zorvnet against it. */
#include <arpa/inet.h> /* before the kernel's netfilter header, which then takes its types */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

static volatile sig_atomic_t stopping = 0;
static unsigned long long packets = 0;

static void stop(int signal_number) {
    (void)signal_number;
    stopping = 1;
}

static int accept_packet(struct nfq_q_handle* queue, struct nfgenmsg* message, struct nfq_data* packet, void* data) {
    struct nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(packet);
    (void)message;
    (void)data;
    if (!header) return 0;
    ++packets;
    return nfq_set_verdict(queue, ntohl(header->packet_id), NF_ACCEPT, 0, NULL);
}

int main(int argc, char** argv) {
    static char buffer[65536 + 4096] __attribute__((aligned));
    struct nfq_handle* handle;
    struct nfq_q_handle* queue;
    struct sigaction action;
    char* end = NULL;
    long number = argc == 2 ? strtol(argv[1], &end, 10) : -1;
    int fd;

    if (argc != 2 || !end || *end != '\0' || number < 0 || number > 65535) {
        fprintf(stderr, "usage: zorv_nfq_accept QUEUE (0 to 65535)\n");
        return 2;
    }
    memset(&action, 0, sizeof action);
    action.sa_handler = stop;  /* no SA_RESTART: recv returns EINTR */
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    handle = nfq_open();
    if (!handle) {
        perror("nfq_open");
        return 1;
    }
    queue = nfq_create_queue(handle, (unsigned short)number, accept_packet, NULL);
    if (!queue || nfq_set_mode(queue, NFQNL_COPY_PACKET, 0xffff) < 0) {
        perror("nfq_create_queue");
        nfq_close(handle);
        return 1;
    }
    /* Segmentation offload stays on: a large packet comes whole rather than cut up for us. */
    nfq_set_queue_flags(queue, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    nfq_set_queue_maxlen(queue, 4096);
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 8u << 20);
    fd = nfq_fd(handle);
    printf("queueing %ld\n", number);
    fflush(stdout);
    while (!stopping) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            nfq_handle_packet(handle, buffer, (int)n);
        } else if (n < 0 && errno != EINTR && errno != ENOBUFS) {
            perror("recv");
            break;
        }
    }
    nfq_destroy_queue(queue);
    nfq_close(handle);
    printf("packets %llu\n", packets);
    return 0;
}
