// TLS interception through zorvnet on loopback: plaintext to the filter and back, exact bytes,
// both TLS versions, resumption, ALPN carried from the server, bad server certificates,
// clients that pin, what is not TLS, and hostile input.
#include "tls_fixture.h"

namespace {

using namespace tlstest;
using zorvtls::Notice;

class Interception_ : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Certificates::get().ok()) << "the openssl command made no certificates"; }
};
using Decryption = Interception_;
using UpstreamVerification = Interception_;
using Pinning = Interception_;
using PassThrough = Interception_;
using Hostile = Interception_;

TEST_F(Decryption, BothTlsVersionsGiveTheFilterPlaintextAndTheClientOurCertificate) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        TlsServer server("good", TlsServer::http("hello through the filter"));
        Interception tls(server.port());
        ASSERT_NE(tls.port, 0) << tls.error;
        ClientOptions options = tls.trusting();
        options.version = version;
        TlsClient client(tls.port, options);
        ASSERT_TRUE(client.connected()) << X509_verify_cert_error_string(client.verifyResult());
        EXPECT_EQ(SSL_version(client.ssl()), version);
        EXPECT_NE(client.issuer().find("zorvtls interception CA"), std::string::npos) << client.issuer();
        std::string response = client.get();
        EXPECT_EQ(bodyOf(response), "hello through the filter");
        EXPECT_TRUE(client.cleanEnd) << "the server's close_notify reaches the client";
        EXPECT_TRUE(eventually([&] { return tls.filter.text(&PlainFilter::received) == response; }));
        EXPECT_EQ(tls.filter.text(&PlainFilter::sent).rfind("GET / HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(tls.filter.count(Notice::Decrypted), 1);
    }
}

TEST_F(Decryption, TenMebibytesEachWayArriveExact) {
    TlsServer server("good", TlsServer::echo);
    Interception tls(server.port());
    ASSERT_NE(tls.port, 0) << tls.error;
    TlsClient client(tls.port, tls.trusting());
    ASSERT_TRUE(client.connected());
    const std::string data = pattern(10u << 20, 7);
    std::string echoed = exchangeTls(client.ssl(), client.fd(), data, data.size());
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_EQ(sha256(echoed), sha256(data));
    EXPECT_EQ(sha256(tls.filter.text(&PlainFilter::sent)), sha256(data));
}

TEST_F(Decryption, AResumedSessionIsResumedWithUs) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        TlsServer server("good", TlsServer::http("again"));
        Interception tls(server.port());
        ASSERT_NE(tls.port, 0) << tls.error;
        ClientOptions options = tls.trusting();
        options.version = version;
        SSL_SESSION* session = nullptr;
        {
            TlsClient first(tls.port, options);
            ASSERT_TRUE(first.connected());
            EXPECT_EQ(bodyOf(first.get()), "again");  // TLS 1.3 tickets come after the handshake
            session = SSL_get1_session(first.ssl());
        }
        ASSERT_NE(session, nullptr);
        options.session = session;
        TlsClient second(tls.port, options);
        ASSERT_TRUE(second.connected());
        EXPECT_EQ(SSL_session_reused(second.ssl()), 1);
        EXPECT_EQ(bodyOf(second.get()), "again");
        SSL_SESSION_free(session);
    }
}

