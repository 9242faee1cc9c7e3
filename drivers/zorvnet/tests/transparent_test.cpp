// Transparent mode: outbound UDP, inbound TCP and UDP, forward pairs beside it, excluded
// uids, connections older than the start, and the rules it leaves behind (none).
#include "transparent_fixture.h"

namespace {

using namespace transparent_net;

TEST_F(TransparentNet, OutboundUdpKeepsEachDatagramsOriginalDestinationAndItsOwner) {
    // Echo servers on two ports of the remote, both families.
    std::vector<int> servers;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    for (uint16_t port : {9998, 9999}) {
        int fd = remote_.socketIn(AF_INET6, SOCK_DGRAM);
        int zero = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        Address any;
        zorvnet::parseAddress("[::]:" + std::to_string(port), any);
        ASSERT_EQ(bind(fd, any.get(), any.length), 0);
        servers.push_back(fd);
        threads.emplace_back([fd, port, &stop] {
            char buffer[2048];
            while (!stop) {
                if (!waitReadable(fd, 50)) continue;
                Address from;
                from.length = sizeof from.storage;
                ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, from.get(), &from.length);
                if (n < 0) continue;
                std::string reply = std::to_string(port) + ":" + std::string(buffer, size_t(n));
                sendto(fd, reply.data(), reply.size(), 0, from.get(), from.length);
            }
        });
    }
    startZorvnet();
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    const std::string script =
        "import socket\n"
        "for fam, host in ((socket.AF_INET, '" + std::string(REMOTE4) + "'), (socket.AF_INET6, '" + REMOTE6 + "')):\n"
        "    s = socket.socket(fam, socket.SOCK_DGRAM)\n"
        "    s.settimeout(5)\n"
        "    for port in (9999, 9998):\n"
        "        s.sendto(b'ping', (host, port))\n"
        "        data, sender = s.recvfrom(100)\n"
        "        print(data.decode(), sender[0], sender[1])\n";
    Run run = runInHost({"python3", "-c", script});
    stop = true;
    for (auto& t : threads) t.join();
    for (int fd : servers) close(fd);
    ASSERT_EQ(run.code, 0) << run.output;
    // Each reply comes back from the address the program sent to.
    EXPECT_EQ(run.output, std::string("9999:ping ") + REMOTE4 + " 9999\n9998:ping " + REMOTE4 + " 9998\n" +
                              "9999:ping " + REMOTE6 + " 9999\n9998:ping " + REMOTE6 + " 9998\n");
    EXPECT_EQ(filter.copy(filter.udpRemotes),
              (std::vector<std::string>{std::string(REMOTE4) + ":9999", std::string(REMOTE4) + ":9998",
                                        "[" + std::string(REMOTE6) + "]:9999", "[" + std::string(REMOTE6) + "]:9998"}));
    auto endpoints = filter.copy(filter.endpoints);
    ASSERT_EQ(endpoints.size(), 2u);  // one socket per family
    for (const auto& endpoint : endpoints) EXPECT_EQ(unsigned(endpoint.processId), uint32_t(run.pid));
    EXPECT_EQ(unsigned(endpoints[0].ipFamily), 2u);
    EXPECT_EQ(unsigned(endpoints[1].ipFamily), 23u);
}

