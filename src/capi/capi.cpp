// The C interface: each zorvapi_* function forwards to its C++ counterpart, and one adapter
// handler turns the C++ callbacks into calls of the application's function pointers.
#include "zorvapi_c.h"

#include <mutex>

#include "zorvapi.h"

namespace {

using namespace zorvapi;

// The C records are the C++ ones under other names: same sizes, same fields, same offsets.
static_assert(sizeof(zorvapi_tcp_connection) == sizeof(_ZORV_TCP_CONNECTION), "record");
static_assert(sizeof(zorvapi_udp_endpoint) == sizeof(_ZORV_UDP_ENDPOINT), "record");
static_assert(sizeof(zorvapi_connect_request) == sizeof(_ZORV_TCP_CONNECT_REQUEST), "record");
static_assert(sizeof(zorvapi_rule) == sizeof(_ZORV_RULE), "record");
static_assert(offsetof(zorvapi_udp_options, options) == offsetof(_ZORV_UDP_OPTIONS, options), "record");
static_assert(ZORVAPI_STATUS_OK == ZORV_STATUS_OK && ZORVAPI_STATUS_FAILED == ZORV_STATUS_FAILED &&
                  ZORVAPI_STATUS_NO_SUCH_ID == ZORV_STATUS_NO_SUCH_ID && ZORVAPI_STATUS_NOT_OPEN == ZORV_STATUS_NOT_OPEN &&
                  ZORVAPI_STATUS_WRITE_ERROR == ZORV_STATUS_WRITE_ERROR,
              "statuses");
static_assert(ZORVAPI_FILTER == ZORV_FILTER && ZORVAPI_BLOCK == ZORV_BLOCK && ZORVAPI_NO_RELEASE == ZORV_NO_RELEASE,
              "flags");

template <typename To, typename From>
To* as(From* record) {
    return reinterpret_cast<To*>(record);
}
// The C++ functions take plain pointers to records they only read; the C ones say so.
template <typename To, typename From>
To* asWritable(const From* record) {
    return reinterpret_cast<To*>(const_cast<From*>(record));
}

// Calls the application's function pointers. A missing data callback passes the data on as it
// came, which is what a filter that does not look at the data does.
class CHandler final : public ZORV_EventHandler {
public:
    zorvapi_handler c{};

    void onThreadStart() override {
        if (c.onThreadStart) c.onThreadStart(c.context);
    }
    void onThreadEnd() override {
        if (c.onThreadEnd) c.onThreadEnd(c.context);
    }
    void onTcpConnectRequest(unsigned long long id, _ZORV_TCP_CONNECT_REQUEST* request) override {
        if (c.onTcpConnectRequest) c.onTcpConnectRequest(c.context, id, as<zorvapi_connect_request>(request));
    }
    void onTcpConnected(unsigned long long id, _ZORV_TCP_CONNECTION* connection) override {
        if (c.onTcpConnected) c.onTcpConnected(c.context, id, as<const zorvapi_tcp_connection>(connection));
    }
    void onTcpClosed(unsigned long long id, _ZORV_TCP_CONNECTION* connection) override {
        if (c.onTcpClosed) c.onTcpClosed(c.context, id, as<const zorvapi_tcp_connection>(connection));
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        if (c.onTcpReceive)
            c.onTcpReceive(c.context, id, buf, len);
        else
            zorv_tcpPostReceive(id, buf, len);
    }
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        if (c.onTcpSend)
            c.onTcpSend(c.context, id, buf, len);
        else
            zorv_tcpPostSend(id, buf, len);
    }
    void onTcpCanReceive(unsigned long long id) override {
        if (c.onTcpCanReceive) c.onTcpCanReceive(c.context, id);
    }
    void onTcpCanSend(unsigned long long id) override {
        if (c.onTcpCanSend) c.onTcpCanSend(c.context, id);
    }
    void onUdpCreated(unsigned long long id, _ZORV_UDP_ENDPOINT* endpoint) override {
        if (c.onUdpCreated) c.onUdpCreated(c.context, id, as<const zorvapi_udp_endpoint>(endpoint));
    }
    void onUdpConnectRequest(unsigned long long id, _ZORV_UDP_CONNECT_REQUEST* request) override {
        if (c.onUdpConnectRequest) c.onUdpConnectRequest(c.context, id, as<zorvapi_connect_request>(request));
    }
    void onUdpClosed(unsigned long long id, _ZORV_UDP_ENDPOINT* endpoint) override {
        if (c.onUdpClosed) c.onUdpClosed(c.context, id, as<const zorvapi_udp_endpoint>(endpoint));
    }
    void onUdpReceive(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                      _ZORV_UDP_OPTIONS* options) override {
        if (c.onUdpReceive)
            c.onUdpReceive(c.context, id, remoteAddress, buf, len, as<const zorvapi_udp_options>(options));
        else
            zorv_udpPostReceive(id, remoteAddress, buf, len, options);
    }
    void onUdpSend(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                   _ZORV_UDP_OPTIONS* options) override {
        if (c.onUdpSend)
            c.onUdpSend(c.context, id, remoteAddress, buf, len, as<const zorvapi_udp_options>(options));
        else
            zorv_udpPostSend(id, remoteAddress, buf, len, options);
    }
    void onUdpCanReceive(unsigned long long id) override {
        if (c.onUdpCanReceive) c.onUdpCanReceive(c.context, id);
    }
    void onUdpCanSend(unsigned long long id) override {
        if (c.onUdpCanSend) c.onUdpCanSend(c.context, id);
    }
};

