// The data path through the device link: the library (through its public API) with a handler
// that posts back every byte it gets, and a minimal driver on the benchmark thread that answers
// every request at once; against the raw SOCK_SEQPACKET round trip of the same sizes between
// two threads.
#include <benchmark/benchmark.h>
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
#include <new>
#include <thread>
#include <vector>

#include "host_root.h"
#include "mini_driver.h"
#include "null_handler.h"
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

constexpr uint64_t CONNECTION_ID = 7;
constexpr uint32_t ERROR_INVALID_FUNCTION_CODE = 1;
constexpr uint32_t ERROR_OPERATION_ABORTED_CODE = 995;

// The driver side of one library session on the calling thread.
class LinkDriver {
public:
    // init opens the library on "BenchLink" (zorv_init, or zorvapi_init of the C interface).
    bool open(const std::function<int()>& init) {
        listen_ = listenDevice(hostRoot, "BenchLink");
        if (listen_ < 0) return false;
        std::atomic<int> status{-1};
        std::thread opener([&] { status = init(); });
        fd_ = accept(listen_, nullptr, nullptr);
        bool opened = fd_ >= 0 && next() && received_.frame.op == OP_OPEN && complete(fd_, 0, 0, 0);
        if (fd_ >= 0) sizeBuffers(fd_);
        opener.join();
        if (!opened || status != ZORV_STATUS_OK) return false;
        // The first read carries the connection; its address query is refused.
        std::vector<unsigned char> connected;
        std::vector<unsigned char> record = tcpConnectionRecord();
        appendEvent(&connected, EVENT_TCP_CONNECTED, CONNECTION_ID, record.data(), TCP_CONNECTION_BYTES);
        if (!awaitRead()) return false;
        if (!complete(fd_, readTag_, 0, uint32_t(connected.size()), connected.data(), connected.size()))
            return false;
        haveRead_ = false;
        return awaitRead();
    }

    // Answers the waiting read with `batch`, then every request until `writes` writes are in
    // and the next read waits. Returns the payload bytes the writes carried back.
    uint64_t exchange(const std::vector<unsigned char>& batch, int writes) {
        if (!complete(fd_, readTag_, 0, uint32_t(batch.size()), batch.data(), batch.size())) return 0;
        haveRead_ = false;
        uint64_t echoed = 0;
        int seen = 0;
        while (seen < writes || !haveRead_) {
            if (!next()) return 0;
            const Frame& f = received_.frame;
            if (f.op == OP_WRITE) {
                uint32_t length = 0;
                if (received_.body.size() >= 16) std::memcpy(&length, received_.body.data() + 12, 4);
                if (received_.body.size() == 16u + length) echoed += length;
                ++seen;
                complete(fd_, f.tag, 0, f.size);
            } else if (!answerOther()) {
                return 0;
            }
        }
        return echoed;
    }

    void close() {
        std::thread closer([] { zorvapi::zorv_free(); });
        if (fd_ >= 0) {
            while (next()) {
                if (received_.frame.op == OP_WRITE) complete(fd_, received_.frame.tag, 0, received_.frame.size);
                else answerOther();
            }
        }
        closer.join();
        if (fd_ >= 0) ::close(fd_);
        if (listen_ >= 0) ::close(listen_);
        fd_ = listen_ = -1;
    }

    // The driver polls its socket without sleeping, as a driver that spins while traffic is
    // recent does: what is left to measure is the library's own side of each round trip.
    void setBusyPolling(bool on) { busyPolling_ = on; }

private:
    bool next() {
        if (busyPolling_) {
            pollfd entry{fd_, POLLIN, 0};
            while (poll(&entry, 1, 0) == 0) {
            }
        }
        return receiveFrame(fd_, &received_, scratch_.data(), scratch_.size());
    }

    bool awaitRead() {
        while (!haveRead_) {
            if (!next() || !answerOther()) return false;
        }
        return true;
    }

    // Reads wait for the next batch; queries and unknown requests are refused; cancels end
    // the read they name.
    bool answerOther() {
        const Frame& f = received_.frame;
        switch (f.op) {
            case OP_READ:
                // Held until the next batch, as a driver holds a read while nothing waits.
                readTag_ = f.tag;
                haveRead_ = true;
                return sendFrame(fd_, Frame{OP_PENDING, f.tag, 0, 0}, nullptr, 0);
            case OP_CANCEL:
                if (haveRead_ && f.tag == readTag_) {
                    haveRead_ = false;
                    return complete(fd_, f.tag, ERROR_OPERATION_ABORTED_CODE, 0);
                }
                return true;
            default:
                return complete(fd_, f.tag, ERROR_INVALID_FUNCTION_CODE, 0);
        }
    }

    int listen_ = -1;
    int fd_ = -1;
    bool busyPolling_ = false;
    uint32_t readTag_ = 0;
    bool haveRead_ = false;
    Received received_;
    std::vector<unsigned char> scratch_ = std::vector<unsigned char>(MAX_DATAGRAM);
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
template <class Open, class FailedPosts>
void runEcho(benchmark::State& state, const std::vector<unsigned char>& batch, int events, uint32_t size,
             bool busyPolling, Open open, FailedPosts failedPosts) {
    LinkDriver driver;
    driver.setBusyPolling(busyPolling);
    if (!driver.open(open)) {
        driver.close();
        state.SkipWithError("the library did not open the benchmark device");
        return;
    }
    uint64_t echoed = 0;
    for (auto _ : state) echoed += driver.exchange(batch, events);
    driver.close();
    const uint64_t expected = uint64_t(state.iterations()) * uint64_t(events) * size;
    if (echoed != expected || failedPosts() != 0) state.SkipWithError("bytes were lost on the way back");
    state.SetBytesProcessed(int64_t(echoed));
    state.counters["events_per_read"] = events;
}

// range(0): event size; range(1): 1 when the driver busy-polls. The library's own spinning is
// set by ZORV_LINK_SPIN_US (scripts compare runs with it 0 and unset).
void BM_LinkEcho(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    int events = 0;
    std::vector<unsigned char> batch = dataBatch(size, &events);
    EchoHandler handler;
    runEcho(state, batch, events, size, state.range(1) != 0,
            [&] { return zorvapi::zorv_init("BenchLink", &handler); }, [&] { return handler.failedPosts.load(); });
}

// An open library with nothing to do: the CPU it uses (all threads of the process, the idle
// driver's included) over one second, in percent of one core. Spinning must not show here.
void BM_IdleLibraryCpu(benchmark::State& state) {
    EchoHandler handler;
    LinkDriver driver;
    if (!driver.open([&] { return zorvapi::zorv_init("BenchLink", &handler); })) {
        driver.close();
        state.SkipWithError("the library did not open the benchmark device");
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
    runEcho(state, batch, events, size, false, [&] { return zorvapi_init("BenchLink", &handler); },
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

BENCHMARK(BM_LinkEcho)->ArgNames({"size", "driver_polls"})->ArgsProduct({{1024, 8192}, {0, 1}})->UseRealTime();
BENCHMARK(BM_IdleLibraryCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRoundTrip)->ArgNames({"size", "polls"})->ArgsProduct({{1024, 8192}, {0, 1}})->UseRealTime();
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