TEST_F(TransparentNet, InboundTcpToAListedPortIsFilteredAndAClosedListedPortStillRefuses) {
    HttpServer server(host_, 8081, pattern(1 << 20, 3));
    startZorvnet({"--inbound=8081,8082"});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    // The open port enters the intercepted set once zorvnet has seen its listener.
    std::string set = awaitSet("inbound_tcp", "elements = { 8081 }");
    ASSERT_NE(set.find("elements = { 8081 }"), std::string::npos) << set;

    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        int family;
        std::string local;
    } cases[] = {{AF_INET, std::string(HOST4) + ":8081"}, {AF_INET6, "[" + std::string(HOST6) + "]:8081"}};
    for (size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        int client = remote_.socketIn(c.family, SOCK_STREAM);
        Address to;
        ASSERT_TRUE(zorvnet::parseAddress(c.local, to));
        ASSERT_EQ(connect(client, to.get(), to.length), 0) << c.local << ": " << strerror(errno);
        ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        std::string reply = readBytes(client, 2 << 20);
        EXPECT_NE(reply.find(pattern(1 << 20, 3)), std::string::npos) << c.local << ": " << reply.size();
        EXPECT_EQ(server.lastBody(), "hello");
        Address clientAddress;
        clientAddress.length = sizeof clientAddress.storage;
        getsockname(client, clientAddress.get(), &clientAddress.length);
        close(client);

        auto connected = filter.copy(filter.connected);
        ASSERT_EQ(connected.size(), i + 1);
        EXPECT_EQ(unsigned(connected[i].direction), unsigned(zorvapi::ZORV_DIRECTION_IN));
        EXPECT_EQ(slotText(connected[i].localAddress), c.local);
        EXPECT_EQ(slotText(connected[i].remoteAddress), zorvnet::formatAddress(clientAddress));
        EXPECT_EQ(unsigned(connected[i].processId), uint32_t(getpid()));  // the server's socket is this test's
    }
    // Data from the remote side is inbound, toward the local server.
    EXPECT_EQ(filter.bytesIn.load(), 2 * request.size());

    Address to;
    int refused = remote_.socketIn(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(zorvnet::parseAddress(std::string(HOST4) + ":8082", to));
    EXPECT_NE(connect(refused, to.get(), to.length), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(refused);
}

TEST_F(TransparentNet, InboundUdpToAListedPortIsFilteredAndAnsweredFromTheServersAddress) {
    // A UDP server in the host namespace, both families.
    int server = host_.socketIn(AF_INET6, SOCK_DGRAM);
    int zero = 0;
    setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    Address any;
    ASSERT_TRUE(zorvnet::parseAddress("[::]:5353", any));
    ASSERT_EQ(bind(server, any.get(), any.length), 0);
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        char buffer[2048];
        while (!stop) {
            if (!waitReadable(server, 50)) continue;
            Address from;
            from.length = sizeof from.storage;
            ssize_t n = recvfrom(server, buffer, sizeof buffer, 0, from.get(), &from.length);
            if (n < 0) continue;
            std::string reply = "pong:" + std::string(buffer, size_t(n));
            sendto(server, reply.data(), reply.size(), 0, from.get(), from.length);
        }
    });
    startZorvnet({"--inbound=5353"});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    std::string set = awaitSet("inbound_udp", "elements = { 5353 }");
    EXPECT_NE(set.find("elements = { 5353 }"), std::string::npos) << set;

    std::vector<std::string> clients;
    for (const std::string& target : {std::string(HOST4) + ":5353", "[" + std::string(HOST6) + "]:5353"}) {
        Address to;
        ASSERT_TRUE(zorvnet::parseAddress(target, to));
        int client = remote_.socketIn(to.family(), SOCK_DGRAM);
        ASSERT_EQ(sendto(client, "ping", 4, 0, to.get(), to.length), 4);
        char buffer[64] = {};
        Address from;
        from.length = sizeof from.storage;
        ASSERT_TRUE(waitReadable(client, LIMIT_MS)) << target;
        ssize_t n = recvfrom(client, buffer, sizeof buffer, 0, from.get(), &from.length);
        EXPECT_EQ(std::string(buffer, size_t(std::max<ssize_t>(n, 0))), "pong:ping");
        EXPECT_EQ(zorvnet::formatAddress(from), target);  // answered from the server's own address
        Address self;
        self.length = sizeof self.storage;
        getsockname(client, self.get(), &self.length);
        // Unconnected, the client's socket knows only its port; its address is the remote side's.
        std::string port = std::to_string(self.port());
        clients.push_back(to.family() == AF_INET ? std::string(REMOTE4) + ":" + port : "[" + std::string(REMOTE6) + "]:" + port);
        close(client);
    }
    stop = true;
    serving.join();
    close(server);

    EXPECT_EQ(filter.copy(filter.udpReceiveRemotes), clients);  // toward the local server, from the peer
    EXPECT_EQ(filter.copy(filter.udpRemotes), clients);         // the server's answers, to the peer
    auto endpoints = filter.copy(filter.endpoints);
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(slotText(endpoints[0].localAddress), std::string(HOST4) + ":5353");
    EXPECT_EQ(slotText(endpoints[1].localAddress), "[" + std::string(HOST6) + "]:5353");
    for (const auto& endpoint : endpoints) EXPECT_EQ(unsigned(endpoint.processId), uint32_t(getpid()));
}

