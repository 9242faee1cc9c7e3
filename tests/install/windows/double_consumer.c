/* A C program of the Microsoft ABI that tests a filter against the kernel-mode driver double
 * through the test kit's C surface (double_link.h): the double serves \\.\Ctrlzipcheck, the
 * library opens it, a connection the double reports reaches the handler, and the handler's
 * answer comes back to the double. Freestanding (freestanding.h); entry point start. */
#include <zorvapi_c.h>

#include "double_link.h"
#include "freestanding.h"

enum { TCP_CONNECTED = 0, TCP_SEND = 3 };
#define CONNECTION_ID 77u

static int failures;
static void check(int condition, const char* what) {
    if (condition) return;
    failures++;
    print("check failed: ");
    print(what);
    print("\n");
}

static volatile unsigned long long connected;
static void on_tcp_connected(void* context, unsigned long long id, const zorvapi_tcp_connection* connection) {
    (void)context;
    (void)connection;
    connected = id;
}
static void on_tcp_send(void* context, unsigned long long id, const char* buf, int len) {
    (void)context;
    zorvapi_tcpPostSend(id, buf, len); /* on to the driver, unchanged */
}

static unsigned char batch[1024], answer[64];

void start(void) {
    double_link link;
    zorvapi_handler handler;
    zorvapi_tcp_connection connection;
    unsigned size = 0, waited = 0;
    long got;
    memset(&handler, 0, sizeof handler);
    memset(&connection, 0, sizeof connection);
    handler.onTcpConnected = on_tcp_connected;
    handler.onTcpSend = on_tcp_send;
    if (!double_link_serve(&link, "Ctrlzipcheck")) {
        print("the driver double does not serve (is zorvdouble running?)\n");
        ExitProcess(1);
    }
    check(zorvapi_init("zipcheck", &handler) == ZORVAPI_STATUS_OK, "zorvapi_init opens the double's device");
    connection.filteringFlags = ZORVAPI_FILTER;
    connection.ipFamily = ZORVAPI_AF_INET;
    size += double_link_message(batch + size, TCP_CONNECTED, CONNECTION_ID, &connection, sizeof connection);
    size += double_link_message(batch + size, TCP_SEND, CONNECTION_ID, "hello", 5);
    check(double_link_queue(&link, batch, size), "the double takes the batch");
    got = double_link_await_write(&link, TCP_SEND, CONNECTION_ID, answer, sizeof answer, 10000);
    check(got == 5 && answer[0] == 'h' && answer[4] == 'o', "the posted data reaches the double");
    while (connected != CONNECTION_ID && waited++ < 1000) double_link_sleep(10);
    check(connected == CONNECTION_ID, "onTcpConnected with the connection's id");
    check(zorvapi_getConnCount() == 1, "one connection known");
    zorvapi_free();
    double_link_close(&link);
    if (failures == 0) print("all checks passed\n");
    ExitProcess((unsigned)failures);
}