// The client gets the protocol the server chose from the client's own offer.
TEST_F(Decryption, TheServersAlpnChoiceIsTheClients) {
    struct Case {
        std::vector<std::string> server, client;
        std::string chosen;
    } cases[] = {
        {{"h2", "http/1.1"}, {"h2", "http/1.1"}, "h2"},
        {{"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
        {{}, {"h2", "http/1.1"}, ""},
        {{"h2"}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("server chooses from " + std::to_string(c.server.size()) + ", expected '" + c.chosen + "'");
        TlsServer server("good", TlsServer::http("x"), c.server);
        Interception tls(server.port());
        ASSERT_NE(tls.port, 0) << tls.error;
        ClientOptions options = tls.trusting();
        options.alpn = c.client;
        TlsClient client(tls.port, options);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.alpn(), c.chosen);
        // The server's side of the handshake may end after the client's.
        EXPECT_TRUE(eventually([&] { return server.handshakes() == 1; }));
        EXPECT_EQ(server.lastAlpn(), c.chosen);
    }
}

TEST_F(UpstreamVerification, BadServerCertificatesAreRefusedWithoutPlaintext) {
    for (const char* kind : {"expired", "wrongname", "unknownca"}) {
        SCOPED_TRACE(kind);
        TlsServer server(kind, TlsServer::http("secret"));
        Interception tls(server.port());
        ASSERT_NE(tls.port, 0) << tls.error;
        for (int attempt = 0; attempt < 2; ++attempt) {
            TlsClient client(tls.port, tls.trusting());
            EXPECT_FALSE(client.connected()) << "a server that fails verification is never decrypted";
        }
        EXPECT_TRUE(eventually([&] { return tls.filter.count(Notice::UpstreamRefused) == 2; }));
        EXPECT_EQ(tls.filter.text(&PlainFilter::received), "");
        EXPECT_EQ(tls.filter.text(&PlainFilter::sent), "");
        EXPECT_EQ(server.handshakes(), 0) << "we never complete a handshake with such a server";
    }
}

TEST_F(UpstreamVerification, WithPassUnverifiedTheHostPassesThroughAfterTheRefusal) {
    for (const char* kind : {"expired", "wrongname", "unknownca"}) {
        SCOPED_TRACE(kind);
        TlsServer server(kind, TlsServer::http("the real server"));
        zorvtls::Options options;
        options.passUnverified = true;
        Interception tls(server.port(), options);
        ASSERT_NE(tls.port, 0) << tls.error;
        {
            TlsClient first(tls.port, tls.trusting());
            EXPECT_FALSE(first.connected());
        }
        // The client now meets the real certificate: it trusts the servers' CA (and not ours)
        // but for the fault of the certificate itself, which it may judge for itself.
        ClientOptions real;
        real.trust = Certificates::get().ca();
        TlsClient second(tls.port, real);
        EXPECT_FALSE(second.connected());
        long expected = std::string(kind) == "expired"     ? X509_V_ERR_CERT_HAS_EXPIRED
                        : std::string(kind) == "wrongname" ? X509_V_ERR_HOSTNAME_MISMATCH
                                                           : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
        EXPECT_EQ(second.verifyResult(), expected) << X509_verify_cert_error_string(second.verifyResult());
        EXPECT_TRUE(eventually([&] { return tls.filter.count(Notice::PassedUnverified) == 1; }));
        EXPECT_EQ(tls.filter.count(Notice::UpstreamUnverified), 1);
    }
}

// A client that does not trust our CA: its first connection fails, the next ones to that host
// pass through untouched, another host is still decrypted, and the pin ends with its time.
TEST_F(Pinning, AClientThatRejectsUsIsPassedThroughForThatHost) {
    TlsServer server("good", TlsServer::http("pinned host"));
    std::atomic<unsigned long long> clock{1000};
    zorvtls::Options options;
    options.pinnedMs = 60000;
    options.clock = [&] { return clock.load(); };
    Interception tls(server.port(), options);
    ASSERT_NE(tls.port, 0) << tls.error;
    ClientOptions pinning;  // trusts only the servers' CA, as a pinning client would
    pinning.trust = Certificates::get().ca();
    {
        TlsClient first(tls.port, pinning);
        EXPECT_FALSE(first.connected());
    }
    EXPECT_TRUE(eventually([&] { return tls.filter.count(Notice::ClientRejected) == 1; }));
    for (int i = 0; i < 2; ++i) {
        TlsClient again(tls.port, pinning);
        ASSERT_TRUE(again.connected()) << "passed through to the real server";
        EXPECT_EQ(again.issuer(), "upstream-ca");
        EXPECT_EQ(bodyOf(again.get()), "pinned host");
    }
    EXPECT_EQ(tls.filter.count(Notice::PassedPinned), 2);
    ClientOptions other = tls.trusting();
    other.serverName = "www.test.example";
    {
        TlsClient otherHost(tls.port, other);
        ASSERT_TRUE(otherHost.connected());
        EXPECT_NE(otherHost.issuer().find("zorvtls"), std::string::npos);
    }
    clock += 60001;
    TlsClient expired(tls.port, tls.trusting());
    ASSERT_TRUE(expired.connected());
    EXPECT_NE(expired.issuer().find("zorvtls"), std::string::npos) << "decrypted again once the pin ran out";
}

TEST_F(PassThrough, WhatIsNotTlsPassesUnchanged) {
    TcpServer server;  // echo
    Interception tls(server.port());
    ASSERT_NE(tls.port, 0) << tls.error;
    const std::string cases[] = {
        "GET / HTTP/1.1\r\nHost: test.example\r\n\r\n",
        pattern(200000, 3),
        std::string("\x16\x03\x01\x00\x05\x02\x00\x00\x01\x00trailing bytes", 24),  // a handshake, but no ClientHello
        std::string("\x16\x07", 2) + pattern(1000, 4),                              // no TLS version
    };
    for (const std::string& data : cases) {
        int fd = connectTcp(tls.port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(exchange(fd, data, data.size(), deadlineIn(LIMIT_MS)) == data);
        close(fd);
    }
    EXPECT_TRUE(eventually([&] { return tls.filter.count(Notice::NotTls) == 4; }));
}

// A server that speaks first: the client's bytes wait for nothing.
TEST_F(PassThrough, AServerThatSpeaksFirstPassesUnchanged) {
    TcpServer server([](int fd, const std::atomic<bool>&) {
        sendAll(fd, "220 ready\r\n", deadlineIn(LIMIT_MS));
        TcpServer::echo(fd, std::atomic<bool>{false});
    });
    Interception tls(server.port());
    ASSERT_NE(tls.port, 0) << tls.error;
    int fd = connectTcp(tls.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(receiveUpTo(fd, 11, deadlineIn(LIMIT_MS)), "220 ready\r\n");
    EXPECT_EQ(exchange(fd, "\x16\x03", 2, deadlineIn(LIMIT_MS)), "\x16\x03");
    close(fd);
}

TEST_F(Hostile, ClientHellosCutShortSplitOrOversizedHarmNothing) {
    TlsServer server("good", TlsServer::http("fine"));
    Interception tls(server.port());
    ASSERT_NE(tls.port, 0) << tls.error;
    // A real ClientHello, from a client over memory.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_tlsext_host_name(ssl, "test.example");
    SSL_connect(ssl);
    char* bytes = nullptr;
    long size = BIO_get_mem_data(SSL_get_wbio(ssl), &bytes);
    const std::string hello(bytes, size_t(size));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();

    // Cut short, then closed: passed on as it is, and the server sees the end.
    for (size_t cut : {size_t(1), size_t(5), hello.size() / 2, hello.size() - 1}) {
        int fd = connectTcp(tls.port);
        ASSERT_GE(fd, 0);
        sendAll(fd, hello.substr(0, cut), deadlineIn(LIMIT_MS));
        shutdown(fd, SHUT_WR);
        bool ended = false;
        receiveAll(fd, deadlineIn(LIMIT_MS), &ended);
        EXPECT_TRUE(ended) << "cut at " << cut;
        close(fd);
    }
    // An oversized one (a record of 64 KiB claimed): passed on, not held.
    {
        int fd = connectTcp(tls.port);
        std::string huge = std::string("\x16\x03\x01\xff\xff", 5) + std::string(70000, 'A');
        sendAll(fd, huge, deadlineIn(LIMIT_MS));
        shutdown(fd, SHUT_WR);
        bool ended = false;
        receiveAll(fd, deadlineIn(LIMIT_MS), &ended);
        EXPECT_TRUE(ended);
        close(fd);
    }
    // One byte per segment: still read, and decrypted.
    {
        TlsClient whole(tls.port, tls.trusting());  // warms nothing: one more normal client first
        ASSERT_TRUE(whole.connected());
    }
    {
        int fd = connectTcp(tls.port);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char c : hello) {
            sendAll(fd, std::string(1, c), deadlineIn(LIMIT_MS));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::string answer = receiveUpTo(fd, 5, deadlineIn(LIMIT_MS));
        ASSERT_EQ(answer.size(), 5u);
        EXPECT_EQ(answer[0], '\x16') << "a ServerHello record";
        close(fd);
    }
    EXPECT_TRUE(eventually([&] { return tls.filter.count(Notice::NotTls) == 5; }));
    EXPECT_TRUE(eventually([&] { return zorvapi::zorv_getConnCount() == 0; })) << "every connection ends";
}

TEST_F(Hostile, GarbageAfterTheHandshakeClosesBothSides) {
    TlsServer server("good", TlsServer::echo);
    Interception tls(server.port());
    ASSERT_NE(tls.port, 0) << tls.error;
    TlsClient client(tls.port, tls.trusting());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(writeAll(client.ssl(), "ping"));
    char buffer[4];
    ASSERT_EQ(SSL_read(client.ssl(), buffer, 4), 4);
    sendAll(client.fd(), std::string("\x17\x03\x03\x00\x20") + pattern(32, 9), deadlineIn(LIMIT_MS));
    bool clean = true;
    readAll(client.ssl(), SIZE_MAX, &clean);
    EXPECT_FALSE(clean) << "a broken record is no clean end";
    EXPECT_TRUE(eventually([&] { return tls.filter.count(Notice::Failed) == 1; }));
    EXPECT_TRUE(eventually([&] { return zorvapi::zorv_getConnCount() == 0; }));
}

TEST_F(Hostile, AStalledServerHoldsNothingOnceTheClientGivesUp) {
    TcpServer server([](int fd, const std::atomic<bool>& stop) {
        char buffer[4096];
        while (!stop && recv(fd, buffer, sizeof buffer, 0) > 0) {
        }  // reads the ClientHello, answers nothing
    });
    Interception tls(server.port());
    ASSERT_NE(tls.port, 0) << tls.error;
    int fd = connectTcp(tls.port);
    ASSERT_GE(fd, 0);
    setTimeouts(fd, 300);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "test.example");
    EXPECT_NE(SSL_connect(ssl), 1) << "no answer within the client's own time";
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    close(fd);
    EXPECT_TRUE(eventually([&] { return zorvapi::zorv_getConnCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return tls.filter.count(Notice::Failed) == 1; }));
}

}  // namespace

namespace {

// The secrets of both legs, one line each, in the NSS key-log format, and only when asked for.
TEST_F(Decryption, TheKeyLogHasTheSecretsOfBothLegs) {
    TlsServer server("good", TlsServer::http("logged"));
    std::mutex mutex;
    std::vector<std::string> lines;
    TempFolder folder;
    zorvtls::Options options;
    options.keyLog = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    };
    options.keyLogFile = folder / "keys.log";
    Interception tls(server.port(), options);
    ASSERT_NE(tls.port, 0) << tls.error;
    {
        TlsClient client(tls.port, tls.trusting());
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(bodyOf(client.get()), "logged");
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::set<std::string> randoms;
    for (const std::string& line : lines)
        if (line.rfind("CLIENT_TRAFFIC_SECRET_0 ", 0) == 0) randoms.insert(line.substr(24, 64));
    EXPECT_EQ(randoms.size(), 2u) << "one TLS 1.3 session toward each side";
    std::string file = readFile(folder / "keys.log");
    EXPECT_EQ(size_t(std::count(file.begin(), file.end(), '\n')), lines.size());
    struct stat st {};
    ASSERT_EQ(stat((folder / "keys.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KeyLogFile, OneOthersCanReadIsRefused) {
    TempFolder folder;
    std::ofstream(folder / "open.log") << "";
    chmod((folder / "open.log").c_str(), 0644);
    PassThroughFilter filter;
    zorvtls::Options options;
    options.caFolder = folder / "ca";
    options.keyLogFile = folder / "open.log";
    std::string error;
    EXPECT_EQ(zorvtls::ZorvTls::create(&filter, options, &error), nullptr);
    EXPECT_NE(error.find("0600"), std::string::npos) << error;
}

}  // namespace
