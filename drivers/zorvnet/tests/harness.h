// Test side of zorvnet: a raw device-link client playing the library, an in-process driver on
// a fresh host folder with a clock the test moves, and loopback socket helpers.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zorvapi.h>

#include "channel/message.h"
#include "config.h"
#include "driver.h"
#include "link/ring.h"
#include "link/transport.h"

namespace zorvtest {

constexpr int LIMIT_MS = 5000;  // bound on every wait for something that must happen

// Bounded wait for a child process; its exit code, -1 for a signal, -2 when it had to be killed.
inline int waitExit(pid_t pid) {
    int status = 0;
    for (int i = 0; i < LIMIT_MS; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
}

inline void putU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
inline void putU64(std::string& s, uint64_t v) {
    putU32(s, uint32_t(v));
    putU32(s, uint32_t(v >> 32));
}
inline uint32_t getU32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(s[at + i]);
    return v;
}
inline uint64_t getU64(const std::string& s, size_t at) {
    return uint64_t(getU32(s, at)) | uint64_t(getU32(s, at + 4)) << 32;
}

inline std::string message(uint32_t code, uint64_t id, const std::string& payload) {
    std::string m;
    putU32(m, code);
    putU64(m, id);
    putU32(m, uint32_t(payload.size()));
    return m + payload;
}

struct Reply {
    uint32_t op = 0, tag = 0, status = 0, size = 0;
    std::string body;
};

struct Event {
    uint32_t code = 0;
    uint64_t id = 0;
    std::string payload;
};

inline bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// How the device link carries its datagrams, for suites that run on each.
enum class Transport { Socket, Rings };
// A transport of the device link, and how many relaying threads the driver runs.
struct Setup {
    Transport transport;
    uint32_t relays;
};
// Each transport with one relaying thread (one thread does all the relaying) and with four
// (connections shared out).
inline auto eachSetup() {
    return ::testing::Values(Setup{Transport::Socket, 1}, Setup{Transport::Rings, 1}, Setup{Transport::Socket, 4},
                             Setup{Transport::Rings, 4});
}
inline std::string setupName(const ::testing::TestParamInfo<Setup>& info) {
    return std::string(info.param.transport == Transport::Rings ? "Rings" : "Socket") +
           (info.param.relays == 1 ? "OneRelay" : std::to_string(info.param.relays) + "Relays");
}

// What the driver's answer to OPEN passed with it: the descriptors, and the region's shape.
struct Offer {
    int descriptors = 0;
    off_t regionBytes = -1;
    int seals = 0;
    bool eventfds = false;  // the two wake-up descriptors are eventfds
};

// The library's side of the device link, raw. With `rings` in open() it asks for the shared
// rings, and once the driver offered them every datagram goes through them.
class DeviceClient {
public:
    explicit DeviceClient(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        int size = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~DeviceClient() {
        if (region_ != nullptr) munmap(region_, regionBytes_);
        rings_.reset();
        for (int fd : passed_) close(fd);
        close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool onRings() const { return rings_ != nullptr; }
    const Offer& offer() const { return offer_; }
    // The region as a hostile library could write it: a mapping of its own, beside the rings'.
    unsigned char* region() const { return region_; }
    zorvlink::RingLink& rings() { return *rings_; }

    // Sends one datagram now, or once there is room within `ms`; false when none came.
    bool offerDatagram(const std::string& datagram, int ms) {
        return port().sendRaw(datagram.data(), datagram.size(), nullptr, 0, std::chrono::milliseconds(ms)) ==
               zorvlink::LinkIo::Done;
    }
    void sendRaw(const std::string& datagram) { ASSERT_TRUE(offerDatagram(datagram, LIMIT_MS)) << "no room to send"; }
    // On the socket, whatever the transport.
    void sendOnSocket(const std::string& datagram) {
        ASSERT_EQ(send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL), ssize_t(datagram.size()));
    }
    static std::string request(uint32_t op, uint32_t tag, uint32_t status, uint32_t size, const std::string& body) {
        std::string d;
        putU32(d, op);
        putU32(d, tag);
        putU32(d, status);
        putU32(d, size);
        return d + body;
    }
    uint32_t sendRequest(uint32_t op, uint32_t status, uint32_t size, const std::string& body, uint32_t tag = 0) {
        if (tag == 0) tag = nextTag_++;
        sendRaw(request(op, tag, status, size, body));
        return tag;
    }

    // The next datagram from the driver; false when none came in time or the link ended. On the
    // socket the descriptors that came with it are kept for openWithFeatures().
    bool receiveDatagram(std::string& datagram, int ms = LIMIT_MS) {
        buffer_.resize(1 << 20);
        size_t length = 0;
        if (port().receive(buffer_.data(), buffer_.size(), &length, std::chrono::milliseconds(ms),
                           rings_ ? nullptr : &passed_) != zorvlink::LinkIo::Done)
            return false;
        datagram.assign(buffer_.data(), std::min(length, buffer_.size()));
        return true;
    }

    // The next datagram from the driver; op 0 when none came in time or the link closed.
    Reply receive(int ms = LIMIT_MS) {
        Reply r;
        std::string d;
        if (!receiveDatagram(d, ms) || d.size() < 16) return r;
        r.op = getU32(d, 0);
        r.tag = getU32(d, 4);
        r.status = getU32(d, 8);
        r.size = getU32(d, 12);
        r.body = d.substr(16);
        return r;
    }

    // Waits for the COMPLETE of `tag`, keeping read completions that arrive meanwhile.
    Reply completion(uint32_t tag) {
        for (;;) {
            Reply r = receive();
            if (r.op == 0) return r;
            if (r.tag == tag && r.op == 0x82) return r;
            if (r.op == 0x82 && r.tag == readTag_) {
                readTag_ = 0;
                split(r.body);
            }
        }
    }

    // OPEN, with the feature bits as its body when `features` is set. A COMPLETE that offers
    // the rings (feature bit 0, their size, three descriptors) is taken up, with posted writes
    // when it also has bit 1.
    Reply openWithFeatures(uint32_t access, const uint32_t* features) {
        std::string body;
        if (features != nullptr) putU32(body, *features);
        Reply r = completion(sendRequest(5, access, 0, body, 0));
        std::vector<int> fds;
        fds.swap(passed_);
        offer_ = Offer{};
        offer_.descriptors = int(fds.size());
        posted_ = false;
        if (r.op == 0x82 && r.status == 0 && r.body.size() == 8 && (getU32(r.body, 0) & 1) != 0 && fds.size() == 3) {
            posted_ = (getU32(r.body, 0) & zorvlink::LINK_FEATURE_POSTED_WRITES) != 0;
            struct stat info {};
            if (fstat(fds[0], &info) == 0) offer_.regionBytes = info.st_size;
            offer_.seals = fcntl(fds[0], F_GET_SEALS);
            offer_.eventfds = isEventfd(fds[1]) && isEventfd(fds[2]);
            const uint32_t ringBytes = getU32(r.body, 4);
            regionBytes_ = zorvlink::region::bytes(ringBytes);
            void* raw = mmap(nullptr, regionBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
            region_ = raw == MAP_FAILED ? nullptr : static_cast<unsigned char*>(raw);
            rings_.reset(zorvlink::RingLink::attach(fds.data(), ringBytes));  // owns them from here
            EXPECT_NE(rings_, nullptr) << "an offer the library cannot use";
        } else {
            for (int fd : fds) close(fd);
        }
        return r;
    }
    Reply open(uint32_t access = 0xC0000000u, bool rings = false, bool posted = false) {
        const uint32_t features =
            zorvlink::LINK_FEATURE_SHARED_RINGS | (posted ? zorvlink::LINK_FEATURE_POSTED_WRITES : 0);
        return openWithFeatures(access, rings ? &features : nullptr);
    }
    // Whether the driver took posted writes at OPEN.
    bool posted() const { return posted_; }

    // WRITE of one driver message; the completion.
    Reply write(const std::string& msg) { return completion(sendRequest(2, 0, uint32_t(msg.size()), msg)); }
    // WRITE of one data message that the driver took as posted: complete once it is in the ring,
    // as the library's side completes it; nothing comes back for it.
    void post(const std::string& msg) { sendRequest(2, 0, uint32_t(msg.size()), msg); }

    // The next event, keeping one READ of `readSize` outstanding. code 0xffffffff when none came.
    Event next(int ms = LIMIT_MS, uint32_t readSize = 163840) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (events_.empty()) {
            if (readTag_ == 0) readTag_ = sendRequest(1, 0, readSize, "");
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0) break;
            Reply r = receive(left);
            if (r.op == 0) break;
            if (r.op == 0x82 && r.tag == readTag_) {
                readTag_ = 0;
                lastBatchSize_ = r.body.size();
                EXPECT_EQ(r.status, 0u);
                split(r.body);
            }
        }
        Event e;
        e.code = 0xffffffffu;
        if (events_.empty()) return e;
        e = events_.front();
        events_.pop_front();
        return e;
    }

