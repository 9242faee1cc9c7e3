#include "counter_filter.h"

#include <string.h>

/* The port of an address slot, in host byte order: both families keep it at offset 2, in
   network byte order. */
static unsigned short slot_port(const unsigned char* slot) {
    return (unsigned short)((slot[2] << 8) | slot[3]);
}

/* Refusing is answering the request with ZORVAPI_BLOCK; leaving it as it came lets the
   connection go ahead, filtered. */
static void on_tcp_connect_request(void* context, unsigned long long id, zorvapi_connect_request* request) {
    counter_filter* filter = (counter_filter*)context;
    (void)id;
    if (filter->blockPort != 0 && slot_port(request->remoteAddress) == filter->blockPort) {
        request->filteringFlags |= ZORVAPI_BLOCK;
        filter->tcpBlocked++;
    }
}

static void on_tcp_connected(void* context, unsigned long long id, const zorvapi_tcp_connection* connection) {
    (void)id;
    (void)connection;
    ((counter_filter*)context)->tcpConnections++;
}

/* Data reaches its destination only when the filter posts it. An empty buffer ends that
   direction's stream; posting it passes the end on. */
static void on_tcp_receive(void* context, unsigned long long id, const char* buf, int len) {
    ((counter_filter*)context)->bytesIn += (unsigned long long)len;
    zorvapi_tcpPostReceive(id, buf, len);
}

static void on_tcp_send(void* context, unsigned long long id, const char* buf, int len) {
    ((counter_filter*)context)->bytesOut += (unsigned long long)len;
    zorvapi_tcpPostSend(id, buf, len);
}

static void on_udp_created(void* context, unsigned long long id, const zorvapi_udp_endpoint* endpoint) {
    (void)id;
    (void)endpoint;
    ((counter_filter*)context)->udpSockets++;
}

static void on_udp_receive(void* context, unsigned long long id, const unsigned char* remoteAddress,
                           const char* buf, int len, const zorvapi_udp_options* options) {
    ((counter_filter*)context)->bytesIn += (unsigned long long)len;
    zorvapi_udpPostReceive(id, remoteAddress, buf, len, options);
}

static void on_udp_send(void* context, unsigned long long id, const unsigned char* remoteAddress,
                        const char* buf, int len, const zorvapi_udp_options* options) {
    ((counter_filter*)context)->bytesOut += (unsigned long long)len;
    zorvapi_udpPostSend(id, remoteAddress, buf, len, options);
}

void counter_filter_handler(counter_filter* filter, zorvapi_handler* handler) {
    /* Callbacks left null do nothing (data ones would pass the data on by themselves). */
    memset(handler, 0, sizeof *handler);
    handler->context = filter;
    handler->onTcpConnectRequest = on_tcp_connect_request;
    handler->onTcpConnected = on_tcp_connected;
    handler->onTcpReceive = on_tcp_receive;
    handler->onTcpSend = on_tcp_send;
    handler->onUdpCreated = on_udp_created;
    handler->onUdpReceive = on_udp_receive;
    handler->onUdpSend = on_udp_send;
}
