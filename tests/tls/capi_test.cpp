// The component's C interface on real TLS: a C handler sees plaintext, its posts are
// encrypted back, and null data callbacks pass data on unchanged.
#include "tls_fixture.h"

#include <zorvtls_c.h>

namespace {

using namespace tlstest;

struct CState {
    zorvtls_interceptor* tls = nullptr;
    std::atomic<int> decrypted{0};
};

// Upper-cases "world" in what the server sends back.
void onReceive(void* context, unsigned long long id, const char* buf, int len) {
    CState* s = static_cast<CState*>(context);
    std::string data(buf, size_t(len));
    for (size_t at; (at = data.find("world")) != std::string::npos;) data.replace(at, 5, "WORLD");
    zorvtls_tcpPostReceive(s->tls, id, data.data(), len);
}

void notify(void* context, const zorvtls_event* e) {
    if (e->notice == ZORVTLS_DECRYPTED) ++static_cast<CState*>(context)->decrypted;
}

TEST(TlsCInterface, AHandlerInCChangesPlaintextAndNullCallbacksPassItOn) {
    ASSERT_TRUE(Certificates::get().ok());
    TlsServer server("good", TlsServer::echo);
    Installation installation(tcpPair(0, server.port()));
    TempFolder folder;
    const std::string ca = folder / "ca";
    CState state;
    zorvapi_handler handler{};
    handler.context = &state;
    handler.onTcpReceive = onReceive;  // onTcpSend stays null: passed on as it is
    zorvtls_options options{};
    options.caFolder = ca.c_str();
    const std::string upstreamCa = Certificates::get().ca();
    options.upstreamCaFile = upstreamCa.c_str();
    options.context = &state;
    options.notify = notify;
    char error[256] = "";
    state.tls = zorvtls_create(&handler, &options, error, sizeof error);
    ASSERT_NE(state.tls, nullptr) << error;
    EXPECT_EQ(std::string(zorvtls_caCertificatePath(state.tls)), ca + "/ca.pem");
    ASSERT_EQ(zorvtls_init(state.tls, "zorvnet"), ZORVAPI_STATUS_OK);
    {
        ClientOptions trust;
        trust.trust = ca + "/ca.pem";
        TlsClient client(installation.listenPort(), trust);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(writeAll(client.ssl(), "hello world"));
        EXPECT_EQ(readAll(client.ssl(), 11), "hello WORLD");
    }
    EXPECT_EQ(state.decrypted.load(), 1);
    zorvapi_free();
    zorvtls_destroy(state.tls);

    zorvtls_options missing{};
    EXPECT_EQ(zorvtls_create(&handler, &missing, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error), "");
}

}  // namespace
