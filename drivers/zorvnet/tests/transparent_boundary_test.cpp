// Transparent mode takes only what its own rules redirected: inbound traffic for the host's own
// addresses, never traffic routed through the host to other networks, never connections or
// datagrams sent to zorvnet's transparent sockets directly; and one transparent zorvnet per
// network namespace, whose rules a second start leaves alone.
#include "transparent_fixture.h"

namespace {

using namespace transparent_net;

constexpr const char* BEYOND_HOST4 = "10.78.0.1";  // the host's side of the network behind it
constexpr const char* BEYOND4 = "10.78.0.2";

// A UDP socket of some namespace, bound to [::]:port (both families), that answers every
// datagram with `prefix` + the datagram and counts them.
class UdpEcho {
public:
    UdpEcho(Netns& ns, uint16_t port, std::string prefix) : prefix_(std::move(prefix)) {
        fd_ = ns.socketIn(AF_INET6, SOCK_DGRAM);
        int zero = 0;
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        Address any;
        zorvnet::parseAddress("[::]:" + std::to_string(port), any);
        EXPECT_EQ(bind(fd_, any.get(), any.length), 0) << strerror(errno);
        thread_ = std::thread([this] {
            char buffer[2048];
            while (!stop_) {
                if (!waitReadable(fd_, 50)) continue;
                Address from;
                from.length = sizeof from.storage;
                ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, from.get(), &from.length);
                if (n < 0) continue;
                ++received_;
                std::string reply = prefix_ + std::string(buffer, size_t(n));
                sendto(fd_, reply.data(), reply.size(), 0, from.get(), from.length);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    size_t received() const { return received_.load(); }

private:
    int fd_ = -1;
    std::string prefix_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> received_{0};
    std::thread thread_;
};

// A TCP listener of some namespace on `address` that never accepts: what reached it waits in
// its backlog.
int listenIn(Netns& ns, const std::string& address) {
    Address at;
    EXPECT_TRUE(zorvnet::parseAddress(address, at));
    int fd = ns.socketIn(at.family(), SOCK_STREAM);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(fd, at.get(), at.length), 0) << address << ": " << strerror(errno);
    EXPECT_EQ(listen(fd, 16), 0);
    return fd;
}

// A TCP connect from `fd` to `to`, within the bound: 0 once connected, or why it was not.
int connectWithin(int fd, const std::string& to) {
    Address address;
    if (!zorvnet::parseAddress(to, address)) return EINVAL;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (connect(fd, address.get(), address.length) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, LIMIT_MS) != 1) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// Whether a TCP connect from `fd` to `to` is reset within the bound: the redirect answers the
// handshake, and the reset comes before the connect is seen complete or right after it.
bool resetWithin(int fd, const std::string& to) {
    int result = connectWithin(fd, to);
    if (result != 0) return result == ECONNRESET;
    char c;
    return waitReadable(fd, LIMIT_MS) && recv(fd, &c, 1, 0) == -1 && errno == ECONNRESET;
}

// A datagram from `fd` to `to`.
void sendDatagram(int fd, const std::string& to, const std::string& data) {
    Address address;
    ASSERT_TRUE(zorvnet::parseAddress(to, address));
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, address.get(), address.length), ssize_t(data.size())) << to;
}

// The next datagram on `fd` within the bound as "sender data"; the error when one came instead
// (an ICMP error on a connected socket); empty when nothing came.
std::string nextDatagram(int fd) {
    if (!waitReadable(fd, LIMIT_MS)) return "";
    char buffer[2048];
    Address from;
    from.length = sizeof from.storage;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, from.get(), &from.length);
    if (n < 0) return std::string("error: ") + strerror(errno);
    return zorvnet::formatAddress(zorvnet::unmapped(from)) + " " + std::string(buffer, size_t(n));
}

