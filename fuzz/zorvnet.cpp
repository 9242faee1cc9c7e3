// zorvnet, the Linux network driver, run in-process with one TCP and one UDP forwarding pair
// to echo servers on loopback. The input plays a library on the device link (reads, writes of
// any message for the ids zorvnet reported or any other, address queries, cancels, repeated
// opens, garbage datagrams) and clients on the forwarded sockets (connects, data, closes,
// datagrams). The input chooses the transport: the socket, or the shared rings asked for at
// OPEN, where it may also play a hostile library that writes any bytes into the request ring
// and any value into the region's control words.
//
// Every reply must belong to a request and be well formed; every request with a header gets
// exactly one COMPLETE (a read may get one PENDING first; a waiting read completes when it is
// cancelled); a completed read carries whole event messages; the rings are offered only to an
// OPEN that asks for them and never in a refusal; and nothing crashes. Once the input wrote into
// the region, zorvnet owes nothing more (it may end the connection) but must still not crash,
// and must stop when asked.
//
// Input: a sequence of steps, see fuzz/seeds.py.
#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "driver.h"
#include "host_root.h"
#include "link/datagram.h"
#include "link/ring.h"
#include "link/transport.h"

using namespace zorvlink;

namespace {

constexpr uint32_t QUERY_TCP_ADDRESS = 0x220194;
constexpr uint32_t QUERY_OWNER = 0x220198;
constexpr int REPLY_LIMIT_MS = 5000;  // a reply zorvnet owes must come within this (real time)

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_zorvnet: %s\n", what.c_str());
    std::abort();
}

uint32_t getU32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t getU64(const uint8_t* p) { return uint64_t(getU32(p)) | uint64_t(getU32(p + 4)) << 32; }
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
    putU32(out, uint32_t(v));
    putU32(out, uint32_t(v >> 32));
}

// An echo server on loopback: TCP (every byte back) or UDP (every datagram back).
class EchoServer {
public:
    explicit EchoServer(bool udp) : udp_(udp) {
        fd_ = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (!udp && listen(fd_, 64) != 0) || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            fail("echo server");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        for (int c : clients_) close(c);
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    void serve() {
        char buffer[65536];
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int c : clients_) fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 5) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                if (udp_) {
                    sockaddr_storage from{};
                    socklen_t length = sizeof from;
                    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
                    if (n >= 0) sendto(fd_, buffer, size_t(n), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), length);
                } else {
                    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c >= 0) clients_.push_back(c);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    if (send(fds[i].fd, buffer, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) n = 0;
                }
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    close(fds[i].fd);
                    clients_[i - 1] = -1;
                }
            }
            std::vector<int> alive;
            for (int c : clients_)
                if (c >= 0) alive.push_back(c);
            clients_.swap(alive);
        }
    }

    bool udp_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

zorvnet::Address loopback(uint16_t port) {
    zorvnet::Address a;
    if (!zorvnet::parseAddress("127.0.0.1:" + std::to_string(port), a)) fail("address");
    return a;
}

