/* A C99 program that filters real loopback traffic through zorvnet with the C interface:
 * zorvnet installed in a fresh host root and started by zorvapi_init, two forwarding pairs to
 * echo servers of its own. The counter filter passes one pair's bytes exactly and blocks the
 * other at connect time; then a handler with no callbacks at all passes the bytes by itself.
 *   c_traffic_test <zorvnet binary>
 * Exits 0 when every check holds; prints each failed check. */
#define _XOPEN_SOURCE 700
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "counter_filter.h"
#include "check.h"

#define LIMIT_MS 10000 /* bound on every wait for something that must happen */
#define DATA_SIZE (300 * 1024)


static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}
static int ms_left(long long deadline) {
    long long left = deadline - now_ms();
    return left > 0 ? (int)left : 0;
}

static struct sockaddr_in loopback(unsigned short port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* ------------------------------------------------------------------ echo servers */

typedef struct echo_server {
    int fd;
    unsigned short port;
    pthread_mutex_t lock; /* guards stop */
    int stop;             /* set once, before the join */
    int accepted;      /* read after the join */
    pthread_t thread;
} echo_server;

static int echo_stopping(echo_server* server) {
    int stop;
    pthread_mutex_lock(&server->lock);
    stop = server->stop;
    pthread_mutex_unlock(&server->lock);
    return stop;
}

/* Echoes one connection until its end, ends its own side, and waits for the peer's close. */
static void echo_one(int fd, echo_server* server) {
    char buffer[65536];
    int writing = 1;
    while (!echo_stopping(server)) {
        struct pollfd p;
        ssize_t n;
        p.fd = fd;
        p.events = POLLIN;
        if (poll(&p, 1, 20) != 1) continue;
        n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (writing) {
            ssize_t at = 0;
            while (at < n) {
                ssize_t w = send(fd, buffer + at, (size_t)(n - at), MSG_NOSIGNAL);
                if (w <= 0) {
                    writing = 0;
                    break;
                }
                at += w;
            }
        }
    }
    shutdown(fd, SHUT_WR);
}

static void* echo_loop(void* argument) {
    echo_server* server = (echo_server*)argument;
    while (!echo_stopping(server)) {
        struct pollfd p;
        int client;
        p.fd = server->fd;
        p.events = POLLIN;
        if (poll(&p, 1, 20) != 1) continue;
        client = accept(server->fd, NULL, NULL);
        if (client < 0) continue;
        server->accepted++;
        echo_one(client, server); /* one connection at a time is all this test makes */
        close(client);
    }
    return NULL;
}

static int echo_start(echo_server* server) {
    struct sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    memset(server, 0, sizeof *server);
    pthread_mutex_init(&server->lock, NULL);
    server->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (server->fd < 0 || bind(server->fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(server->fd, 16) != 0)
        return 0;
    getsockname(server->fd, (struct sockaddr*)&a, &length);
    server->port = ntohs(a.sin_port);
    return pthread_create(&server->thread, NULL, echo_loop, server) == 0;
}

static void echo_stop(echo_server* server) {
    pthread_mutex_lock(&server->lock);
    server->stop = 1;
    pthread_mutex_unlock(&server->lock);
    pthread_join(server->thread, NULL);
    close(server->fd);
    pthread_mutex_destroy(&server->lock);
}

/* ------------------------------------------------------------------ clients */

static void fill_pattern(char* data, size_t size, unsigned seed) {
    unsigned x = seed * 2654435761u + 1;
    size_t i;
    for (i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = (char)(x >> 24);
    }
}

/* Connects to the forwarding port, sends size bytes while reading what comes back, ends its
   side and reads to the end of the stream. Returns the count read into back (at most
   capacity), or -1 when the connect failed. */
static long exchange(unsigned short port, const char* data, size_t size, char* back, size_t capacity) {
    struct sockaddr_in a = loopback(port);
    long long deadline = now_ms() + 3 * LIMIT_MS;
    size_t sent = 0, got = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int ended_own = 0;
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    for (;;) {
        struct pollfd p;
        p.fd = fd;
        p.events = (short)(POLLIN | (sent < size ? POLLOUT : 0));
        if (sent == size && !ended_own) {
            shutdown(fd, SHUT_WR);
            ended_own = 1;
        }
        if (poll(&p, 1, ms_left(deadline)) != 1) break;
        if ((p.revents & POLLOUT) && sent < size) {
            ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += (size_t)n;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, back + got, capacity - got, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) got += (size_t)n;
            if (got == capacity) break;
        }
    }
    close(fd);
    return (long)got;
}

/* ------------------------------------------------------------------ the host root */

static char root[4096];

static int write_file(const char* path, const char* text) {
    FILE* file = fopen(path, "w");
    if (!file) return 0;
    fputs(text, file);
    return fclose(file) == 0;
}

static int copy_file(const char* from, const char* to) {
    char buffer[65536];
    ssize_t n;
    int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    int ok = in >= 0 && out >= 0;
    while (ok && (n = read(in, buffer, sizeof buffer)) > 0) ok = write(out, buffer, (size_t)n) == n;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok;
}

/* Installs zorvnet with two pairs on ports the kernel chooses (read back by read_ports). */
static int install_zorvnet(const char* binary, unsigned short pass_upstream, unsigned short block_upstream) {
    char path[4200], hive[1024];
    snprintf(path, sizeof path, "%s/system32", root);
    mkdir(path, 0700);
    snprintf(path, sizeof path, "%s/system32/drivers", root);
    mkdir(path, 0700);
    snprintf(path, sizeof path, "%s/system32/drivers/zorvnet.sys", root);
    if (!copy_file(binary, path)) return 0;
    snprintf(hive, sizeof hive,
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zorvnet\\Parameters]\n"
             "\"Forward\"=\"tcp:127.0.0.1:0=127.0.0.1:%u tcp:127.0.0.1:0=127.0.0.1:%u\"\n",
             (unsigned)pass_upstream, (unsigned)block_upstream);
    snprintf(path, sizeof path, "%s/registry.reg", root);
    return write_file(path, hive);
}

