// Transparent mode end to end, in two network namespaces the test makes: a "host" running
// zorvnet --transparent, and a "remote" with servers, joined by a veth pair with private
// addresses. The library runs in this process with the example filters; the clients are
// unmodified programs (curl, python3) started in the host namespace.
#include "harness.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "netns.h"
#include "passthrough/passthrough_filter.h"
#include "rewrite/rewrite_filter.h"
#include "transparent.h"

namespace {

using namespace zorvtest;
using zorvnet::Address;

constexpr const char* HOST4 = "10.77.0.1";
constexpr const char* REMOTE4 = "10.77.0.2";
constexpr const char* HOST6 = "fd77::1";
constexpr const char* REMOTE6 = "fd77::2";

std::string slotText(const unsigned char* slot) {
    Address a;
    return zorvnet::slotToAddress(slot, a) ? zorvnet::formatAddress(a) : "?";
}

std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char((i * 7 + seed + i / 4093) % 251);
    return s;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Records what the library reports; `decide` may answer connect requests.
template <typename Base>
class Recording : public Base {
public:
    using Base::Base;
    using Decision = std::function<void(zorvapi::_ZORV_TCP_CONNECT_REQUEST*)>;
    // How the next connect requests are answered (the library's thread reads it).
    void decide(Decision next) {
        std::lock_guard<std::mutex> lock(mutex);
        decision = std::move(next);
    }

    void onTcpConnectRequest(unsigned long long id, zorvapi::_ZORV_TCP_CONNECT_REQUEST* request) override {
        Decision current;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(*request);
            current = decision;
        }
        if (current) current(request);
        Base::onTcpConnectRequest(id, request);
    }
    void onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            connected.push_back(*connection);
        }
        Base::onTcpConnected(id, connection);
    }
    void onUdpCreated(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            endpoints.push_back(*endpoint);
        }
        Base::onUdpCreated(id, endpoint);
    }
    void onUdpReceive(unsigned long long id, const unsigned char* remote, const char* buf, int len,
                      zorvapi::_ZORV_UDP_OPTIONS* options) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            udpReceiveRemotes.push_back(slotText(remote));
        }
        Base::onUdpReceive(id, remote, buf, len, options);
    }
    void onUdpSend(unsigned long long id, const unsigned char* remote, const char* buf, int len,
                   zorvapi::_ZORV_UDP_OPTIONS* options) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            udpRemotes.push_back(slotText(remote));
        }
        Base::onUdpSend(id, remote, buf, len, options);
    }

    template <typename T>
    std::vector<T> copy(const std::vector<T>& of) {
        std::lock_guard<std::mutex> lock(mutex);
        return of;
    }

    std::mutex mutex;
    Decision decision;
    std::vector<zorvapi::_ZORV_TCP_CONNECT_REQUEST> requests;
    std::vector<zorvapi::_ZORV_TCP_CONNECTION> connected;
    std::vector<zorvapi::_ZORV_UDP_ENDPOINT> endpoints;
    std::vector<std::string> udpRemotes;         // of MSG_UDP_SEND events
    std::vector<std::string> udpReceiveRemotes;  // of MSG_UDP_RECEIVE events
};

// A one-request HTTP server on a socket of some namespace: it keeps each request body and the
// peer it came from, and answers with `body`.
class HttpServer {
public:
    HttpServer(Netns& ns, uint16_t port, std::string body) : body_(std::move(body)) {
        fd_ = ns.socketIn(AF_INET6, SOCK_STREAM);
        int zero = 0, one = 1;
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        Address any;
        zorvnet::parseAddress("[::]:" + std::to_string(port), any);
        EXPECT_EQ(bind(fd_, any.get(), any.length), 0) << strerror(errno);
        EXPECT_EQ(listen(fd_, 16), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    size_t accepted() const { return accepted_.load(); }
    std::string lastBody() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastBody_;
    }
    std::string lastPeer() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastPeer_;
    }

private:
    void serve() {
        while (!stop_) {
            if (!waitReadable(fd_, 50)) continue;
            Address peer;
            peer.length = sizeof peer.storage;
            int c = accept4(fd_, peer.get(), &peer.length, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++accepted_;
            std::string request;
            char buffer[65536];
            size_t headerEnd = std::string::npos, need = 0;
            while (waitReadable(c, LIMIT_MS)) {
                ssize_t n = recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, size_t(n));
                if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
                    size_t at = request.find("Content-Length: ");
                    need = at == std::string::npos || at > headerEnd ? 0 : std::stoul(request.substr(at + 16));
                }
                if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + need) break;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lastBody_ = headerEnd == std::string::npos ? "" : request.substr(headerEnd + 4);
                lastPeer_ = zorvnet::formatAddress(zorvnet::unmapped(peer));
            }
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                "\r\nConnection: close\r\n\r\n" + body_;
            for (size_t sent = 0; sent < reply.size();) {
                ssize_t n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += size_t(n);
            }
            shutdown(c, SHUT_WR);
            readBytes(c, 1);  // until the client closes
            close(c);
        }
    }

    int fd_ = -1;
    std::string body_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    std::mutex mutex_;
    std::string lastBody_, lastPeer_;
    std::thread thread_;
};