// The library's side of the device link, with the bookkeeping of what zorvnet still owes.
class Link {
public:
    explicit Link(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) broken("cannot connect to the device");
        sizeLinkBuffers(fd_);
        buffer_.resize(LINK_MAX_DATAGRAM);
    }
    ~Link() {
        if (region_ != nullptr) munmap(region_, regionBytes_);
        rings_.reset();
        close(fd_);
    }

    // A request with a header: zorvnet owes it a COMPLETE.
    void request(uint32_t op, uint32_t status, uint32_t size, const std::vector<uint8_t>& body, uint32_t tag) {
        if (ended_) return;
        std::vector<uint8_t> d;
        putU32(d, op);
        putU32(d, tag);
        putU32(d, status);
        putU32(d, size);
        d.insert(d.end(), body.begin(), body.end());
        const uint32_t features = op == OP_OPEN && body.size() >= 4 ? getU32(body.data()) : 0;
        const bool asksRings = (features & LINK_FEATURE_SHARED_RINGS) != 0;
        const bool asksPosted = asksRings && (features & LINK_FEATURE_POSTED_WRITES) != 0;
        // A data write to a driver that took posted writes is answered by nobody: the library's
        // side completes it once the record is in the ring.
        const bool posted = op == OP_WRITE && rings_ && postedWrites_ && isPostedWrite(body.data(), body.size());
        if (op != OP_CANCEL && !posted) owed_[tag] = Owed{op, size, false, false, asksRings, asksPosted};
        note("request op " + std::to_string(op) + " tag " + std::to_string(tag) + " status " + std::to_string(status) +
             " size " + std::to_string(size) + " body " + std::to_string(body.size()));
        sendDatagram(d);
        // As the library does: nothing more is sent until the answer says which way it goes.
        if (asksRings && !rings_) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_LIMIT_MS);
            while (owed_.count(tag) != 0 && std::chrono::steady_clock::now() < deadline) drain(20);
            if (owed_.count(tag) != 0) broken("an OPEN that asks for the rings got no answer");
        }
    }
    uint32_t newTag() { return nextTag_++; }

    void sendDatagram(const std::vector<uint8_t>& d) {
        for (int attempt = 0; attempt < 1000 && !ended_; ++attempt) {
            switch (port().sendRaw(d.data(), d.size(), nullptr, 0, LINK_NOW)) {
                case LinkIo::Done:
                case LinkIo::TooBig:  // a library would not send it
                    return;
                case LinkIo::Broken:
                    if (!hostile_) broken("zorvnet broke the request ring's tail");
                    ended_ = true;
                    return;
                case LinkIo::Ended:
                    if (!rings_) broken("the device connection failed: " + std::string(strerror(errno)));
                    if (!hostile_) broken("zorvnet hung up on its library");
                    ended_ = true;
                    return;
                case LinkIo::Again:
                    break;
            }
            drain(1);  // zorvnet stops reading while its replies wait: take them
        }
        if (!ended_ && !hostile_) broken("zorvnet takes no more requests");
    }

    // Takes the replies that arrive within `ms` of the last one. On the rings the socket beside
    // them must carry nothing but its end.
    void drain(int ms) {
        while (!ended_) {
            std::vector<int> fds;
            size_t n = 0;
            LinkPort link = port();
            const bool onRings = rings_ != nullptr;
            if (onRings && !hostile_) {
                pollfd socketSide{fd_, POLLIN | POLLRDHUP, 0};
                if (poll(&socketSide, 1, 0) == 1)
                    broken(socketSide.revents & POLLRDHUP ? "zorvnet hung up on its library"
                                                          : "a datagram on the socket once the rings are in use");
            }
            const LinkIo got = link.receive(buffer_.data(), buffer_.size(), &n, std::chrono::milliseconds(ms),
                                            onRings ? nullptr : &fds);
            if (link.droppedFromSocket() != 0 && !hostile_) broken("a datagram on the socket once the rings are in use");
            if (got == LinkIo::Again) return;
            if (got == LinkIo::Broken) {
                if (!hostile_) broken("zorvnet broke its reply ring");
                ended_ = true;
                return;
            }
            if (got == LinkIo::Ended) {
                if (!hostile_) broken("zorvnet hung up on its library");
                ended_ = true;
                return;
            }
            if (n > buffer_.size()) broken("a reply larger than any batch");
            reply(buffer_.data(), n, fds.data(), int(fds.size()));
        }
    }

    // Cancels every waiting read (also those whose PENDING arrives only now) and waits for
    // every COMPLETE still owed.
    void settle() {
        if (hostile_) {
            drain(20);  // whatever still comes; nothing is owed
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_LIMIT_MS);
        while (!owed_.empty() && std::chrono::steady_clock::now() < deadline) {
            std::vector<uint32_t> waiting;  // sending may take replies, which changes owed_
            for (auto& [tag, owed] : owed_) {
                if (owed.op != OP_READ || !owed.pending || owed.cancelled) continue;
                owed.cancelled = true;
                waiting.push_back(tag);
            }
            for (uint32_t tag : waiting) request(OP_CANCEL, 0, 0, {}, tag);
            drain(20);
        }
        if (!owed_.empty()) broken("request with tag " + std::to_string(owed_.begin()->first) + " never completed");
    }

    // A hostile library: writes into the region what the input says, then wakes zorvnet as a
    // write would. From here on zorvnet owes nothing.
    void scribble(FuzzedDataProvider& input) {
        if (!rings_ || region_ == nullptr || ended_) return;
        hostile_ = true;
        const size_t ringBytes = rings_->ringBytes();
        unsigned char* requests = region_ + region::CONTROL_BYTES;
        auto word = [&](size_t at) { return reinterpret_cast<uint64_t*>(region_ + at); };
        switch (input.ConsumeIntegralInRange(0, 2)) {
            case 0: {  // bytes anywhere in the request ring
                const size_t at = input.ConsumeIntegralInRange<size_t>(0, ringBytes - 1);
                std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 64));
                if (!bytes.empty()) std::memcpy(requests + at, bytes.data(), std::min(bytes.size(), ringBytes - at));
                note("scribble: " + std::to_string(bytes.size()) + " bytes at " + std::to_string(at));
                break;
            }
            case 1: {  // any of the eight control words, near its value or anything
                const size_t index = input.ConsumeIntegralInRange<size_t>(0, 7);
                if (index < 4) {
                    uint64_t* at = word(index * region::LINE);
                    const uint64_t now = __atomic_load_n(at, __ATOMIC_SEQ_CST);
                    const uint64_t value = input.ConsumeBool() ? input.ConsumeIntegral<uint64_t>()
                                                               : now + uint64_t(input.ConsumeIntegralInRange<int64_t>(-64, 64));
                    __atomic_store_n(at, value, __ATOMIC_SEQ_CST);
                    note("scribble: position " + std::to_string(index) + " = " + std::to_string(value));
                } else {
                    const uint32_t value = input.ConsumeIntegral<uint32_t>();
                    __atomic_store_n(reinterpret_cast<uint32_t*>(region_ + index * region::LINE), value, __ATOMIC_SEQ_CST);
                    note("scribble: flag " + std::to_string(index) + " = " + std::to_string(value));
                }
                break;
            }
            default: {  // a forged record at the request head, published by a head of any reach
                uint64_t* head = word(region::REQUEST_HEAD);
                const uint64_t at = __atomic_load_n(head, __ATOMIC_SEQ_CST);
                const uint32_t length = input.ConsumeBool() ? input.ConsumeIntegral<uint32_t>()
                                                            : input.ConsumeIntegralInRange<uint32_t>(0, 64);
                std::vector<uint8_t> record(RECORD_PREFIX);
                for (int i = 0; i < 4; ++i) record[size_t(i)] = uint8_t(length >> (8 * i));
                std::vector<uint8_t> body = input.ConsumeBytes<uint8_t>(std::min<size_t>(length, 64));
                record.insert(record.end(), body.begin(), body.end());
                for (size_t i = 0; i < record.size(); ++i) requests[(at + i) % ringBytes] = record[i];
                const uint64_t reach = input.ConsumeIntegralInRange<uint64_t>(0, 64) * 8;
                __atomic_store_n(head, at + reach, __ATOMIC_SEQ_CST);
                note("scribble: record of " + std::to_string(length) + " bytes, head + " + std::to_string(reach));
                break;
            }
        }
        rings_->written();
    }

    const std::vector<uint64_t>& tcpIds() const { return tcpIds_; }
    const std::vector<uint64_t>& udpIds() const { return udpIds_; }
    // The last connect request reported, for an answer.
    const std::vector<uint8_t>& lastConnectRequest() const { return lastConnectRequest_; }
    std::vector<uint32_t> waitingReads() const {
        std::vector<uint32_t> tags;
        for (const auto& [tag, owed] : owed_)
            if (owed.op == OP_READ) tags.push_back(tag);
        return tags;
    }

    // The exchange so far, printed with a failure.
    void note(const std::string& line) { trace_.push_back(line); }