// How many IPv4 packets a namespace dropped as addressed neither to it nor to a network it
// forwards to (InAddrErrors).
uint64_t misaddressedPackets(Netns& ns) {
    std::istringstream snmp(ns.check({"cat", "/proc/net/snmp"}));
    std::vector<std::string> names, values;
    for (std::string line; std::getline(snmp, line);) {
        if (line.compare(0, 3, "Ip:") != 0) continue;
        std::istringstream fields(line.substr(3));
        std::vector<std::string>& into = names.empty() ? names : values;
        for (std::string field; fields >> field;) into.push_back(field);
    }
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == "InAddrErrors") return std::stoull(values[i]);
    ADD_FAILURE() << "no InAddrErrors in /proc/net/snmp";
    return 0;
}

// Whether `ns` drops a misaddressed packet more than `before` within the bound.
bool dropsAnother(Netns& ns, uint64_t before) {
    for (int i = 0; i < LIMIT_MS / 10; ++i) {
        if (misaddressedPackets(ns) > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A neighbour that routes another network through the host reaches nothing there through the
// --inbound ports, although a local server listens on the same port: inbound interception is
// for the host's own addresses only. The host does not forward, so it drops such packets, as it
// would without zorvnet. And a redirect to zorvnet's inbound sockets for such a destination (by
// a rule that is not zorvnet's) is refused by the relay itself.
TEST_F(TransparentNet, InboundPortsServeOnlyTheHostsOwnAddressesNotANetworkRoutedThroughIt) {
    Netns beyond;
    ASSERT_TRUE(beyond.ok());
    host_.check({"ip", "link", "add", "vb", "type", "veth", "peer", "name", "vx", "netns",
                 std::to_string(beyond.holder())});
    host_.check({"ip", "link", "set", "vb", "addrgenmode", "none"});
    beyond.check({"ip", "link", "set", "vx", "addrgenmode", "none"});
    host_.check({"ip", "addr", "add", std::string(BEYOND_HOST4) + "/24", "dev", "vb"});
    beyond.check({"ip", "addr", "add", std::string(BEYOND4) + "/24", "dev", "vx"});
    host_.check({"ip", "link", "set", "vb", "up"});
    beyond.check({"ip", "link", "set", "vx", "up"});
    host_.check({"sh", "-c", "echo 0 > /proc/sys/net/ipv4/ip_forward"});
    remote_.check({"ip", "route", "add", "10.78.0.0/24", "via", HOST4});

    // Port 9000 is served on the host and behind it.
    int hostListener = listenIn(host_, "0.0.0.0:9000"), beyondListener = listenIn(beyond, "0.0.0.0:9000");
    UdpEcho hostEcho(host_, 9000, "host:"), beyondEcho(beyond, 9000, "beyond:");
    startZorvnet({"--inbound=9000"});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    std::string set = awaitSet("inbound_tcp", "elements = { 9000 }");
    ASSERT_NE(set.find("elements = { 9000 }"), std::string::npos) << set;
    set = awaitSet("inbound_udp", "elements = { 9000 }");
    ASSERT_NE(set.find("elements = { 9000 }"), std::string::npos) << set;
    const std::string beyondServer = std::string(BEYOND4) + ":9000", hostServer = std::string(HOST4) + ":9000";

    // The host's own address is intercepted; the network behind it is not reached.
    int own = remote_.socketIn(AF_INET, SOCK_STREAM);
    EXPECT_EQ(connectWithin(own, hostServer), 0);
    close(own);
    Address beyondAddress;
    ASSERT_TRUE(zorvnet::parseAddress(beyondServer, beyondAddress));
    uint64_t dropped = misaddressedPackets(host_);
    int through = remote_.socketIn(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    EXPECT_NE(connect(through, beyondAddress.get(), beyondAddress.length), 0);
    EXPECT_TRUE(dropsAnother(host_, dropped)) << "the host took the connection";
    close(through);
    int udp = remote_.socketIn(AF_INET, SOCK_DGRAM);
    sendDatagram(udp, hostServer, "ping");
    EXPECT_EQ(nextDatagram(udp), hostServer + " host:ping");
    dropped = misaddressedPackets(host_);
    sendDatagram(udp, beyondServer, "ping");
    EXPECT_TRUE(dropsAnother(host_, dropped)) << "the host took the datagram";
    EXPECT_FALSE(waitReadable(beyondListener, 0)) << "a connection reached the network behind the host";
    EXPECT_EQ(beyondEcho.received(), 0u);

    // Someone else's rule redirects that network's port 9000 to zorvnet's inbound sockets.
    auto ports = transparentPorts();
    ASSERT_TRUE(ports.count("tcp-in") && ports.count("udp-in"));
    const std::string redirect = "table inet foreign {\n"
                                 "\tchain prerouting {\n"
                                 "\t\ttype filter hook prerouting priority -160; policy accept;\n"
                                 "\t\tiifname \"vh\" ip daddr " + std::string(BEYOND4) + " tcp dport 9000 tproxy ip to :" +
                                 std::to_string(ports["tcp-in"]) + " meta mark set 0x5a6e0001 accept\n"
                                 "\t\tiifname \"vh\" ip daddr " + std::string(BEYOND4) + " udp dport 9000 tproxy ip to :" +
                                 std::to_string(ports["udp-in"]) + " meta mark set 0x5a6e0001 accept\n"
                                 "\t}\n}\n";
    std::string output;
    ASSERT_EQ(host_.run({"nft", "-f", "-"}, &output, redirect), 0) << output;
    through = remote_.socketIn(AF_INET, SOCK_STREAM);
    EXPECT_TRUE(resetWithin(through, beyondServer)) << "the relay took the connection";
    close(through);
    // The redirected datagram is dropped; the one for the host's own address behind it is served.
    sendDatagram(udp, beyondServer, "ping");
    sendDatagram(udp, hostServer, "again");
    EXPECT_EQ(nextDatagram(udp), hostServer + " host:again");
    close(udp);
    EXPECT_FALSE(waitReadable(beyondListener, 0)) << "a connection reached the network behind the host";
    EXPECT_EQ(beyondEcho.received(), 0u);
    EXPECT_EQ(hostEcho.received(), 2u);
    EXPECT_EQ(filter.copy(filter.connected).size(), 1u) << "only the connection to the host's own address";
    close(hostListener);
    close(beyondListener);
}

// Connections and datagrams sent straight to the transparent sockets, from the host itself or
// from its neighbour, are refused at once: zorvnet does not take them as intercepted (which
// would have it connect to itself, again and again), holds no descriptor for them, and the
// namespace's traffic goes on.
TEST_F(TransparentNet, TrafficSentStraightToTheTransparentSocketsIsRefusedAndHoldsNothing) {
    HttpServer server(remote_, 8080, "still working");
    startZorvnet({"--inbound=8081"});
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    auto ports = transparentPorts();
    ASSERT_EQ(ports.size(), 4u);
    size_t descriptors = zorvnetDescriptors();

    struct Case {
        Netns* from;
        std::string host;  // an address of the host namespace, as "%s:PORT" takes it
    } cases[] = {{&remote_, std::string(HOST4)}, {&remote_, "[" + std::string(HOST6) + "]"},
                 {&host_, std::string(HOST4)}, {&host_, "127.0.0.1"}, {&host_, "[::1]"}};
    for (const Case& c : cases) {
        for (const char* kind : {"tcp", "tcp-in"}) {
            std::string to = c.host + ":" + std::to_string(ports[kind]);
            int fd = c.from->socketIn(to[0] == '[' ? AF_INET6 : AF_INET, SOCK_STREAM);
            // Refused during the handshake, or reset right after it.
            int refused = connectWithin(fd, to);
            EXPECT_TRUE(refused != 0 || streamEnds(fd)) << to << " from " << (c.from == &host_ ? "the host" : "the remote");
            close(fd);
        }
        for (const char* kind : {"udp", "udp-in"}) {
            std::string to = c.host + ":" + std::to_string(ports[kind]);
            int fd = c.from->socketIn(to[0] == '[' ? AF_INET6 : AF_INET, SOCK_DGRAM);
            sendDatagram(fd, to, "hello");
            close(fd);
        }
    }
    // Intercepted traffic still goes through...
    Run run = curl("http://" + std::string(REMOTE4) + ":8080/", root_ + "/out");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(readFile(root_ + "/out"), "still working");
    EXPECT_EQ(filter.copy(filter.connected).size(), 1u) << "only curl's connection was taken";
    EXPECT_TRUE(filter.copy(filter.endpoints).empty()) << "no datagram was taken";
    // ...and zorvnet holds what it held before (curl's connection is let go once it ended).
    size_t now = zorvnetDescriptors();
    for (int i = 0; i < LIMIT_MS && now != descriptors; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = zorvnetDescriptors();
    }
    EXPECT_EQ(now, descriptors);
}

// A second transparent zorvnet in the namespace, of the same name, of another name, or of
// another name and mark, is refused before it touches anything, with one line that names the
// running one; the first's rules stay as they were and its filter keeps blocking. Once the
// first is killed (-9), a new start takes its place and cleans up what it left.
TEST_F(TransparentNet, ASecondTransparentZorvnetIsRefusedAndTheFirstKeepsFiltering) {
    HttpServer server(remote_, 8080, "reached");
    const std::string url = "http://" + std::string(REMOTE4) + ":8080/";
    startZorvnet();
    pid_t first = zorvnet_;
    {
        Recording<PassThroughFilter> filter;
        filter.decide([](zorvapi::_ZORV_TCP_CONNECT_REQUEST* r) { r->filteringFlags |= zorvapi::ZORV_BLOCK; });
        LibrarySession library(&filter);
        ASSERT_TRUE(library.ok);
        Run blocked = curl(url, root_ + "/out");
        ASSERT_TRUE(resetByInterceptor(blocked.code)) << blocked.code << ": " << blocked.output;
        const std::string installed = hostState();

        const std::vector<std::vector<std::string>> seconds = {
            {"--name=zt"}, {"--name=zu"}, {"--name=zu", "--mark=0x100"}};
        for (const auto& extra : seconds) {
            std::vector<std::string> argv{ZORVNET_BINARY, "--transparent"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            int out = -1;
            pid_t second = host_.spawn(argv, &out, nullptr, {"ZORV_HOST_ROOT=" + root_});
            ASSERT_GT(second, 0);
            int code = waitExit(second);
            if (code == -2) {  // it ran: its stop must not take the first's rules either
                kill(second, SIGTERM);
                code = waitExit(second);
            }
            std::string output = Netns::drain(out);
            EXPECT_EQ(code, 1) << extra.back() << ": " << output;
            std::istringstream lines(output);
            size_t naming = 0;
            for (std::string line; std::getline(lines, line);)
                naming += line.find("pid " + std::to_string(first)) != std::string::npos;
            EXPECT_EQ(naming, 1u) << extra.back() << ": " << output;
            EXPECT_TRUE(hostState() == installed) << extra.back() << ": the first's rules changed";
            Run still = curl(url, root_ + "/out");
            EXPECT_TRUE(resetByInterceptor(still.code)) << extra.back() << ": " << still.code << " " << still.output;
        }
        EXPECT_EQ(server.accepted(), 0u);
    }
    stopZorvnet(SIGKILL);
    startZorvnet();
    Recording<PassThroughFilter> filter;
    LibrarySession library(&filter);
    ASSERT_TRUE(library.ok);
    Run run = curl(url, root_ + "/out");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(readFile(root_ + "/out"), "reached");
    EXPECT_EQ(host_.check({"nft", "list", "tables"}), "table inet zorvnet_zt\n");
    stopZorvnet();
    EXPECT_EQ(hostState(), before_);
}

}  // namespace