/* The ports the service's listeners got, from the addresses file it writes before it reports
   ready: one line per pair, in order ("tcp 127.0.0.1:40123"). 1 when both were read. */
static int read_ports(unsigned short* pass_port, unsigned short* block_port) {
    char path[4200], line[256];
    unsigned short* ports[2];
    unsigned port;
    int found = 0;
    FILE* file;
    ports[0] = pass_port;
    ports[1] = block_port;
    snprintf(path, sizeof path, "%s/run/zorvnet.addresses", root);
    file = fopen(path, "r");
    if (!file) return 0;
    while (found < 2 && fgets(line, sizeof line, file)) {
        const char* colon = strrchr(line, ':');
        if (!colon || sscanf(colon + 1, "%u", &port) != 1 || port == 0 || port > 65535) break;
        *ports[found++] = (unsigned short)port;
    }
    fclose(file);
    return found == 2;
}

/* Ends the driver the service manager started, and waits (bounded) until it is gone. */
static void stop_zorvnet(void) {
    char path[4200];
    long pid = 0;
    long long deadline = now_ms() + LIMIT_MS;
    FILE* file;
    snprintf(path, sizeof path, "%s/run/zorvnet.pid", root);
    file = fopen(path, "r");
    if (!file) return;
    if (fscanf(file, "%ld", &pid) != 1) pid = 0;
    fclose(file);
    if (pid <= 0 || kill((pid_t)pid, SIGTERM) != 0) return;
    while (kill((pid_t)pid, 0) == 0 && now_ms() < deadline) {
        struct timespec pause_time = {0, 2000000};
        nanosleep(&pause_time, NULL);
    }
    if (kill((pid_t)pid, 0) == 0) kill((pid_t)pid, SIGKILL);
}

static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* where) {
    (void)info;
    (void)flag;
    (void)where;
    return remove(path);
}

/* ------------------------------------------------------------------ the test */

int main(int argc, char** argv) {
    static char data[DATA_SIZE], back[DATA_SIZE + 1];
    const char* tmp = getenv("ZORV_TEST_TMP");
    echo_server pass_server, block_server;
    counter_filter filter = {0, 0, 0, 0, 0, 0};
    zorvapi_handler handler, empty_handler;
    unsigned short pass_port = 0, block_port = 0;
    int opened = 0;
    long got;

    if (argc != 2) {
        fprintf(stderr, "usage: %s <zorvnet binary>\n", argv[0]);
        return 2;
    }
    snprintf(root, sizeof root, "%s/zorv-c-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(root) || setenv("ZORV_HOST_ROOT", root, 1) != 0) {
        perror("host root");
        return 1;
    }
    if (!echo_start(&pass_server) || !echo_start(&block_server)) {
        perror("echo servers");
        return 1;
    }
    fill_pattern(data, sizeof data, 7);

    /* Closed: the functions that need the device say so, and a null handler fails. */
    CHECK(zorvapi_getConnCount() == ZORVAPI_NOT_OPEN_COUNT);
    CHECK(zorvapi_tcpPostSend(1, "x", 1) == ZORVAPI_STATUS_NOT_OPEN);
    CHECK(zorvapi_init("zorvnet", NULL) == ZORVAPI_STATUS_FAILED);

    filter.blockPort = block_server.port;
    counter_filter_handler(&filter, &handler);
    if (!install_zorvnet(argv[1], pass_server.port, block_server.port)) {
        perror("install zorvnet");
        return 1;
    }
    opened = zorvapi_init("zorvnet", &handler) == ZORVAPI_STATUS_OK && read_ports(&pass_port, &block_port);
    CHECK(opened);
    if (opened) {
        CHECK(zorvapi_getConnCount() == 0);
        /* A further init while open keeps the first handler. */
        memset(&empty_handler, 0, sizeof empty_handler);
        CHECK(zorvapi_init("other", &empty_handler) == ZORVAPI_STATUS_OK);

        got = exchange(pass_port, data, sizeof data, back, sizeof back);
        CHECK(got == DATA_SIZE);
        CHECK(got == DATA_SIZE && memcmp(back, data, DATA_SIZE) == 0);
        got = exchange(block_port, data, 1000, back, sizeof back);
        CHECK(got <= 0); /* refused: the connection ends (or resets) without a byte */
        zorvapi_free();
        CHECK(zorvapi_getConnCount() == ZORVAPI_NOT_OPEN_COUNT);
        CHECK(filter.tcpConnections == 1);
        CHECK(filter.tcpBlocked == 1);
        CHECK(filter.bytesOut == DATA_SIZE);
        CHECK(filter.bytesIn == DATA_SIZE);
        CHECK(block_server.accepted == 0);

        /* No callbacks at all: the library passes every byte on by itself. */
        CHECK(zorvapi_init("zorvnet", &empty_handler) == ZORVAPI_STATUS_OK);
        fill_pattern(data, sizeof data, 8);
        got = exchange(pass_port, data, sizeof data, back, sizeof back);
        CHECK(got == DATA_SIZE && memcmp(back, data, DATA_SIZE) == 0);
        zorvapi_free();
        CHECK(pass_server.accepted == 2);
    }

    zorvapi_free();
    stop_zorvnet();
    echo_stop(&pass_server);
    echo_stop(&block_server);
    nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("all checks passed\n");
    return failures ? 1 : 0;
}