private:
    [[noreturn]] void broken(const std::string& what) {
        for (const std::string& line : trace_) std::fprintf(stderr, "  %s\n", line.c_str());
        fail(what);
    }

    struct Owed {
        uint32_t op;
        uint32_t size;
        bool pending;
        bool cancelled;
        bool asksRings;   // an OPEN with bit 0 of its feature bits
        bool asksPosted;  // and with the posted-writes bit
    };

    // The answer to an OPEN that offers the rings: checked as a library would, then taken up.
    void takeOffer(const uint8_t* body, const int* fds, int passed, const Owed& owed) {
        if (!owed.asksRings) broken("the rings offered to an OPEN that did not ask for them");
        const uint32_t features = getU32(body);
        const uint32_t allowed = LINK_FEATURE_SHARED_RINGS | (owed.asksPosted ? LINK_FEATURE_POSTED_WRITES : 0);
        if ((features & LINK_FEATURE_SHARED_RINGS) == 0 || (features & ~allowed) != 0 || passed != LINK_FD_COUNT)
            broken("an offer of the rings out of shape");
        postedWrites_ = (features & LINK_FEATURE_POSTED_WRITES) != 0;
        const uint32_t ringBytes = getU32(body + 4);
        if (!validRingBytes(ringBytes)) broken("rings of a size no library takes");
        regionBytes_ = region::bytes(ringBytes);
        void* raw = mmap(nullptr, regionBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fds[LINK_FD_REGION], 0);
        region_ = raw == MAP_FAILED ? nullptr : static_cast<unsigned char*>(raw);
        rings_.reset(RingLink::attach(fds, ringBytes));
        if (!rings_ || region_ == nullptr) broken("an offer of the rings that cannot be used");
        note("on the rings");
    }

    void reply(const uint8_t* d, size_t n, const int* fds, int passed) {
        auto closePassed = [&] {
            for (int i = 0; i < passed; ++i) close(fds[i]);
        };
        if (hostile_) {
            closePassed();
            return;  // what it answers to forged requests is its own affair
        }
        if (n < LINK_HEADER_SIZE) broken("a reply shorter than its header");
        const uint32_t op = getU32(d), tag = getU32(d + 4), status = getU32(d + 8), size = getU32(d + 12);
        note("reply op " + std::to_string(op) + " tag " + std::to_string(tag) + " status " + std::to_string(status) +
             " size " + std::to_string(size) + " bytes " + std::to_string(n) + " descriptors " + std::to_string(passed));
        auto it = owed_.find(tag);
        if (it == owed_.end()) broken("a reply for tag " + std::to_string(tag) + ", which is owed nothing");
        Owed& owed = it->second;
        const size_t body = n - LINK_HEADER_SIZE;
        if (op == OP_COMPLETE && owed.op == OP_OPEN && status == 0 && body == LINK_OPEN_ANSWER_SIZE && !rings_) {
            takeOffer(d + LINK_HEADER_SIZE, fds, passed, owed);
            owed_.erase(it);
            return;
        }
        if (passed > 0) broken("descriptors with a datagram that offers nothing");
        if (op == OP_PENDING) {
            if (owed.op != OP_READ || owed.pending || n != LINK_HEADER_SIZE) broken("a PENDING out of place");
            owed.pending = true;
            return;
        }
        if (op != OP_COMPLETE) broken("a reply of op " + std::to_string(op));
        if (owed.op == OP_READ && status == 0) {
            if (body != size || size > owed.size) broken("a read completed with more than it asked for, or a size that is not its body");
            batch(d + LINK_HEADER_SIZE, body);
        } else if (owed.op == OP_IOCTL && status == 0) {
            if (body != size || size > owed.size) broken("an address query answered with more than its buffer");
        } else if (body != 0) {
            broken("a completion with a body it should not have");
        }
        owed_.erase(it);
    }

    void batch(const uint8_t* d, size_t n) {
        size_t at = 0;
        while (at < n) {
            if (n - at < 16) broken("a batch that ends inside a header");
            const uint32_t code = getU32(d + at), length = getU32(d + at + 12);
            const uint64_t id = getU64(d + at + 4);
            if (length > n - at - 16) broken("a batch whose last message runs past its end");
            if (code == 0 || code == 19) tcpIds_.push_back(id);
            if (code == 8 || code == 10 || code == 11 || code == 20) udpIds_.push_back(id);
            if (code == 19 || code == 20) lastConnectRequest_.assign(d + at, d + at + 16 + length);
            at += 16 + length;
        }
    }

    LinkPort port() { return LinkPort(fd_, rings_.get()); }

    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    std::unique_ptr<RingLink> rings_;
    unsigned char* region_ = nullptr;  // the region as the input writes it: a mapping of its own
    size_t regionBytes_ = 0;
    bool hostile_ = false;             // the input wrote into the region
    bool ended_ = false;               // zorvnet ended the connection after that
    std::map<uint32_t, Owed> owed_;
    bool postedWrites_ = false;  // the driver took posted writes at OPEN
    uint32_t nextTag_ = 1;
    std::vector<uint64_t> tcpIds_, udpIds_;
    std::vector<uint8_t> lastConnectRequest_;
    std::vector<std::string> trace_;
};