    // Skips readiness events until one of another code arrives.
    Event nextNotReadiness(int ms = LIMIT_MS) {
        for (;;) {
            Event e = next(ms);
            if (e.code == MSG_TCP_CAN_SEND || e.code == MSG_TCP_CAN_RECEIVE || e.code == MSG_UDP_CAN_SEND ||
                e.code == MSG_UDP_CAN_RECEIVE)
                continue;
            return e;
        }
    }

    uint32_t outstandingRead() const { return readTag_; }
    size_t lastBatchSize() const { return lastBatchSize_; }

private:
    void split(const std::string& batch) {
        size_t at = 0;
        while (at + 16 <= batch.size()) {
            Event e;
            e.code = getU32(batch, at);
            e.id = getU64(batch, at + 4);
            uint32_t length = getU32(batch, at + 12);
            ASSERT_LE(at + 16 + length, batch.size()) << "a message straddles the batch end";
            e.payload = batch.substr(at + 16, length);
            events_.push_back(e);
            at += 16 + length;
        }
        EXPECT_EQ(at, batch.size());
    }

    static bool isEventfd(int fd) {
        char target[64] = {};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        return readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strcmp(target, "anon_inode:[eventfd]") == 0;
    }

    zorvlink::LinkPort port() { return zorvlink::LinkPort(fd_, rings_.get()); }

