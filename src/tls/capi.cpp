// The C interface of the interception component: the application's zorvapi_handler behind a
// ZORV_EventHandler of its own, and the calls passed through.
#include <zorvtls.h>
#include <zorvtls_c.h>

#include <cstdio>
#include <cstring>

using namespace zorvapi;

namespace {

static_assert(sizeof(zorvapi_tcp_connection) == sizeof(_ZORV_TCP_CONNECTION), "same record");
static_assert(sizeof(zorvapi_connect_request) == sizeof(_ZORV_TCP_CONNECT_REQUEST), "same record");
static_assert(sizeof(zorvapi_udp_endpoint) == sizeof(_ZORV_UDP_ENDPOINT), "same record");

class CHandler : public ZORV_EventHandler {
public:
    zorvapi_handler h{};
    zorvtls::ZorvTls* tls = nullptr;

    void onThreadStart() override {
        if (h.onThreadStart) h.onThreadStart(h.context);
    }
    void onThreadEnd() override {
        if (h.onThreadEnd) h.onThreadEnd(h.context);
    }
    void onTcpConnectRequest(unsigned long long id, _ZORV_TCP_CONNECT_REQUEST* r) override {
        if (h.onTcpConnectRequest) h.onTcpConnectRequest(h.context, id, reinterpret_cast<zorvapi_connect_request*>(r));
    }
    void onTcpConnected(unsigned long long id, _ZORV_TCP_CONNECTION* c) override {
        if (h.onTcpConnected) h.onTcpConnected(h.context, id, reinterpret_cast<const zorvapi_tcp_connection*>(c));
    }
    void onTcpClosed(unsigned long long id, _ZORV_TCP_CONNECTION* c) override {
        if (h.onTcpClosed) h.onTcpClosed(h.context, id, reinterpret_cast<const zorvapi_tcp_connection*>(c));
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        if (h.onTcpReceive) h.onTcpReceive(h.context, id, buf, len);
        else tls->tcpPostReceive(id, buf, len);
    }
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        if (h.onTcpSend) h.onTcpSend(h.context, id, buf, len);
        else tls->tcpPostSend(id, buf, len);
    }
    void onTcpCanReceive(unsigned long long id) override {
        if (h.onTcpCanReceive) h.onTcpCanReceive(h.context, id);
    }
    void onTcpCanSend(unsigned long long id) override {
        if (h.onTcpCanSend) h.onTcpCanSend(h.context, id);
    }
    void onUdpCreated(unsigned long long id, _ZORV_UDP_ENDPOINT* e) override {
        if (h.onUdpCreated) h.onUdpCreated(h.context, id, reinterpret_cast<const zorvapi_udp_endpoint*>(e));
    }
    void onUdpConnectRequest(unsigned long long id, _ZORV_UDP_CONNECT_REQUEST* r) override {
        if (h.onUdpConnectRequest) h.onUdpConnectRequest(h.context, id, reinterpret_cast<zorvapi_connect_request*>(r));
    }
    void onUdpClosed(unsigned long long id, _ZORV_UDP_ENDPOINT* e) override {
        if (h.onUdpClosed) h.onUdpClosed(h.context, id, reinterpret_cast<const zorvapi_udp_endpoint*>(e));
    }
    void onUdpReceive(unsigned long long id, const unsigned char* a, const char* buf, int len, _ZORV_UDP_OPTIONS* o) override {
        if (h.onUdpReceive) h.onUdpReceive(h.context, id, a, buf, len, reinterpret_cast<const zorvapi_udp_options*>(o));
        else zorv_udpPostReceive(id, a, buf, len, o);
    }
    void onUdpSend(unsigned long long id, const unsigned char* a, const char* buf, int len, _ZORV_UDP_OPTIONS* o) override {
        if (h.onUdpSend) h.onUdpSend(h.context, id, a, buf, len, reinterpret_cast<const zorvapi_udp_options*>(o));
        else zorv_udpPostSend(id, a, buf, len, o);
    }
    void onUdpCanReceive(unsigned long long id) override {
        if (h.onUdpCanReceive) h.onUdpCanReceive(h.context, id);
    }
    void onUdpCanSend(unsigned long long id) override {
        if (h.onUdpCanSend) h.onUdpCanSend(h.context, id);
    }
};

}  // namespace

struct zorvtls_interceptor {
    CHandler application;
    std::unique_ptr<zorvtls::ZorvTls> component;
    std::string caPath;
};

