// Transparent mode end to end, in two network namespaces a test makes: a "host" running
// zorvnet --transparent, and a "remote" with servers, joined by a veth pair with private
// addresses. The library runs in the test process with the example filters; the clients are
// unmodified programs (curl, python3) started in the host namespace. The fixture and its
// helpers, shared by the transparent-mode test files.
#pragma once

#include "harness.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "netns.h"
#include "passthrough/passthrough_filter.h"
#include "rewrite/rewrite_filter.h"
#include "transparent.h"

namespace transparent_net {

using namespace zorvtest;
using zorvnet::Address;

constexpr const char* HOST4 = "10.77.0.1";
constexpr const char* REMOTE4 = "10.77.0.2";
constexpr const char* HOST6 = "fd77::1";
constexpr const char* REMOTE6 = "fd77::2";

inline std::string slotText(const unsigned char* slot) {
    Address a;
    return zorvnet::slotToAddress(slot, a) ? zorvnet::formatAddress(a) : "?";
}

inline std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char((i * 7 + seed + i / 4093) % 251);
    return s;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// curl's exit code for a connection the interceptor reset: before curl saw its own connect
// complete (7), or after it (52 empty reply, 55 send failed, 56 receive failed).
inline bool resetByInterceptor(int curlCode) {
    return curlCode == 7 || curlCode == 52 || curlCode == 55 || curlCode == 56;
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
        // The pair's carrier comes up a moment later, and with it the IPv6 multicast route and
        // the end of "linkdown": the state the tests compare is taken once they are there.
        for (int i = 0; i < LIMIT_MS; ++i) {
            std::string routes = host_.check({"ip", "-6", "route", "show", "table", "all"});
            if (routes.find("linkdown") == std::string::npos && routes.find("multicast ff00::/8 dev vh") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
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

    // zorvnet --transparent in the host namespace, up once its device is served; with four
    // relaying threads unless a test says otherwise, so that the transparent sockets are groups.
    void startZorvnet(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{ZORVNET_BINARY, "--transparent", "--name=zt",
                                      "--relay-threads=" + std::to_string(relayThreads_)};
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

    // The listing of zorvnet's nft set `name` once it holds `elements` (or the last listing
    // after the bound), for the ports zorvnet opens when it sees their local listeners.
    std::string awaitSet(const std::string& name, const std::string& elements) {
        std::string set;
        for (int i = 0; i < 100; ++i) {
            set = host_.check({"nft", "list", "set", "inet", "zorvnet_zt", name});
            if (set.find(elements) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return set;
    }

    // The ports of zorvnet's transparent sockets, as its rules name them: "tcp" and "udp" for
    // outbound traffic, "tcp-in" and "udp-in" for inbound (absent without --inbound).
    std::map<std::string, uint16_t> transparentPorts() {
        std::map<std::string, uint16_t> ports;
        std::istringstream table(host_.check({"nft", "list", "table", "inet", "zorvnet_zt"}));
        for (std::string line; std::getline(table, line);) {
            size_t at = line.find("tproxy to :");
            if (at == std::string::npos) continue;
            std::string kind = line.find("l4proto tcp") != std::string::npos || line.find("tcp dport") != std::string::npos
                                   ? "tcp"
                                   : "udp";
            if (line.find("iifname != \"lo\"") != std::string::npos) kind += "-in";
            ports[kind] = uint16_t(std::stoul(line.substr(at + 11)));
        }
        return ports;
    }

    // How many descriptors zorvnet holds.
    size_t zorvnetDescriptors() {
        std::error_code error;
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(zorvnet_) + "/fd", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++n;
        return n;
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
    uint32_t relayThreads_ = 4;  // set before startZorvnet()
};

}  // namespace transparent_net