// The one adapter. Its copy of the application's callbacks is written only while the library
// is closed, so no reader thread reads it meanwhile; the thread that zorv_init then starts sees
// the new copy. initMutex keeps two zorvapi_init calls from writing it at once. zorvapi_free
// does not take it: it waits for the reader thread, and a callback there may call zorvapi_init.
CHandler adapter;
std::mutex initMutex;

bool libraryOpen() { return zorv_getConnCount() != ZORVAPI_NOT_OPEN_COUNT; }

}  // namespace

extern "C" {

zorvapi_status zorvapi_init(const char* driverName, const zorvapi_handler* handler) {
    std::lock_guard<std::mutex> lock(initMutex);
    // Open (through either interface): the handler in use stays, as zorv_init does.
    if (libraryOpen()) return ZORVAPI_STATUS_OK;
    // As zorv_init with a null handler: the device is opened and closed again, and it fails.
    if (!handler) return zorv_init(driverName, nullptr);
    adapter.c = *handler;
    return zorv_init(driverName, &adapter);
}

void zorvapi_free(void) { zorv_free(); }

zorvapi_status zorvapi_registerDriver(const char* driverName) { return zorv_registerDriver(driverName); }
zorvapi_status zorvapi_unRegisterDriver(const char* driverName) { return zorv_unRegisterDriver(driverName); }

zorvapi_status zorvapi_tcpPostSend(unsigned long long id, const char* buf, int len) {
    return zorv_tcpPostSend(id, buf, len);
}
zorvapi_status zorvapi_tcpPostReceive(unsigned long long id, const char* buf, int len) {
    return zorv_tcpPostReceive(id, buf, len);
}
zorvapi_status zorvapi_tcpClose(unsigned long long id) { return zorv_tcpClose(id); }
zorvapi_status zorvapi_tcpSetConnectionState(unsigned long long id, int suspended) {
    return zorv_tcpSetConnectionState(id, suspended);
}
zorvapi_status zorvapi_tcpDisableFiltering(unsigned long long id) { return zorv_tcpDisableFiltering(id); }
zorvapi_status zorvapi_tcpSetSockOpt(unsigned long long id, int optname, const char* optval, int optlen) {
    return zorv_tcpSetSockOpt(id, optname, optval, optlen);
}

zorvapi_status zorvapi_udpPostSend(unsigned long long id, const unsigned char* remoteAddress, const char* buf,
                                   int len, const zorvapi_udp_options* options) {
    return zorv_udpPostSend(id, remoteAddress, buf, len, asWritable<_ZORV_UDP_OPTIONS>(options));
}
zorvapi_status zorvapi_udpPostReceive(unsigned long long id, const unsigned char* remoteAddress, const char* buf,
                                      int len, const zorvapi_udp_options* options) {
    return zorv_udpPostReceive(id, remoteAddress, buf, len, asWritable<_ZORV_UDP_OPTIONS>(options));
}
zorvapi_status zorvapi_udpSetConnectionState(unsigned long long id, int suspended) {
    return zorv_udpSetConnectionState(id, suspended);
}
zorvapi_status zorvapi_udpDisableFiltering(unsigned long long id) { return zorv_udpDisableFiltering(id); }

zorvapi_status zorvapi_addRule(const zorvapi_rule* rule, int placement) {
    return zorv_addRule(asWritable<_ZORV_RULE>(rule), placement);
}
zorvapi_status zorvapi_deleteRules(void) { return zorv_deleteRules(); }
zorvapi_status zorvapi_disableFiltering(void) { return zorv_disableFiltering(); }

unsigned int zorvapi_getConnCount(void) { return zorv_getConnCount(); }
unsigned int zorvapi_setTCPTimeout(unsigned int ms) { return zorv_setTCPTimeout(ms); }

}  // extern "C"