extern "C" {

ZORVTLS_C_API zorvtls_interceptor* zorvtls_create(const zorvapi_handler* application, const zorvtls_options* options, char* error,
                                      size_t errorSize) {
    auto fail = [&](const std::string& reason) -> zorvtls_interceptor* {
        if (error && errorSize > 0) std::snprintf(error, errorSize, "%s", reason.c_str());
        return nullptr;
    };
    if (!application || !options || !options->caFolder) return fail("no handler, options or CA folder");
    std::unique_ptr<zorvtls_interceptor> tls(new zorvtls_interceptor());
    tls->application.h = *application;
    zorvtls::Options o;
    o.caFolder = options->caFolder;
    if (options->upstreamCaFile) o.upstreamCaFile = options->upstreamCaFile;
    o.passUnverified = options->passUnverified != 0;
    if (options->pinnedMs) o.pinnedMs = options->pinnedMs;
    if (options->leafCacheSize) o.leafCacheSize = options->leafCacheSize;
    if (options->keyLogFile) o.keyLogFile = options->keyLogFile;
    o.cryptoThreads = options->cryptoThreads;
    void* context = options->context;
    if (auto keyLog = options->keyLog) o.keyLog = [=](const std::string& line) { keyLog(context, line.c_str()); };
    if (auto intercept = options->intercept)
        o.intercept = [=](unsigned long long id, const zorvtls::ClientHello& hello, unsigned int pid) {
            std::vector<const char*> alpn;
            for (const std::string& p : hello.alpn) alpn.push_back(p.c_str());
            return intercept(context, id, hello.serverName.c_str(), alpn.data(), alpn.size(), pid) != 0;
        };
    if (auto notify = options->notify)
        o.notify = [=](const zorvtls::Event& e) {
            zorvtls_event event{int(e.notice), e.id, e.serverName.c_str(), e.processId, e.detail.c_str()};
            notify(context, &event);
        };
    std::string reason;
    tls->component = zorvtls::ZorvTls::create(&tls->application, std::move(o), &reason);
    if (!tls->component) return fail(reason);
    tls->application.tls = tls->component.get();
    tls->caPath = tls->component->caCertificatePath();
    return tls.release();
}

ZORVTLS_C_API void zorvtls_destroy(zorvtls_interceptor* tls) { delete tls; }

ZORVTLS_C_API zorvapi_status zorvtls_init(zorvtls_interceptor* tls, const char* driverName) {
    if (!tls) return ZORVAPI_STATUS_FAILED;
    return zorv_init(driverName, tls->component.get());
}

ZORVTLS_C_API zorvapi_status zorvtls_tcpPostSend(zorvtls_interceptor* tls, unsigned long long id, const char* buf, int len) {
    return tls ? tls->component->tcpPostSend(id, buf, len) : ZORVAPI_STATUS_FAILED;
}
ZORVTLS_C_API zorvapi_status zorvtls_tcpPostReceive(zorvtls_interceptor* tls, unsigned long long id, const char* buf, int len) {
    return tls ? tls->component->tcpPostReceive(id, buf, len) : ZORVAPI_STATUS_FAILED;
}
ZORVTLS_C_API zorvapi_status zorvtls_tcpClose(zorvtls_interceptor* tls, unsigned long long id) {
    return tls ? tls->component->tcpClose(id) : ZORVAPI_STATUS_FAILED;
}
ZORVTLS_C_API zorvapi_status zorvtls_tcpSetConnectionState(zorvtls_interceptor* tls, unsigned long long id, int suspended) {
    return tls ? tls->component->tcpSetConnectionState(id, suspended) : ZORVAPI_STATUS_FAILED;
}
ZORVTLS_C_API zorvapi_status zorvtls_tcpDisableFiltering(zorvtls_interceptor* tls, unsigned long long id) {
    return tls ? tls->component->tcpDisableFiltering(id) : ZORVAPI_STATUS_FAILED;
}
ZORVTLS_C_API zorvapi_status zorvtls_disableFiltering(zorvtls_interceptor* tls) {
    return tls ? tls->component->disableFiltering() : ZORVAPI_STATUS_FAILED;
}
ZORVTLS_C_API int zorvtls_decrypted(zorvtls_interceptor* tls, unsigned long long id) {
    return tls && tls->component->decrypted(id) ? 1 : 0;
}
ZORVTLS_C_API const char* zorvtls_caCertificatePath(zorvtls_interceptor* tls) { return tls ? tls->caPath.c_str() : nullptr; }

}  // extern "C"
