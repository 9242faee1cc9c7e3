// The data path through the device link, on either transport (the socket, or the shared rings
// the driver takes at OPEN, with or without posted writes): the library (through its public
// API) with a handler that posts back every byte it gets, and a minimal driver on the benchmark
// thread that answers every request at once (a posted write gets no answer); the host stand-in's device I/O alone (WriteFile and ReadFile on a device handle); and
// the raw round trip of the same sizes between two threads, on a SOCK_SEQPACKET pair and
// through the rings.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "host_root.h"
#include "mini_driver.h"
#include "null_handler.h"
#include "link/ring.h"
#include "link/transport.h"
#include "platform/linux/win32.h"
#include "zorvapi.h"
#include "zorvapi_c.h"

namespace {

using namespace zorvbench;

const char* hostRoot = nullptr;

class EchoHandler : public zorvtest::NullHandler {
public:
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        zorvapi::zorv_tcpPostReceive(id, buf, len);
    }
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        if (zorvapi::zorv_tcpPostSend(id, buf, len) != ZORV_STATUS_OK) failedPosts.fetch_add(1);
    }

    std::atomic<int> failedPosts{0};
};

// ------------------------------------------------------------------ waiting for a datagram

// Whether a datagram waits: on the rings two loads, on the socket a poll that does not wait.
bool readable(RingLink* rings, int socket) {
    if (rings != nullptr) return rings->in().hasData();
    pollfd entry{socket, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

// Takes the next datagram on `socket` or `rings` (the socket beside them, -1 for none) into
// `buffer`, its length into *length. With `spin` it polls until one waits, as a side that spins
// while traffic is recent does, and now and then looks whether the other side is gone;
// otherwise it sleeps as the link does. `stop`, looked at every 10 ms, ends the wait. False at
// the end of the connection, or when stopped.
bool takeNext(RingLink* rings, int socket, bool spin, unsigned char* buffer, size_t capacity, size_t* length,
              const std::atomic<bool>* stop = nullptr) {
    const LinkWait wait = spin ? LINK_NOW : stop != nullptr ? LinkWait{10} : LINK_FOREVER;
    for (unsigned turn = 1;; ++turn) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
        if (spin && !readable(rings, socket)) {
            if (socket >= 0 && turn % 4096 == 0 && peerHungUp(socket) && !readable(rings, socket)) return false;
            continue;
        }
        const LinkIo got = LinkPort(socket, rings).receive(buffer, capacity, length, wait);
        if (got == LinkIo::Done) return true;
        if (got != LinkIo::Again) return false;
    }
}

// ------------------------------------------------------------------ the driver's end

// One connection's driver end, as lean as each transport allows, for one thread: on the socket
// a blocking recv per datagram (or a poll loop when it polls); on the rings the sleeping
// protocol (or spinning on the ring when it polls). Nothing here adds a lock or a hand-off, so
// the two transports compare on what they cost themselves.
class DriverEnd {
public:
    explicit DriverEnd(int fd) : fd_(fd) {}
    ~DriverEnd() {
        rings_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    DriverEnd(const DriverEnd&) = delete;
    DriverEnd& operator=(const DriverEnd&) = delete;

    // Answers the OPEN just received, taking the rings when `rings` and the library asked for
    // them, and posted writes with them when `posted` and it asked for those too; on the socket
    // otherwise.
    bool answerOpen(bool rings, bool posted = false) {
        if (received_.frame.op != OP_OPEN) return false;
        const unsigned char* asked = received_.body.data();
        const size_t askedBytes = received_.body.size();
        if (rings && openAsksForRings(asked, askedBytes)) rings_.reset(RingLink::create());
        if (!rings_) return complete(0, 0, 0);
        posted_ = posted && openAsksForPostedWrites(asked, askedBytes);
        int error = 0;
        return sendRingOffer(fd_, 0, rings_->ringBytes(), rings_->fds(), LINK_FD_COUNT, &error,
                             posted_ ? LINK_FEATURE_SHARED_RINGS | LINK_FEATURE_POSTED_WRITES : LINK_FEATURE_SHARED_RINGS);
    }
    bool usesRings() const { return rings_ != nullptr; }
    bool takesPostedWrites() const { return posted_; }
    // Whether the datagram received last is a posted write, which gets no answer.
    bool receivedPosted() const {
        return posted_ && received_.frame.op == OP_WRITE && isPostedWrite(received_.body.data(), received_.body.size());
    }
    // Answers a WRITE just received, unless it is posted.
    bool answerWrite() { return receivedPosted() || complete(received_.frame.tag, 0, received_.frame.size); }

    // The next datagram of at least a header; false at the end of the connection.
    bool next() {
        for (;;) {
            size_t length = 0;
            if (!takeNext(rings_.get(), fd_, polls_, scratch_.data(), scratch_.size(), &length)) return false;
            if (length < LINK_HEADER_SIZE || length > scratch_.size()) continue;  // malformed: dropped
            received_.frame = decodeLinkHeader(scratch_.data());
            received_.body.assign(scratch_.begin() + LINK_HEADER_SIZE, scratch_.begin() + long(length));
            return true;
        }
    }
    const Received& received() const { return received_; }

    bool send(const Frame& frame, const void* body = nullptr, size_t length = 0) {
        return LinkPort(fd_, rings_.get()).send(frame, body, length, LINK_FOREVER) == LinkIo::Done;
    }
    bool complete(uint32_t tag, uint32_t status, uint32_t size, const void* body = nullptr, size_t length = 0) {
        return send(Frame{OP_COMPLETE, tag, status, size}, body, length);
    }

    // The driver polls without sleeping, as a driver that spins while traffic is recent does.
    void setPolling(bool on) { polls_ = on; }

private:
    int fd_;
    std::unique_ptr<RingLink> rings_;
    bool posted_ = false;
    bool polls_ = false;
    Received received_;
    std::vector<unsigned char> scratch_ = std::vector<unsigned char>(MAX_DATAGRAM);
};

// Accepts the library's connection on `listening` and answers its OPEN; null when none came.
std::unique_ptr<DriverEnd> acceptOpen(int listening, bool rings, bool posted = false) {
    int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    sizeBuffers(fd);
    std::unique_ptr<DriverEnd> end(new DriverEnd(fd));
    if (!end->next() || !end->answerOpen(rings, posted)) return nullptr;
    return end;
}

constexpr uint64_t CONNECTION_ID = 7;
constexpr uint32_t ERROR_INVALID_FUNCTION_CODE = 1;
constexpr uint32_t ERROR_OPERATION_ABORTED_CODE = 995;

// The driver side of one library session on the calling thread.
class LinkDriver {
public:
    // init opens the library on "BenchLink" (zorv_init, or zorvapi_init of the C interface);
    // the driver takes the rings when `rings` and the library offers them, and posted writes
    // with them when `posted` and the library asks.
    bool open(const std::function<int()>& init, bool rings, bool posted = false) {
        listen_ = listenDevice(hostRoot, "BenchLink");
        if (listen_ < 0) return false;
        std::atomic<int> status{-1};
        std::thread opener([&] { status = init(); });
        end_ = acceptOpen(listen_, rings, posted);
        opener.join();
        if (!end_ || status != ZORV_STATUS_OK) return false;
        end_->setPolling(busyPolling_);
        // The first read carries the connection; its address query is refused.
        std::vector<unsigned char> connected;
        std::vector<unsigned char> record = tcpConnectionRecord();
        appendEvent(&connected, EVENT_TCP_CONNECTED, CONNECTION_ID, record.data(), TCP_CONNECTION_BYTES);
        if (!awaitRead()) return false;
        if (!end_->complete(readTag_, 0, uint32_t(connected.size()), connected.data(), connected.size()))
            return false;
        haveRead_ = false;
        return awaitRead();
    }
    bool usesRings() const { return end_ && end_->usesRings(); }
    bool takesPostedWrites() const { return end_ && end_->takesPostedWrites(); }

    // Answers the waiting read with `batch`, then every request until `writes` writes are in
    // and the next read waits. Returns the payload bytes the writes carried back.
    uint64_t exchange(const std::vector<unsigned char>& batch, int writes) {
        if (!end_->complete(readTag_, 0, uint32_t(batch.size()), batch.data(), batch.size())) return 0;
        haveRead_ = false;
        uint64_t echoed = 0;
        int seen = 0;
        while (seen < writes || !haveRead_) {
            if (!end_->next()) return 0;
            const Received& got = end_->received();
            const Frame& f = got.frame;
            if (f.op == OP_WRITE) {
                uint32_t length = 0;
                if (got.body.size() >= 16) std::memcpy(&length, got.body.data() + 12, 4);
                if (got.body.size() == 16u + length) echoed += length;
                ++seen;
                end_->answerWrite();
            } else if (!answerOther()) {
                return 0;
            }
        }
        return echoed;
    }

    void close() {
        std::thread closer([] { zorvapi::zorv_free(); });
        if (end_) {
            end_->setPolling(false);  // sleeps until the hang-up
            while (end_->next()) {
                const Frame& f = end_->received().frame;
                if (f.op == OP_WRITE) end_->answerWrite();
                else answerOther();
            }
        }
        closer.join();
        end_.reset();
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
    }

    void setBusyPolling(bool on) { busyPolling_ = on; }

private:
    bool awaitRead() {
        while (!haveRead_) {
            if (!end_->next() || !answerOther()) return false;
        }
        return true;
    }

    // Reads wait for the next batch; queries and unknown requests are refused; cancels end
    // the read they name.
    bool answerOther() {
        const Frame& f = end_->received().frame;
        switch (f.op) {
            case OP_READ:
                // Held until the next batch, as a driver holds a read while nothing waits.
                readTag_ = f.tag;
                haveRead_ = true;
                return end_->send(Frame{OP_PENDING, f.tag, 0, 0});
            case OP_CANCEL:
                if (haveRead_ && f.tag == readTag_) {
                    haveRead_ = false;
                    return end_->complete(f.tag, ERROR_OPERATION_ABORTED_CODE, 0);
                }
                return true;
            default:
                return end_->complete(f.tag, ERROR_INVALID_FUNCTION_CODE, 0);
        }
    }

    int listen_ = -1;
    std::unique_ptr<DriverEnd> end_;
    bool busyPolling_ = false;
    uint32_t readTag_ = 0;
    bool haveRead_ = false;
};

// As many data events of `size` bytes as fit one read.
std::vector<unsigned char> dataBatch(uint32_t size, int* events) {
    std::vector<unsigned char> payload(size, 'd');
    std::vector<unsigned char> batch;
    *events = 0;
    while (batch.size() + 16 + size <= 163840) {
        appendEvent(&batch, EVENT_TCP_SEND, CONNECTION_ID, payload.data(), size);
        ++*events;
    }
    return batch;
}

// Opens the library through `open`, echoes `batch` (of `events` data events of `size` bytes)
// through it for every iteration and checks that every byte came back and no post failed.
// With `posted` the driver takes posted writes with the rings, and the run is skipped when the
// library did not ask for them.
template <class Open, class FailedPosts>
void runEcho(benchmark::State& state, const std::vector<unsigned char>& batch, int events, uint32_t size,
             bool busyPolling, bool rings, Open open, FailedPosts failedPosts, bool posted = false) {
    LinkDriver driver;
    driver.setBusyPolling(busyPolling);
    if (!driver.open(open, rings, posted)) {
        driver.close();
        state.SkipWithError("the library did not open the benchmark device");
        return;
    }
    if (driver.usesRings() != rings) {
        driver.close();
        state.SkipWithError("the library did not offer the shared rings (ZORV_LINK_SHARED_RINGS=0?)");
        return;
    }
    if (driver.takesPostedWrites() != posted) {
        driver.close();
        state.SkipWithError("the library did not ask for posted writes (ZORV_LINK_POSTED_WRITES=0?)");
        return;
    }
    // Each iteration's time as well, for the median of one request and its response.
    std::vector<double> micros;
    uint64_t echoed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        echoed += driver.exchange(batch, events);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    driver.close();
    const uint64_t expected = uint64_t(state.iterations()) * uint64_t(events) * size;
    if (echoed != expected || failedPosts() != 0) state.SkipWithError("bytes were lost on the way back");
    state.SetBytesProcessed(int64_t(echoed));
    state.counters["events_per_read"] = events;
    if (!micros.empty()) {
        std::nth_element(micros.begin(), micros.begin() + long(micros.size() / 2), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
    }
}

// range(0): event size; range(1): 1 when the driver busy-polls; range(2): 1 when the driver
// takes the shared rings. The library's own spinning is set by ZORV_LINK_SPIN_US (scripts
// compare runs with it 0 and unset).
void BM_LinkEcho(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    int events = 0;
    std::vector<unsigned char> batch = dataBatch(size, &events);
    EchoHandler handler;
    runEcho(state, batch, events, size, state.range(1) != 0, state.range(2) != 0,
            [&] { return zorvapi::zorv_init("BenchLink", &handler); }, [&] { return handler.failedPosts.load(); });
}

// The echo on the rings with a driver that takes posted writes, to set beside BM_LinkEcho's
// rings rows in the same run: the data writes go out without waiting for an answer.
void BM_LinkEchoPosted(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    int events = 0;
    std::vector<unsigned char> batch = dataBatch(size, &events);
    EchoHandler handler;
    runEcho(state, batch, events, size, state.range(1) != 0, true,
            [&] { return zorvapi::zorv_init("BenchLink", &handler); }, [&] { return handler.failedPosts.load(); },
            true);
}

// One request and its response: a read completed with one 64-byte data event, which the
// handler posts back, until the write is in and the next read waits (p50_us, the median of
// the iterations). range(0): the driver takes the rings; range(1): posted writes with them.
void BM_LinkRequestResponse(benchmark::State& state) {
    const bool rings = state.range(0) != 0, posted = state.range(1) != 0;
    std::vector<unsigned char> payload(64, 'q'), batch;
    appendEvent(&batch, EVENT_TCP_SEND, CONNECTION_ID, payload.data(), uint32_t(payload.size()));
    EchoHandler handler;
    runEcho(state, batch, 1, uint32_t(payload.size()), false, rings,
            [&] { return zorvapi::zorv_init("BenchLink", &handler); }, [&] { return handler.failedPosts.load(); },
            posted);
}

// An open library with nothing to do: the CPU it uses (all threads of the process, the idle
// driver's included) over one second, in percent of one core. Spinning must not show here.
void BM_IdleLibraryCpu(benchmark::State& state) {
    EchoHandler handler;
    LinkDriver driver;
    const bool rings = state.range(0) != 0;
    if (!driver.open([&] { return zorvapi::zorv_init("BenchLink", &handler); }, rings)) {
        driver.close();
        state.SkipWithError("the library did not open the benchmark device");
        return;
    }
    if (driver.usesRings() != rings) {
        driver.close();
        state.SkipWithError("the library did not offer the shared rings (ZORV_LINK_SHARED_RINGS=0?)");
        return;
    }
    double percent = 0;
    for (auto _ : state) {
        timespec before, after;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
        percent = (double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9) * 100.0;
    }
    driver.close();
    state.counters["cpu_percent"] = percent;
}

// The same echo written against the C interface: what the C adapter costs on top of the C++
// handler (bench/callers.py runs the two interleaved).
std::atomic<int> failedCPosts{0};

void echoSendC(void*, unsigned long long id, const char* buf, int len) {
    if (zorvapi_tcpPostSend(id, buf, len) != ZORVAPI_STATUS_OK) failedCPosts.fetch_add(1);
}

void BM_LinkEchoC(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    int events = 0;
    std::vector<unsigned char> batch = dataBatch(size, &events);
    zorvapi_handler handler{};
    handler.onTcpSend = echoSendC;  // onTcpReceive left null: the library passes it on itself
    failedCPosts = 0;
    runEcho(state, batch, events, size, false, false, [&] { return zorvapi_init("BenchLink", &handler); },
            [] { return failedCPosts.load(); });
}

// Two threads, one SOCK_SEQPACKET pair sized as the device link is: a datagram of header plus
// message out, the same back.
// The raw SOCK_SEQPACKET round trip between two threads; with `poll` both sides poll their
// socket (recv without waiting) instead of sleeping in it.
void BM_RawRoundTrip(benchmark::State& state) {
    const size_t datagram = static_cast<size_t>(state.range(0)) + 16 + 16;
    const bool poll = state.range(1) != 0;
    const int flags = poll ? MSG_DONTWAIT : 0;
    auto take = [flags](int fd, unsigned char* into, size_t room) {
        for (;;) {
            ssize_t n = recv(fd, into, room, flags);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        }
    };
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    sizeBuffers(pair[0]);
    sizeBuffers(pair[1]);
    std::thread echo([fd = pair[1], take] {
        std::vector<unsigned char> buffer(MAX_DATAGRAM);
        for (;;) {
            ssize_t n = take(fd, buffer.data(), buffer.size());
            if (n <= 0 || send(fd, buffer.data(), size_t(n), MSG_NOSIGNAL) != n) return;
        }
    });
    std::vector<unsigned char> out(datagram, 'r');
    std::vector<unsigned char> in(MAX_DATAGRAM);
    uint64_t moved = 0;
    for (auto _ : state) {
        if (send(pair[0], out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()) ||
            take(pair[0], in.data(), in.size()) != ssize_t(out.size())) {
            state.SkipWithError("round trip failed");
            break;
        }
        moved += uint64_t(state.range(0));
    }
    shutdown(pair[0], SHUT_RDWR);
    echo.join();
    close(pair[0]);
    close(pair[1]);
    state.SetBytesProcessed(int64_t(moved));
}

// The same round trip through the shared rings of one region: made by the echoing side as a
// driver makes it, attached by the other from duplicates of its descriptors as the library
// does. Each side sleeps on its eventfd as the protocol says, or with `poll` spins on its ring.
void BM_RawRingRoundTrip(benchmark::State& state) {
    const size_t datagram = static_cast<size_t>(state.range(0)) + 16 + 16;
    const bool spin = state.range(1) != 0;
    std::unique_ptr<RingLink> driver(RingLink::create());
    if (!driver) {
        state.SkipWithError("no room for the rings");
        return;
    }
    int fds[LINK_FD_COUNT];
    for (int i = 0; i < LINK_FD_COUNT; ++i) fds[i] = fcntl(driver->fds()[i], F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<RingLink> library(RingLink::attach(fds, driver->ringBytes()));
    if (!library) {
        state.SkipWithError("the rings could not be attached");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<unsigned char> buffer(MAX_DATAGRAM);
        size_t length = 0;
        while (takeNext(driver.get(), -1, spin, buffer.data(), buffer.size(), &length, &stop) &&
               LinkPort(-1, driver.get()).sendRaw(buffer.data(), length, nullptr, 0, LINK_FOREVER) == LinkIo::Done) {
        }
    });
    std::vector<unsigned char> out(datagram, 'r');
    std::vector<unsigned char> in(MAX_DATAGRAM);
    uint64_t moved = 0;
    for (auto _ : state) {
        size_t length = 0;
        if (LinkPort(-1, library.get()).sendRaw(out.data(), out.size(), nullptr, 0, LINK_FOREVER) != LinkIo::Done ||
            !takeNext(library.get(), -1, spin, in.data(), in.size(), &length) || length != out.size()) {
            state.SkipWithError("round trip failed");
            break;
        }
        moved += uint64_t(state.range(0));
    }
    stop.store(true);
    echo.join();
    state.SetBytesProcessed(int64_t(moved));
}

// The host stand-in's device I/O alone, as the library uses it but without the library: a
// synchronous WriteFile of `size` bytes and a ReadFile of them back on a device handle, against
// a driver on a thread of its own that keeps what each write brought and returns it to the next
// read. Two round trips per iteration (items are round trips). range(1): the driver polls;
// range(2): it takes the shared rings.
void BM_DeviceEcho(benchmark::State& state) {
    const DWORD size = static_cast<DWORD>(state.range(0));
    const bool polls = state.range(1) != 0, rings = state.range(2) != 0;
    const int listening = listenDevice(hostRoot, "BenchDevice");
    if (listening < 0) {
        state.SkipWithError("cannot listen as the benchmark device");
        return;
    }
    // What the driver agreed at OPEN: 1 rings, 0 socket, -1 no connection. The stand-in's
    // CreateFileA returns as soon as the answer is sent, which may be before the driver thread
    // has come back from sending it: the agreement is waited for, not read as it stands.
    std::promise<int> agreed;
    std::thread driver([&] {
        std::unique_ptr<DriverEnd> end = acceptOpen(listening, rings);
        agreed.set_value(end ? (end->usesRings() ? 1 : 0) : -1);
        if (!end) return;
        end->setPolling(polls);
        std::vector<unsigned char> kept;
        while (end->next()) {
            const Received& got = end->received();
            const Frame& f = got.frame;
            if (f.op == OP_WRITE) {
                kept = got.body;
                end->complete(f.tag, 0, uint32_t(kept.size()));
            } else if (f.op == OP_READ) {
                const size_t n = std::min<size_t>(f.size, kept.size());
                end->complete(f.tag, 0, uint32_t(n), kept.data(), n);
            } else if (f.op != OP_CANCEL) {
                end->complete(f.tag, ERROR_INVALID_FUNCTION_CODE, 0);
            }
        }
    });
    HANDLE device = CreateFileA("\\\\.\\CtrlBenchDevice", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        shutdown(listening, SHUT_RDWR);  // ends a driver still waiting to accept
        driver.join();
        ::close(listening);
        state.SkipWithError("the stand-in did not open the benchmark device");
        return;
    }
    std::vector<unsigned char> out(size), in(size);
    for (DWORD i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + 1);
    uint64_t moved = 0;
    if (agreed.get_future().get() != (rings ? 1 : 0)) {
        state.SkipWithError("the stand-in did not offer the shared rings (ZORV_LINK_SHARED_RINGS=0?)");
    } else {
        for (auto _ : state) {
            DWORD wrote = 0, read = 0;
            if (!WriteFile(device, out.data(), size, &wrote, nullptr) || wrote != size ||
                !ReadFile(device, in.data(), size, &read, nullptr) || read != size ||
                std::memcmp(in.data(), out.data(), size) != 0) {
                state.SkipWithError("round trip failed");
                break;
            }
            moved += size;
        }
    }
    CloseHandle(device);  // the driver sees the hang-up
    driver.join();
    ::close(listening);
    state.SetBytesProcessed(int64_t(moved));
    state.SetItemsProcessed(int64_t(2 * moved / (size != 0 ? size : 1)));
}

// What a shared-memory transport for the link could reach: the same round trip through two
// byte rings in one shared mapping (a memfd, as two processes would share it), each side
// polling the other's index. Each message is a length and the datagram, copied in and out as
// a driver and the library would; no wake-ups, so it compares with the polling raw trip.
class ShmRing {
public:
    static constexpr size_t CAPACITY = size_t(1) << 22;

    void put(const unsigned char* data, uint32_t length) {
        const size_t need = sizeof length + length;
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        while (tail + need - head_.load(std::memory_order_acquire) > CAPACITY) {
        }
        copyIn(tail, &length, sizeof length);
        copyIn(tail + sizeof length, data, length);
        tail_.store(tail + need, std::memory_order_release);
    }
    // False when the ring was empty until `stop` was set.
    bool take(std::vector<unsigned char>& into, uint32_t& length, const std::atomic<bool>& stop) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        while (tail_.load(std::memory_order_acquire) == head)
            if (stop.load(std::memory_order_relaxed)) return false;
        copyOut(head, &length, sizeof length);
        if (length > into.size()) return false;
        copyOut(head + sizeof length, into.data(), length);
        head_.store(head + sizeof length + length, std::memory_order_release);
        return true;
    }

private:
    void copyIn(uint64_t at, const void* from, size_t n) {
        const size_t offset = at % CAPACITY, first = std::min(n, CAPACITY - offset);
        std::memcpy(data_ + offset, from, first);
        std::memcpy(data_, static_cast<const unsigned char*>(from) + first, n - first);
    }
    void copyOut(uint64_t at, void* to, size_t n) const {
        const size_t offset = at % CAPACITY, first = std::min(n, CAPACITY - offset);
        std::memcpy(to, data_ + offset, first);
        std::memcpy(static_cast<unsigned char*>(to) + first, data_, n - first);
    }

    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) unsigned char data_[CAPACITY];
};

void BM_ShmRingRoundTrip(benchmark::State& state) {
    const uint32_t datagram = static_cast<uint32_t>(state.range(0)) + 16 + 16;
    const size_t bytes = 2 * sizeof(ShmRing);
    int fd = memfd_create("zorv-bench-ring", MFD_CLOEXEC);
    void* map = fd >= 0 && ftruncate(fd, off_t(bytes)) == 0
                    ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    if (map == MAP_FAILED) {
        if (fd >= 0) close(fd);
        state.SkipWithError("memfd");
        return;
    }
    auto* requests = new (map) ShmRing;
    auto* replies = new (static_cast<unsigned char*>(map) + sizeof(ShmRing)) ShmRing;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<unsigned char> buffer(MAX_DATAGRAM);
        uint32_t length = 0;
        while (requests->take(buffer, length, stop)) replies->put(buffer.data(), length);
    });
    std::vector<unsigned char> out(datagram, 'r');
    std::vector<unsigned char> in(MAX_DATAGRAM);
    uint64_t moved = 0;
    for (auto _ : state) {
        uint32_t length = 0;
        requests->put(out.data(), datagram);
        if (!replies->take(in, length, stop) || length != datagram) {
            state.SkipWithError("round trip failed");
            break;
        }
        moved += uint64_t(state.range(0));
    }
    stop.store(true);
    echo.join();
    requests->~ShmRing();
    replies->~ShmRing();
    munmap(map, bytes);
    close(fd);
    state.SetBytesProcessed(int64_t(moved));
}

}  // namespace

