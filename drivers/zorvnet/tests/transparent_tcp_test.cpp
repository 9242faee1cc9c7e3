// Transparent mode: outbound TCP through the library, with exact bytes, the original
// destination and the owning process; the connect answer (redirect, block, unfiltered).
#include "transparent_fixture.h"

namespace {

using namespace transparent_net;

TEST_F(TransparentNet, OutboundTcpCarriesExactBytesBothWaysToTheOriginalDestinationAndNamesCurl) {
    const std::string download = pattern(3 << 20, 1), upload = pattern((3 << 20) + 12345, 2);
    HttpServer server(remote_, 8080, download);
    std::ofstream(root_ + "/upload", std::ios::binary) << upload;
    startZorvnet();
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);

    struct Case {
        std::string url, remote, localHost;
        uint16_t family;
    } cases[] = {
        {"http://" + std::string(REMOTE4) + ":8080/", std::string(REMOTE4) + ":8080", HOST4, 2},
        {"http://[" + std::string(REMOTE6) + "]:8080/", "[" + std::string(REMOTE6) + "]:8080", HOST6, 23},
    };
    for (size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        std::string out = root_ + "/out" + std::to_string(i);
        Run run = curl(c.url, out, root_ + "/upload");
        ASSERT_EQ(run.code, 0) << run.output;
        EXPECT_TRUE(readFile(out) == download) << c.url << ": what curl received differs";
        EXPECT_TRUE(server.lastBody() == upload) << c.url << ": what the server received differs";
        // The server sees zorvnet's own connection from the host.
        EXPECT_EQ(server.lastPeer().find(c.localHost), c.family == 2 ? 0u : 1u) << server.lastPeer();

        auto connected = filter.copy(filter.connected);
        ASSERT_EQ(connected.size(), i + 1);
        const zorvapi::_ZORV_TCP_CONNECTION& record = connected.back();
        EXPECT_EQ(slotText(record.remoteAddress), c.remote);
        EXPECT_EQ(slotText(record.localAddress).find(c.localHost), c.family == 2 ? 0u : 1u) << slotText(record.localAddress);
        EXPECT_EQ(unsigned(record.processId), uint32_t(run.pid));
        EXPECT_EQ(unsigned(record.direction), unsigned(zorvapi::ZORV_DIRECTION_OUT));
        EXPECT_EQ(unsigned(record.ipFamily), unsigned(c.family));
        auto requests = filter.copy(filter.requests);
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(unsigned(requests.back().processId), uint32_t(run.pid));
    }
    // Both directions went through the filter (requests and replies carry headers as well).
    EXPECT_GE(filter.bytesOut.load(), 2 * upload.size());
    EXPECT_GE(filter.bytesIn.load(), 2 * download.size());
}

TEST_F(TransparentNet, TheRewriteFilterChangesWhatCurlReceives) {
    HttpServer server(remote_, 8080, "hello from the remote side, remote again");
    startZorvnet();
    Recording<RewriteFilter> filter("remote", "REMOTE");  // same length: the reply's Content-Length holds
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    Run run = curl("http://" + std::string(REMOTE4) + ":8080/", root_ + "/out");
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(readFile(root_ + "/out"), "hello from the REMOTE side, REMOTE again");
    EXPECT_EQ(filter.replacements.load(), 2u);
}

TEST_F(TransparentNet, TheConnectAnswerRedirectsBlocksOrLetsThroughUnfiltered) {
    HttpServer first(remote_, 8080, "first"), second(remote_, 8090, "second");
    startZorvnet();
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    const std::string url = "http://" + std::string(REMOTE4) + ":8080/";

    Address redirect;
    ASSERT_TRUE(zorvnet::parseAddress(std::string(REMOTE4) + ":8090", redirect));
    filter.decide([&](zorvapi::_ZORV_TCP_CONNECT_REQUEST* r) { zorvnet::addressToSlot(redirect, r->remoteAddress); });
    Run run = curl(url, root_ + "/out");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(readFile(root_ + "/out"), "second");
    EXPECT_EQ(first.accepted(), 0u);
    EXPECT_EQ(slotText(filter.copy(filter.connected).back().remoteAddress), std::string(REMOTE4) + ":8090");

    // Blocked: curl's connection was made with zorvnet and is reset; nothing reaches the server.
    filter.decide([](zorvapi::_ZORV_TCP_CONNECT_REQUEST* r) { r->filteringFlags |= zorvapi::ZORV_BLOCK; });
    unlink((root_ + "/out").c_str());
    run = curl(url, root_ + "/out");
    EXPECT_TRUE(resetByInterceptor(run.code)) << run.code << ": " << run.output;
    EXPECT_EQ(first.accepted(), 0u);

    // Let through unfiltered: the bytes arrive, the library sees no connection.
    filter.decide([](zorvapi::_ZORV_TCP_CONNECT_REQUEST* r) { r->filteringFlags &= ~unsigned(zorvapi::ZORV_FILTER); });
    size_t connectedBefore = filter.copy(filter.connected).size();
    run = curl(url, root_ + "/out");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(readFile(root_ + "/out"), "first");
    EXPECT_EQ(filter.copy(filter.connected).size(), connectedBefore);

    // Nobody listens: the upstream connect fails and curl's connection is reset.
    filter.decide(nullptr);
    run = curl("http://" + std::string(REMOTE4) + ":8099/", root_ + "/none");
    EXPECT_TRUE(resetByInterceptor(run.code)) << run.code << ": " << run.output;
}

// A connection that the remote side resets while its client still has the stream open leaves
// none of its descriptors behind in the loop's sets: the next connection, which gets the same
// descriptor numbers, is relayed both ways.
TEST_F(TransparentNet, AConnectionAfterOneTheRemoteResetIsRelayedBothWays) {
    int listener = remote_.socketIn(AF_INET, SOCK_STREAM);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    Address any, to;
    ASSERT_TRUE(zorvnet::parseAddress("0.0.0.0:8081", any));
    ASSERT_TRUE(zorvnet::parseAddress(std::string(REMOTE4) + ":8081", to));
    ASSERT_EQ(bind(listener, any.get(), any.length), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);
    startZorvnet();
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);

    auto open = [&](int& client, int& server) {
        client = host_.socketIn(AF_INET, SOCK_STREAM);
        ASSERT_EQ(connect(client, to.get(), to.length), 0) << strerror(errno);
        ASSERT_TRUE(waitReadable(listener, LIMIT_MS));
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);
    };
    int client = -1, server = -1;
    open(client, server);
    // A byte through the filter: the client's side is being read when the reset comes.
    ASSERT_EQ(send(client, "a", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(readBytes(server, 1), "a");
    linger abortive{1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(server);
    EXPECT_TRUE(streamEnds(client));  // passed on once the relay has let the connection go
    close(client);

    open(client, server);
    ASSERT_EQ(send(client, "hello", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(readBytes(server, 5), "hello");
    ASSERT_EQ(send(server, "world", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(readBytes(client, 5), "world");
    close(client);
    close(server);
    close(listener);
    EXPECT_EQ(filter.copy(filter.connected).size(), 2u);
}

}  // namespace
