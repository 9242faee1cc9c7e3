// The component on zorvnet's transparent mode, in two network namespaces the test makes (the
// zorvnet tests' fixture): an unmodified curl in the "host" reaching https://test.example on
// port 443 of the "remote" gets the page rewritten inside TLS, and plain HTTP on port 443
// passes untouched.
#include "transparent_fixture.h"

#include <zorvtls.h>

#include "certificates.h"

namespace {

using namespace transparent_net;

// The rewrite filter, posting through the component.
class TlsRewrite : public Recording<RewriteFilter> {
public:
    using Recording<RewriteFilter>::Recording;
    zorvtls::ZorvTls* tls = nullptr;

protected:
    _ZORV_STATUS postSend(unsigned long long id, const char* buf, int len) override { return tls->tcpPostSend(id, buf, len); }
    _ZORV_STATUS postReceive(unsigned long long id, const char* buf, int len) override {
        return tls->tcpPostReceive(id, buf, len);
    }
};

TEST_F(TransparentNet, HttpsOn443IsRewrittenInsideTlsAndPlainHttpThereIsNot) {
    tlstest::Certificates& certificates = tlstest::Certificates::get();
    ASSERT_TRUE(certificates.ok());
    // openssl s_server on 443 of the remote, serving index.html from its folder.
    ASSERT_EQ(mkdir((root_ + "/www").c_str(), 0700), 0);
    std::ofstream(root_ + "/www/index.html") << "hello world, over TLS";
    int serverOutput = -1;
    pid_t server = remote_.spawn({"sh", "-c",
                                  "cd " + root_ + "/www && exec openssl s_server -quiet -WWW -accept 443 -cert " +
                                      certificates.certificate("good") + " -key " + certificates.key("good")},
                                 &serverOutput);
    ASSERT_GT(server, 0);
    HttpServer plain(remote_, 8443, "hello world, in the clear");  // not TLS, on a TLS port
    startZorvnet();
    TlsRewrite filter("world", "zorvapi");
    zorvtls::Options options;
    options.caFolder = root_ + "/ca";
    options.upstreamCaFile = certificates.ca();
    std::string error;
    auto tls = zorvtls::ZorvTls::create(&filter, options, &error);
    ASSERT_TRUE(tls) << error;
    filter.tls = tls.get();
    LibrarySession library(tls.get());
    ASSERT_TRUE(library.ok);

    // s_server takes a moment to listen (zorvnet would take curl's connection all the same and
    // have it reset): wait until its socket is there.
    bool listening = false;
    for (int i = 0; i < LIMIT_MS / 10 && !listening; ++i) {
        std::string sockets;
        remote_.run({"ss", "-ltnH", "sport = :443"}, &sockets);
        listening = sockets.find(":443") != std::string::npos;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(listening) << Netns::drain(serverOutput);
    Run https = runInHost({"curl", "-sS", "--noproxy", "*", "-m", "20", "--cacert", root_ + "/ca/ca.pem", "--resolve",
                           std::string("test.example:443:") + REMOTE4, "-o", root_ + "/out", "https://test.example/index.html"});
    EXPECT_EQ(https.code, 0) << https.output;
    EXPECT_EQ(readFile(root_ + "/out"), "hello zorvapi, over TLS");
    EXPECT_TRUE(tls->caCertificatePath() == root_ + "/ca/ca.pem");

    Run http = curl("http://" + std::string(REMOTE4) + ":8443/", root_ + "/plain");
    EXPECT_EQ(http.code, 0) << http.output;
    EXPECT_EQ(readFile(root_ + "/plain"), "hello zorvapi, in the clear") << "plain HTTP reaches the filter as it is";
    kill(server, SIGTERM);
    Netns::reap(server);
    close(serverOutput);
}

}  // namespace