std::unique_ptr<EchoServer> tcpEcho, udpEcho;
std::string devicePath;

enum Step : uint8_t {
    Read,
    Write,
    Query,
    Cancel,
    OpenAgain,
    Garbage,
    ClientConnect,
    ClientData,
    ClientClose,
    Datagram,
    Drain,
    AnswerConnect,
    Scribble,
    StepCount
};

uint64_t pickId(FuzzedDataProvider& input, const std::vector<uint64_t>& seen) {
    if (!seen.empty() && input.ConsumeBool()) return seen[input.ConsumeIntegralInRange<size_t>(0, seen.size() - 1)];
    return input.ConsumeIntegralInRange<uint64_t>(0, 40);
}

std::vector<uint8_t> message(uint32_t code, uint64_t id, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m;
    putU32(m, code);
    putU64(m, id);
    putU32(m, uint32_t(payload.size()));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static zorvtest::TempHostRoot root;
    if (!root.ok()) fail("no host root");
    const std::string devices = root.path() + "/devices";
    if (mkdir(devices.c_str(), 0700) != 0 && errno != EEXIST) fail("no devices folder");
    devicePath = devices + "/CtrlZnet";
    tcpEcho = std::make_unique<EchoServer>(false);
    udpEcho = std::make_unique<EchoServer>(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    zorvnet::Config config;
    config.deviceName = "CtrlZnet";
    config.busyPollUs = 0;
    config.maxConnections = 16;
    zorvnet::ForwardPair tcpPair, udpPair;
    tcpPair.listen = loopback(0);
    tcpPair.upstream = loopback(tcpEcho->port());
    udpPair.udp = true;
    udpPair.listen = loopback(0);
    udpPair.upstream = loopback(udpEcho->port());
    config.pairs = {tcpPair, udpPair};

    zorvnet::Driver driver(config, devicePath);
    std::string error;
    if (!driver.start(error)) fail("zorvnet does not start: " + error);
    std::thread loop([&driver] { driver.run(); });
    const zorvnet::Address tcpListen = driver.listenAddresses()[0];
    const zorvnet::Address udpListen = driver.listenAddresses()[1];

    std::vector<int> clients;
    int udpClient = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    {
        Link link(devicePath);
        // The usual open first, as an older library sends it or asking for the rings; or none.
        switch (input.ConsumeIntegralInRange(0, 2)) {
            case 1: link.request(OP_OPEN, 0xC0000000u, 0, {}, 0); break;
            case 2: link.request(OP_OPEN, 0xC0000000u, 0, {LINK_FEATURE_SHARED_RINGS, 0, 0, 0}, 0); break;
            default: break;
        }
        for (int steps = 0; steps < 64 && input.remaining_bytes() > 0; ++steps) {
            switch (static_cast<Step>(input.ConsumeIntegral<uint8_t>() % StepCount)) {
                case Read: {
                    static const uint32_t sizes[] = {163840, 16, 15, 0, 100, 65536};
                    uint32_t bytes = sizes[input.ConsumeIntegralInRange<size_t>(0, 5)];
                    link.request(OP_READ, 0, bytes, {}, link.newTag());
                    break;
                }
                case Write: {
                    const uint32_t code = input.ConsumeIntegralInRange<uint32_t>(0, 25);
                    const bool udp = (code >= 8 && code <= 15) || code == 20 || code == 22;
                    const uint64_t id = pickId(input, udp ? link.udpIds() : link.tcpIds());
                    std::vector<uint8_t> payload = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 300));
                    if ((code == 16 || code == 17) && input.ConsumeBool()) payload.resize(83);
                    std::vector<uint8_t> m = message(code, id, payload);
                    // Now and then a header whose length does not match the body.
                    if (input.ConsumeIntegralInRange(0, 7) == 0) m[12] ^= uint8_t(1 + input.ConsumeIntegral<uint8_t>() % 255);
                    link.request(OP_WRITE, 0, uint32_t(m.size()), m, link.newTag());
                    break;
                }
                case Query: {
                    if (input.ConsumeIntegralInRange(0, 3) == 0) {  // the owner query
                        const bool udp = input.ConsumeBool();
                        std::vector<uint8_t> in = message(udp ? 17 : 6, pickId(input, udp ? link.udpIds() : link.tcpIds()), {});
                        if (input.ConsumeBool()) in.resize(input.ConsumeIntegralInRange<size_t>(0, in.size()));
                        static const uint32_t ownerOutSizes[] = {4184, 0, 16, 4183, 8192};
                        link.request(OP_IOCTL, QUERY_OWNER, ownerOutSizes[input.ConsumeIntegralInRange<size_t>(0, 4)], in,
                                     link.newTag());
                        break;
                    }
                    std::vector<uint8_t> in = message(0, pickId(input, link.tcpIds()), std::vector<uint8_t>(28));
                    if (input.ConsumeBool()) in.resize(input.ConsumeIntegralInRange<size_t>(0, in.size()));
                    static const uint32_t outSizes[] = {44, 0, 16, 43, 200};
                    const uint32_t code = input.ConsumeIntegralInRange(0, 5) == 0 ? input.ConsumeIntegral<uint32_t>() : QUERY_TCP_ADDRESS;
                    link.request(OP_IOCTL, code, outSizes[input.ConsumeIntegralInRange<size_t>(0, 4)], in, link.newTag());
                    break;
                }
                case Cancel: {
                    std::vector<uint32_t> reads = link.waitingReads();
                    uint32_t tag = !reads.empty() && input.ConsumeBool()
                                       ? reads[input.ConsumeIntegralInRange<size_t>(0, reads.size() - 1)]
                                       : input.ConsumeIntegral<uint32_t>() | 0x80000000u;  // one never issued
                    link.request(OP_CANCEL, 0, 0, {}, tag);
                    break;
                }
                case OpenAgain: {
                    const uint32_t access = input.ConsumeIntegral<uint32_t>(), share = input.ConsumeIntegral<uint32_t>();
                    // Feature bits of any length, the rings' bit among them or not.
                    std::vector<uint8_t> body = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 8));
                    link.request(OP_OPEN, access, share, body, link.newTag());
                    break;
                }
                case Garbage:
                    // Shorter than a header (an empty datagram included): nothing to answer.
                    {
                        std::vector<uint8_t> garbage = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 15));
                        link.note("garbage of " + std::to_string(garbage.size()) + " bytes");
                        link.sendDatagram(garbage);
                    }
                    break;
                case ClientConnect: {
                    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                    if (c >= 0 && connect(c, tcpListen.get(), tcpListen.length) != 0 && errno != EINPROGRESS) {
                        close(c);
                        c = -1;
                    }
                    if (c >= 0) clients.push_back(c);
                    break;
                }
                case ClientData:
                    if (!clients.empty()) {
                        std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 20000));
                        send(clients[input.ConsumeIntegralInRange<size_t>(0, clients.size() - 1)], bytes.data(),
                             bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    }
                    break;
                case ClientClose:
                    if (!clients.empty()) {
                        const size_t i = input.ConsumeIntegralInRange<size_t>(0, clients.size() - 1);
                        if (input.ConsumeBool()) {
                            shutdown(clients[i], SHUT_WR);
                        } else {
                            close(clients[i]);
                            clients.erase(clients.begin() + long(i));
                        }
                    }
                    break;
                case Datagram: {
                    std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 2000));
                    sendto(udpClient, bytes.data(), bytes.size(), MSG_DONTWAIT, udpListen.get(), udpListen.length);
                    break;
                }
                case Drain:
                    link.drain(input.ConsumeIntegralInRange(0, 20));
                    break;
                case AnswerConnect: {
                    std::vector<uint8_t> answer = link.lastConnectRequest();
                    if (answer.size() > 16 && input.ConsumeBool()) answer[16] ^= input.ConsumeIntegral<uint8_t>();
                    if (!answer.empty()) link.request(OP_WRITE, 0, uint32_t(answer.size()), answer, link.newTag());
                    break;
                }
                case Scribble:
                    link.scribble(input);
                    break;
                case StepCount:
                    break;
            }
        }
        link.drain(1);
        link.settle();
    }
    for (int c : clients) close(c);
    close(udpClient);
    driver.stop();
    loop.join();
    return 0;
}