TEST_F(TransparentNet, AForwardPairBesideItIsRelayedOnceAndNotInterceptedAgain) {
    HttpServer server(remote_, 8080, "through the pair");
    startZorvnet({"tcp:" + std::string(HOST4) + ":5002=" + std::string(REMOTE4) + ":8080"});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    Run run = curl("http://" + std::string(HOST4) + ":5002/", root_ + "/out");
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(readFile(root_ + "/out"), "through the pair");
    // The pair's own upstream connection carries the mark: one connection, not two.
    auto connected = filter.copy(filter.connected);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(slotText(connected[0].remoteAddress), std::string(REMOTE4) + ":8080");
    EXPECT_NE(unsigned(connected[0].processId), 0u);  // curl, a client on this host, found by the lookup
}

TEST_F(TransparentNet, AnExcludedUidsConnectionsAreNotIntercepted) {
    if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    HttpServer server(remote_, 8080, "direct");
    startZorvnet({"--exclude-uid=65534"});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    const std::string url = "http://" + std::string(REMOTE4) + ":8080/";
    Run excluded = runInHost({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-sS", "--noproxy",
                              "*", "-m", "10", url});
    EXPECT_EQ(excluded.code, 0) << excluded.output;
    EXPECT_EQ(excluded.output, "direct");
    EXPECT_TRUE(filter.copy(filter.requests).empty());
    // Root's connection, beside it, is intercepted.
    Run root = curl(url, root_ + "/out");
    EXPECT_EQ(root.code, 0) << root.output;
    EXPECT_EQ(filter.copy(filter.requests).size(), 1u);
}

TEST_F(TransparentNet, AConnectionOpenedBeforeTheStartGoesOnUntouched) {
    HttpServer server(remote_, 8080, "still here");
    int early = host_.socketIn(AF_INET, SOCK_STREAM);
    Address to;
    ASSERT_TRUE(zorvnet::parseAddress(std::string(REMOTE4) + ":8080", to));
    ASSERT_EQ(connect(early, to.get(), to.length), 0) << strerror(errno);
    startZorvnet();
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(early, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    std::string reply = readBytes(early, 1 << 16);
    EXPECT_NE(reply.find("still here"), std::string::npos) << reply << " accepted " << server.accepted() << " body " << server.lastBody();
    close(early);
    EXPECT_TRUE(filter.copy(filter.requests).empty());
}

TEST_F(TransparentNet, RulesAreGoneAfterAStopAndAfterKill9AndTheNextStartAndStop) {
    startZorvnet();
    EXPECT_NE(hostState(), before_);
    stopZorvnet();
    EXPECT_EQ(hostState(), before_);

    startZorvnet();
    stopZorvnet(SIGKILL);
    EXPECT_NE(hostState(), before_);  // a killed zorvnet cannot clean up
    startZorvnet();
    std::string tables = host_.check({"nft", "list", "tables"});
    EXPECT_EQ(tables, "table inet zorvnet_zt\n");
    stopZorvnet();
    EXPECT_EQ(hostState(), before_);
}

}  // namespace