// Rows that differ only in `rings` compare the two transports in one run.
BENCHMARK(BM_LinkEcho)
    ->ArgNames({"size", "driver_polls", "rings"})
    ->ArgsProduct({{1024, 8192}, {0, 1}, {0, 1}})
    ->UseRealTime();
BENCHMARK(BM_LinkEchoPosted)->ArgNames({"size", "driver_polls"})->ArgsProduct({{1024, 8192}, {0, 1}})->UseRealTime();
BENCHMARK(BM_LinkRequestResponse)->ArgNames({"rings", "posted"})->Args({0, 0})->Args({1, 0})->Args({1, 1})->UseRealTime();
BENCHMARK(BM_DeviceEcho)
    ->ArgNames({"size", "driver_polls", "rings"})
    ->ArgsProduct({{1024, 8192}, {0, 1}, {0, 1}})
    ->UseRealTime();
BENCHMARK(BM_IdleLibraryCpu)->ArgName("rings")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRoundTrip)->ArgNames({"size", "polls"})->ArgsProduct({{1024, 8192}, {0, 1}})->UseRealTime();
BENCHMARK(BM_RawRingRoundTrip)->ArgNames({"size", "polls"})->ArgsProduct({{1024, 8192}, {0, 1}})->UseRealTime();
BENCHMARK(BM_ShmRingRoundTrip)->ArgName("size")->Arg(1024)->Arg(8192)->UseRealTime();
BENCHMARK(BM_LinkEchoC)->ArgName("size")->Arg(1024)->Arg(8192)->UseRealTime();

int main(int argc, char** argv) {
    // The host root exists before any library thread runs and outlives every session.
    zorvtest::TempHostRoot root;
    if (!root.ok()) return 1;
    hostRoot = root.path().c_str();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