    int fd_ = -1;
    bool connected_ = false;
    std::unique_ptr<zorvlink::RingLink> rings_;
    unsigned char* region_ = nullptr;
    size_t regionBytes_ = 0;
    Offer offer_;
    bool posted_ = false;
    std::vector<int> passed_;  // descriptors that came with datagrams on the socket
    std::vector<char> buffer_;
    uint32_t nextTag_ = 100;
    uint32_t readTag_ = 0;
    size_t lastBatchSize_ = 0;
    std::deque<Event> events_;
};

class TestClock : public zorvnet::Clock {
public:
    uint64_t nowMs() override { return now_.load(); }
    void advance(uint64_t ms) { now_ += ms; }

private:
    std::atomic<uint64_t> now_{1000};
};

inline zorvnet::Address loopback(uint16_t port = 0) {
    zorvnet::Address a;
    EXPECT_TRUE(zorvnet::parseAddress("127.0.0.1:" + std::to_string(port), a));
    return a;
}

inline uint16_t portOf(int fd) {
    zorvnet::Address a;
    a.length = sizeof a.storage;
    getsockname(fd, a.get(), &a.length);
    return a.port();
}

// A loopback TCP server the driver forwards to.
struct Upstream {
    int fd = -1;
    explicit Upstream(int receiveBuffer = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        zorvnet::Address a = loopback();
        bind(fd, a.get(), a.length);
        listen(fd, 16);
    }
    ~Upstream() { close(fd); }
    uint16_t port() const { return portOf(fd); }
    int accept(int ms = LIMIT_MS) {
        if (!waitReadable(fd, ms)) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

inline int connectTcp(const zorvnet::Address& to) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, to.get(), to.length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes (or up to end of stream) within the time bound.
inline std::string readBytes(int fd, size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        if (!waitReadable(fd, LIMIT_MS)) break;
        ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, size_t(got));
    }
    return out;
}

// True when the peer ended the stream (EOF or reset) within the time bound.
inline bool streamEnds(int fd) {
    char c;
    if (!waitReadable(fd, LIMIT_MS)) return false;
    return recv(fd, &c, 1, 0) <= 0;
}

// The driver, in-process, on its own thread and its own host folder.
class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zorvnet-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(mkdir((root_ + "/devices").c_str(), 0700), 0);
        devicePath_ = root_ + "/devices/Ctrlzorvnet";
    }
    void TearDown() override {
        stopDriver();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Starts the driver with one pair per entry of `pairs` ({udp, upstream port}).
    void startDriver(std::vector<std::pair<bool, uint16_t>> pairs, uint32_t udpIdleMs = 60000) {
        zorvnet::Config config;
        config.udpIdleMs = udpIdleMs;
        config.busyPollUs = busyPollUs_;
        config.sharedRings = sharedRings_;
        config.postedWrites = postedWrites_;
        config.relayThreads = relayThreads_;
        config.maxConnections = maxConnections_;
        for (auto& [isUdp, port] : pairs) {
            zorvnet::ForwardPair pair;
            pair.udp = isUdp;
            pair.listen = loopback();
            pair.upstream = loopback(port);
            config.pairs.push_back(pair);
        }
        driver_ = std::make_unique<zorvnet::Driver>(config, devicePath_, &clock_);
        std::string error;
        ASSERT_TRUE(driver_->start(error)) << error;
        thread_ = std::thread([this] { driver_->run(); });
    }
    void stopDriver() {
        if (!driver_) return;
        driver_->stop();
        thread_.join();
        driver_.reset();
    }
    zorvnet::Address listenAddress(size_t i) const { return driver_->listenAddresses().at(i); }

    std::unique_ptr<DeviceClient> openLibrary() {
        auto library = std::make_unique<DeviceClient>(devicePath_);
        EXPECT_TRUE(library->connected());
        Reply r = library->open(0xC0000000u, rings_, posted_);
        EXPECT_EQ(r.op, 0x82u);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(library->onRings(), rings_ && sharedRings_);
        EXPECT_EQ(library->posted(), rings_ && sharedRings_ && posted_ && postedWrites_);
        return library;
    }

    // Waits until the driver holds at least (`exactly`: just) `bytes` of undelivered events.
    // The figure is the one of the loop's last finished turn: a test that has just seen a
    // reply may still read the turn before it, so a figure that must not count what that reply
    // took away is awaited exactly.
    bool awaitQueued(size_t bytes, bool exactly = false) {
        for (int i = 0; i < LIMIT_MS; ++i) {
            size_t queued = driver_->queuedEventBytes();
            if (exactly ? queued == bytes : queued >= bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    std::string root_, devicePath_;
    uint32_t busyPollUs_ = zorvnet::Config::DEFAULT_BUSY_POLL_US;  // set before startDriver()
    bool sharedRings_ = true;                                        // the driver offers the rings
    bool rings_ = false;                                             // openLibrary() asks for them
    bool postedWrites_ = true;                                       // the driver takes posted writes
    bool posted_ = false;                                            // openLibrary() asks for them
    uint32_t relayThreads_ = 0;                                      // 0: the driver's default
    uint32_t maxConnections_ = 0;                                    // 0: as the descriptors allow
    TestClock clock_;
    std::unique_ptr<zorvnet::Driver> driver_;
    std::thread thread_;
};

// A driver suite whose tests run once on each transport of the device link, with one relaying
// thread and with several (eachSetup()).
template <class Fixture = DriverFixture>
class OnEachTransport : public Fixture, public ::testing::WithParamInterface<Setup> {
protected:
    OnEachTransport() {
        this->rings_ = GetParam().transport == Transport::Rings;
        this->relayThreads_ = GetParam().relays;
    }
};

}  // namespace zorvtest
