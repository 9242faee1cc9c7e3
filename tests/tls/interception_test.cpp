// TLS interception through zorvnet on loopback: plaintext to the filter and back, exact bytes,
// both TLS versions, resumption, ALPN carried from the server, bad server certificates,
// clients that pin, what is not TLS, and hostile input.
#include <future>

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

// The client's close_notify ends only its direction: the server, which answers once it saw
// the end of the request, still reaches the client, and its own close_notify ends the rest.
TEST_F(Decryption, AHalfCloseEndsOneDirectionOnly) {
    TlsServer server("good", [](SSL* ssl) {
        std::string request = readAll(ssl);
        writeAll(ssl, "answer to " + request);
    });
    Interception tls(server.port());
    ASSERT_NE(tls.port, 0) << tls.error;
    TlsClient client(tls.port, tls.trusting());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(writeAll(client.ssl(), "the request"));
    client.shutdown();
    bool clean = false;
    EXPECT_EQ(readAll(client.ssl(), SIZE_MAX, &clean), "answer to the request");
    EXPECT_TRUE(clean);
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

// The server's name is checked as a browser checks it (alternative names only, no partial
// wildcard), by address when the client sent an address or no name, and the client then
// verifies our certificate by the same name or address.
TEST_F(UpstreamVerification, ServerNamesAreCheckedAsStrictlyAsBrowsersDo) {
    struct Case {
        const char* kind;
        const char* serverName;  // "": no SNI; the server is then known by its address
        bool decrypted;
    } cases[] = {
        {"wildcard", "www.test.example", true},
        {"partialwildcard", "www.test.example", false},
        {"cnonly", "test.example", false},
        {"ipaddress", "127.0.0.1", true},
        {"ipasdns", "127.0.0.1", false},
        {"ipaddress", "", true},
        {"good", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " for '" + c.serverName + "'");
        TlsServer server(c.kind, TlsServer::http("checked"));
        Interception tls(server.port());
        ASSERT_NE(tls.port, 0) << tls.error;
        ClientOptions options = tls.trusting();
        options.serverName = c.serverName;
        TlsClient client(tls.port, options);
        ASSERT_EQ(client.connected(), c.decrypted) << X509_verify_cert_error_string(client.verifyResult());
        if (c.decrypted) {
            EXPECT_EQ(bodyOf(client.get()), "checked");
            EXPECT_EQ(tls.filter.count(Notice::Decrypted), 1);
        } else {
            EXPECT_TRUE(eventually([&] { return tls.filter.count(Notice::UpstreamRefused) == 1; }));
            EXPECT_EQ(tls.filter.text(&PlainFilter::sent), "");
        }
        EXPECT_EQ(tls.filter.count(Notice::ClientRejected), 0);
    }
}

// A TLS 1.2 server that asks to renegotiate is refused; what the filter posts meanwhile is
// never dropped while the connection stays up, and the server's answer ends it as a failure.
TEST_F(UpstreamVerification, AServersRenegotiationLosesNoPost) {
    std::atomic<bool> asked{false};
    PlainFilter* filter = nullptr;
    TlsServer server("good", [&](SSL* ssl) {
        SSL_renegotiate(ssl);
        SSL_do_handshake(ssl);  // the HelloRequest goes out
        // Our answer (a new ClientHello, or a refusal) is there to read: the client may send.
        pollfd p{SSL_get_fd(ssl), POLLIN, 0};
        poll(&p, 1, LIMIT_MS);
        asked = true;
        eventually([&] { return filter->text(&PlainFilter::sent) == "ping"; });
        TlsServer::echo(ssl);
    });
    SSL_CTX_set_max_proto_version(server.context(), TLS1_2_VERSION);
    Interception tls(server.port());
    ASSERT_NE(tls.port, 0) << tls.error;
    filter = &tls.filter;
    TlsClient client(tls.port, tls.trusting());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    ASSERT_TRUE(writeAll(client.ssl(), "ping"));
    bool clean = true;
    std::string answer = readAll(client.ssl(), 4, &clean);
    EXPECT_EQ(tls.filter.refused.load(), 0) << "a post of the filter's was dropped";
    EXPECT_TRUE(answer == "ping" || eventually([&] { return tls.filter.count(Notice::Failed) == 1; }))
        << "either the server goes on or the connection fails; it never waits for a lost post";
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

// A pin holds for the client's address, not for every client of that host: where no program is
// known (0, a remote client) or several clients share one (here the test itself, on two addresses),
// one client that refuses our certificate does not switch decryption off for the others.
TEST_F(Pinning, AnUnknownProgramsPinHoldsForItsAddressOnly) {
    TlsServer server("good", TlsServer::http("pinned host"));
    Interception tls(server.port());
    ASSERT_NE(tls.port, 0) << tls.error;
    ClientOptions pinning;
    pinning.trust = Certificates::get().ca();
    {
        TlsClient first(tls.port, pinning);
        EXPECT_FALSE(first.connected());
    }
    ASSERT_TRUE(eventually([&] { return tls.filter.count(Notice::ClientRejected) == 1; }));
    ClientOptions neighbour = tls.trusting();
    neighbour.source = "127.0.0.2";
    {
        TlsClient other(tls.port, neighbour);
        ASSERT_TRUE(other.connected()) << "another client's connection is still decrypted";
        EXPECT_NE(other.issuer().find("zorvtls"), std::string::npos);
    }
    TlsClient again(tls.port, pinning);
    ASSERT_TRUE(again.connected());
    EXPECT_EQ(again.issuer(), "upstream-ca") << "the pinning client's own connections pass through";
    EXPECT_EQ(tls.filter.count(Notice::PassedPinned), 1);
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

// A real ClientHello for test.example, from a client over memory.
std::string clientHello() {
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
    return hello;
}

TEST_F(Hostile, ClientHellosCutShortSplitOrOversizedHarmNothing) {
    TlsServer server("good", TlsServer::http("fine"));
    Interception tls(server.port());
    ASSERT_NE(tls.port, 0) << tls.error;
    const std::string hello = clientHello();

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

// The library freed and the component destroyed while handshakes are half done, toward a
// server that never answers and toward clients that never finish theirs: every connection
// ends, nothing hangs (and under ASan nothing leaks).
TEST_F(Hostile, ShutdownWithHandshakesHalfDoneEndsEveryConnection) {
    std::atomic<int> hellos{0};
    TcpServer silent([&](int fd, const std::atomic<bool>& stop) {
        char buffer[4096];
        for (bool counted = false; !stop;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
            if (!counted) counted = ++hellos > 0;
        }
    });
    TlsServer good("good", TlsServer::echo);
    const std::string hello = clientHello();
    for (bool serverAnswers : {false, true}) {
        SCOPED_TRACE(serverAnswers ? "the client stalls after our answer" : "the server never answers");
        auto tls = std::make_unique<Interception>(serverAnswers ? good.port() : silent.port());
        ASSERT_NE(tls->port, 0) << tls->error;
        std::vector<int> clients;
        for (int i = 0; i < 3; ++i) {
            int fd = connectTcp(tls->port);
            ASSERT_GE(fd, 0);
            clients.push_back(fd);
            ASSERT_TRUE(sendAll(fd, hello, deadlineIn(LIMIT_MS)));
            // Our ServerHello came: the client's leg waits for the client's next flight.
            if (serverAnswers) {
                EXPECT_EQ(receiveUpTo(fd, 5, deadlineIn(LIMIT_MS)).substr(0, 1), "\x16");
            }
        }
        if (!serverAnswers) {
            ASSERT_TRUE(eventually([&] { return hellos == 3; }));
        }
        tls.reset();
        for (int fd : clients) {
            bool ended = false;
            receiveAll(fd, deadlineIn(LIMIT_MS), &ended);
            EXPECT_TRUE(ended) << "a connection outlived the library";
            close(fd);
        }
    }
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

// A FIFO put where the key log is to be (by whoever can write to that folder) is refused at
// once: the open does not wait for a reader.
TEST(KeyLogFile, AFifoInItsPlaceIsRefusedWithoutWaiting) {
    TempFolder folder;
    const std::string path = folder / "keys.log";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    PassThroughFilter filter;
    zorvtls::Options options;
    options.caFolder = folder / "ca";
    options.keyLogFile = path;
    std::string error;
    auto made = std::async(std::launch::async, [&] { return zorvtls::ZorvTls::create(&filter, options, &error) != nullptr; });
    bool returned = made.wait_for(std::chrono::milliseconds(LIMIT_MS)) == std::future_status::ready;
    if (!returned) close(open(path.c_str(), O_RDONLY | O_NONBLOCK));  // lets the open go on, to end
    EXPECT_TRUE(returned) << "create waits on the FIFO for a reader";
    EXPECT_FALSE(made.get());
    EXPECT_FALSE(error.empty());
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