// The library open on zorvnet's device for as long as it lives; declared after the filter, so
// that the filter outlives the library's reader thread.
struct LibrarySession {
    explicit LibrarySession(zorvapi::ZORV_EventHandler* filter) : ok(zorvapi::zorv_init("zt", filter) == ZORV_STATUS_OK) {}
    ~LibrarySession() { zorvapi::zorv_free(); }
    const bool ok;
};

class TransparentNet : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason = netnsUnavailable();
        if (!reason.empty()) GTEST_SKIP() << reason;
        for (const char* program : {"curl", "python3"})
            if (system((std::string("command -v ") + program + " >/dev/null").c_str()) != 0)
                GTEST_SKIP() << "transparent-mode tests need " << program;
        ASSERT_TRUE(host_.ok() && remote_.ok());
        host_.check({"ip", "link", "add", "vh", "type", "veth", "peer", "name", "vr", "netns",
                     std::to_string(remote_.holder())});
        // No link-local addresses: the kernel adds them (and their routes, after duplicate
        // detection) only some time after the link is up, which would change the state the
        // tests compare while they run. The private addresses below skip detection.
        host_.check({"ip", "link", "set", "vh", "addrgenmode", "none"});
        remote_.check({"ip", "link", "set", "vr", "addrgenmode", "none"});
        host_.check({"ip", "addr", "add", std::string(HOST4) + "/24", "dev", "vh"});
        host_.check({"ip", "addr", "add", std::string(HOST6) + "/64", "dev", "vh", "nodad"});
        remote_.check({"ip", "addr", "add", std::string(REMOTE4) + "/24", "dev", "vr"});
        remote_.check({"ip", "addr", "add", std::string(REMOTE6) + "/64", "dev", "vr", "nodad"});
        host_.check({"ip", "link", "set", "vh", "up"});
        remote_.check({"ip", "link", "set", "vr", "up"});
        before_ = hostState();

        char pattern[] = "/tmp/zorvnet-tp-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(mkdir((root_ + "/devices").c_str(), 0700), 0);
        setenv("ZORV_HOST_ROOT", root_.c_str(), 1);
    }

    void TearDown() override {
        stopZorvnet();
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    std::string hostState() {
        return host_.check({"nft", "list", "ruleset"}) + host_.check({"ip", "-4", "rule"}) +
               host_.check({"ip", "-6", "rule"}) + host_.check({"ip", "-4", "route", "show", "table", "all"}) +
               host_.check({"ip", "-6", "route", "show", "table", "all"});
    }

    // zorvnet --transparent in the host namespace, up once its device is served.
    void startZorvnet(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{ZORVNET_BINARY, "--transparent", "--name=zt"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        zorvnet_ = host_.spawn(argv, &zorvnetOutput_, nullptr, {"ZORV_HOST_ROOT=" + root_});
        ASSERT_GT(zorvnet_, 0);
        // Served, not merely there: a killed zorvnet leaves its socket file behind.
        auto served = [&] {
            DeviceClient probe(root_ + "/devices/Ctrlzt");
            return probe.connected();
        };
        bool up = false;
        for (int i = 0; i < LIMIT_MS && !(up = served()); ++i) {
            ASSERT_NE(waitpid(zorvnet_, nullptr, WNOHANG), zorvnet_) << "zorvnet ended: " << Netns::drain(zorvnetOutput_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(up);
    }
    void stopZorvnet(int signal = SIGTERM) {
        if (zorvnet_ <= 0) return;
        kill(zorvnet_, signal);
        int code = Netns::reap(zorvnet_);
        if (signal == SIGTERM) {
            EXPECT_EQ(code, 0);
        }
        zorvnet_ = -1;
        close(zorvnetOutput_);
    }


    struct Run {
        pid_t pid;
        int code;
        std::string output;
    };
    // An unmodified program in the host namespace, to its end.
    Run runInHost(const std::vector<std::string>& argv) {
        int out = -1;
        Run r{host_.spawn(argv, &out), -1, ""};
        r.output = Netns::drain(out);
        r.code = Netns::reap(r.pid);
        return r;
    }
    Run curl(const std::string& url, const std::string& outFile, const std::string& uploadFile = "") {
        std::vector<std::string> argv{"curl", "-sS", "-g", "--noproxy", "*", "-m", "20", "-o", outFile};
        if (!uploadFile.empty()) {
            argv.push_back("--data-binary");
            argv.push_back("@" + uploadFile);
        }
        argv.push_back(url);
        return runInHost(argv);
    }

    Netns host_, remote_;
    std::string before_, root_;
    pid_t zorvnet_ = -1;
    int zorvnetOutput_ = -1;
};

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

// curl's exit code for a connection the interceptor reset: before curl saw its own connect
// complete (7), or after it (52 empty reply, 55 send failed, 56 receive failed).
bool resetByInterceptor(int curlCode) {
    return curlCode == 7 || curlCode == 52 || curlCode == 55 || curlCode == 56;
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
    std::string set;
    for (int i = 0; i < 100; ++i) {
        set = host_.check({"nft", "list", "set", "inet", "zorvnet_zt", "inbound_tcp"});
        if (set.find("elements = { 8081 }") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
    std::string set;
    for (int i = 0; i < 100; ++i) {
        set = host_.check({"nft", "list", "set", "inet", "zorvnet_zt", "inbound_udp"});
        if (set.find("elements = { 5353 }") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
    EXPECT_EQ(unsigned(connected[0].processId), 0u);  // a pair does not know its client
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
