// Library memory per live filtered TCP connection and per queued byte, read off counters: the
// heap stand-in's live blocks, the C allocator's bytes in use (mallinfo2, which includes each
// block's own overhead) and the resident set (/proc/self/statm). The library runs through
// zorv_init against a minimal driver on a thread of its own that reports connections, refuses
// every write with 0 bytes (so posted data stays queued) and keeps everything it needs
// allocated up front, so the counters move only with the library. Prints one JSON object.
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "connections/tables.h"
#include "frame/context.h"
#include "host_root.h"
#include "mini_driver.h"
#include "null_handler.h"
#include "platform/testhooks.h"
#include "traffic/post.h"
#include "zorvapi.h"

namespace {

using namespace zorvbench;

class CountingHandler : public zorvtest::NullHandler {
public:
    void onTcpConnected(unsigned long long, zorvapi::_ZORV_TCP_CONNECTION*) override { ++connected; }

    std::atomic<uint64_t> connected{0};
};

constexpr uint64_t CONNECTIONS = 10000;
constexpr uint64_t POSTING_CONNECTIONS = 200;

struct Sample {
    long heapBlocks;
    double heapBytes;  // bytes the C allocator has handed out, its chunk overhead included
    double resident;
};

Sample sample() {
    struct mallinfo2 info = mallinfo2();
    long pages = 0, residentPages = 0;
    std::ifstream("/proc/self/statm") >> pages >> residentPages;
    return Sample{zorvHostHeapLiveBlocks(), double(info.uordblks + info.hblkhd),
                  double(residentPages) * double(sysconf(_SC_PAGESIZE))};
}

// The driver: connection events on demand (`wanted` connections in all), every write refused
// with 0 bytes, queries refused, cancels answered. Ends at the end of the connection.
class Driver {
public:
    explicit Driver(int listenFd) : listen_(listenFd) {
        batch_.reserve(163840);
        record_ = tcpConnectionRecord();
        received_.body.reserve(MAX_DATAGRAM);
    }

    void run() {
        fd_ = accept(listen_, nullptr, nullptr);
        if (fd_ < 0) return;
        sizeBuffers(fd_);
        for (;;) {
            if (haveRead_) {
                readSeen = true;
                if (sent_ < wanted.load()) answerRead();
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5) == 0) continue;
            if (!receiveFrame(fd_, &received_, scratch_.data(), scratch_.size())) break;
            const Frame& f = received_.frame;
            switch (f.op) {
                case OP_OPEN: complete(fd_, 0, 0, 0); break;
                case OP_READ:
                    readTag_ = f.tag;
                    haveRead_ = true;
                    sendFrame(fd_, Frame{OP_PENDING, f.tag, 0, 0}, nullptr, 0);
                    break;
                case OP_WRITE: ++writes; complete(fd_, f.tag, 0, 0); break;
                case OP_CANCEL:
                    if (haveRead_ && f.tag == readTag_) {
                        haveRead_ = false;
                        complete(fd_, f.tag, 995, 0);
                    }
                    break;
                default: complete(fd_, f.tag, 1, 0); break;
            }
        }
        close(fd_);
    }

    std::atomic<uint64_t> wanted{0};
    std::atomic<bool> readSeen{false};
    std::atomic<uint64_t> writes{0};

private:
    void answerRead() {
        batch_.clear();
        while (sent_ < wanted.load() && batch_.size() + 16 + TCP_CONNECTION_BYTES <= 163840)
            appendEvent(&batch_, EVENT_TCP_CONNECTED, ++sent_, record_.data(), TCP_CONNECTION_BYTES);
        complete(fd_, readTag_, 0, uint32_t(batch_.size()), batch_.data(), batch_.size());
        haveRead_ = false;
    }

    int listen_;
    int fd_ = -1;
    uint32_t readTag_ = 0;
    bool haveRead_ = false;
    uint64_t sent_ = 0;
    std::vector<unsigned char> batch_;
    std::vector<unsigned char> record_;
    Received received_;
    std::vector<unsigned char> scratch_ = std::vector<unsigned char>(MAX_DATAGRAM);
};

