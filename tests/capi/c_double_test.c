/* A C99 program that filters through the C interface on Windows, against the kernel-mode
 * driver double: the counter filter answers connect requests (one blocked, one let through),
 * passes TCP data both ways and a datagram, and every answer is read back from the double.
 * Exits 0 when every check holds; prints each failed check. */
#include <stdio.h>
#include <string.h>

#include "counter_filter.h"
#include "double_link.h"
#include "check.h"

#define LIMIT_MS 10000u

enum { TCP_CONNECTED = 0, TCP_RECEIVE = 2, TCP_SEND = 3, UDP_SEND = 11, TCP_CONNECT_REQUEST = 19 };


static void ipv4_slot(unsigned char* slot, unsigned short port) {
    memset(slot, 0, ZORVAPI_ADDRESS_SLOT);
    slot[0] = ZORVAPI_AF_INET;
    slot[2] = (unsigned char)(port >> 8);
    slot[3] = (unsigned char)port;
    slot[4] = 127;
    slot[7] = 1;
}

static zorvapi_connect_request request_to(unsigned short port) {
    zorvapi_connect_request request;
    memset(&request, 0, sizeof request);
    request.filteringFlags = ZORVAPI_FILTER;
    request.direction = ZORVAPI_DIRECTION_OUT;
    request.ipFamily = ZORVAPI_AF_INET;
    ipv4_slot(request.remoteAddress, port);
    return request;
}

int main(void) {
    static unsigned char batch[4096], answer[8192];
    unsigned char udp[8 + ZORVAPI_ADDRESS_SLOT + 8];
    counter_filter filter = {0, 0, 0, 0, 0, 0};
    zorvapi_handler handler;
    zorvapi_connect_request blocked = request_to(9), allowed = request_to(80);
    zorvapi_tcp_connection connection;
    double_link link;
    unsigned size = 0;
    long got;

    if (!double_link_serve(&link, "Ctrlcapi")) {
        fprintf(stderr, "the driver double does not serve (is zorvdouble running?)\n");
        return 1;
    }
    filter.blockPort = 9;
    counter_filter_handler(&filter, &handler);
    CHECK(zorvapi_getConnCount() == ZORVAPI_NOT_OPEN_COUNT);
    CHECK(zorvapi_init("capi", &handler) == ZORVAPI_STATUS_OK);

    memset(&connection, 0, sizeof connection);
    connection.filteringFlags = ZORVAPI_FILTER;
    connection.ipFamily = ZORVAPI_AF_INET;
    memset(udp, 0, sizeof udp); /* options header of 8 zero bytes, then the address slot */
    ipv4_slot(udp + 8, 53);
    memcpy(udp + 8 + ZORVAPI_ADDRESS_SLOT, "datagram", 8);
    size += double_link_message(batch + size, TCP_CONNECT_REQUEST, 1, &blocked, sizeof blocked);
    size += double_link_message(batch + size, TCP_CONNECT_REQUEST, 2, &allowed, sizeof allowed);
    size += double_link_message(batch + size, TCP_CONNECTED, 2, &connection, sizeof connection);
    size += double_link_message(batch + size, TCP_SEND, 2, "hello", 5);
    size += double_link_message(batch + size, TCP_RECEIVE, 2, "world!", 6);
    size += double_link_message(batch + size, UDP_SEND, 7, udp, sizeof udp);
    CHECK(double_link_queue(&link, batch, size));

    got = double_link_await_write(&link, TCP_CONNECT_REQUEST, 1, answer, sizeof answer, LIMIT_MS);
    CHECK(got == 67 && (answer[0] & ZORVAPI_BLOCK) != 0);
    got = double_link_await_write(&link, TCP_CONNECT_REQUEST, 2, answer, sizeof answer, LIMIT_MS);
    CHECK(got == 67 && (answer[0] & ZORVAPI_BLOCK) == 0 && memcmp(answer, &allowed, 67) == 0);
    got = double_link_await_write(&link, TCP_SEND, 2, answer, sizeof answer, LIMIT_MS);
    CHECK(got == 5 && memcmp(answer, "hello", 5) == 0);
    got = double_link_await_write(&link, TCP_RECEIVE, 2, answer, sizeof answer, LIMIT_MS);
    CHECK(got == 6 && memcmp(answer, "world!", 6) == 0);
    got = double_link_await_write(&link, UDP_SEND, 7, answer, sizeof answer, LIMIT_MS);
    CHECK(got == (long)sizeof udp && memcmp(answer, udp, sizeof udp) == 0);
    CHECK(zorvapi_getConnCount() == 1);

    zorvapi_free();
    CHECK(zorvapi_getConnCount() == ZORVAPI_NOT_OPEN_COUNT);
    CHECK(filter.tcpBlocked == 1);
    CHECK(filter.tcpConnections == 1);
    CHECK(filter.bytesOut == 5 + 8);
    CHECK(filter.bytesIn == 6);
    double_link_close(&link);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("all checks passed\n");
    return failures ? 1 : 0;
}