template <class Done>
bool awaitTrue(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

int main() {
    zorvtest::TempHostRoot root;
    if (!root.ok()) return 1;
    int listenFd = listenDevice(root.path(), "BenchMem");
    if (listenFd < 0) return 1;
    Driver driver(listenFd);
    CountingHandler handler;
    std::thread serving([&] { driver.run(); });

    const Sample before = sample();
    if (zorvapi::zorv_init("BenchMem", &handler) != ZORV_STATUS_OK) return 1;
    if (!awaitTrue([&] { return driver.readSeen.load(); })) return 1;
    const Sample opened = sample();

    driver.wanted = CONNECTIONS;
    if (!awaitTrue([&] { return handler.connected.load() == CONNECTIONS; })) return 1;
    // The reader has handed the last batch over; let it issue its next read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Sample live = sample();

    // Queued bytes: every connection of a range posts one buffer that the driver refuses.
    struct Queued {
        int size;
        double heapBytesPerByte;
        double residentPerByte;
        double blocksPerPost;
    };
    std::vector<Queued> queued;
    std::vector<char> data(8192, 'q');
    uint64_t nextId = 1;
    for (int size : {64, 1024, 8192}) {
        const Sample start = sample();
        for (uint64_t i = 0; i < POSTING_CONNECTIONS; ++i)
            if (zorvapi::zorv_tcpPostSend(nextId++, data.data(), size) != ZORV_STATUS_OK) return 1;
        const Sample end = sample();
        const double bytes = double(POSTING_CONNECTIONS) * size;
        queued.push_back(Queued{size, (end.heapBytes - start.heapBytes) / bytes,
                                (end.resident - start.resident) / bytes,
                                double(end.heapBlocks - start.heapBlocks) / double(POSTING_CONNECTIONS)});
    }

    zorvapi::zorv_free();
    serving.join();
    close(listenFd);
    const Sample after = sample();

    std::printf("{\n");
    std::printf("  \"connections\": %llu,\n", static_cast<unsigned long long>(CONNECTIONS));
    std::printf("  \"record_block_bytes\": %u,\n", unsigned(sizeof(TcpRecord) + 12));
    std::printf("  \"message_block_bytes\": %u,\n", unsigned(TCP_MESSAGE_BLOCK + 12));
    std::printf("  \"fixed_heap_bytes\": %.0f,\n", opened.heapBytes - before.heapBytes);
    std::printf("  \"fixed_heap_blocks\": %ld,\n", opened.heapBlocks - before.heapBlocks);
    std::printf("  \"fixed_resident_bytes\": %.0f,\n", opened.resident - before.resident);
    std::printf("  \"per_connection_heap_bytes\": %.1f,\n", (live.heapBytes - opened.heapBytes) / double(CONNECTIONS));
    std::printf("  \"per_connection_heap_blocks\": %.3f,\n",
                double(live.heapBlocks - opened.heapBlocks) / double(CONNECTIONS));
    std::printf("  \"per_connection_resident_bytes\": %.1f,\n",
                (live.resident - opened.resident) / double(CONNECTIONS));
    std::printf("  \"queued\": [\n");
    for (size_t i = 0; i < queued.size(); ++i)
        std::printf("    {\"post_bytes\": %d, \"heap_bytes_per_byte\": %.3f, \"resident_per_byte\": %.3f, "
                    "\"blocks_per_post\": %.2f}%s\n",
                    queued[i].size, queued[i].heapBytesPerByte, queued[i].residentPerByte, queued[i].blocksPerPost,
                    i + 1 < queued.size() ? "," : "");
    std::printf("  ],\n");
    std::printf("  \"heap_blocks_left_after_free\": %ld,\n", after.heapBlocks - before.heapBlocks);
    std::printf("  \"writes_refused\": %llu\n", static_cast<unsigned long long>(driver.writes.load()));
    std::printf("}\n");
    return after.heapBlocks == before.heapBlocks ? 0 : 1;
}
