// A hostile driver on the device link, through a real zorv_init ... zorv_free: every request
// of the library (the open, the reader's reads, writes, address queries) gets the reply the
// input picks: a proper one, PENDING first, two PENDINGs, two COMPLETEs, replies for tags
// nobody issued, error codes, counts larger than the buffer, sizes that do not match the body,
// garbage datagrams, a hang-up, or no reply until later. Read completions carry event batches
// from the input, and the scripted handler calls the exports from its callbacks.
//
// zorv_free must return and leave the heap as it was. Once it has been called the driver turns
// well-behaved (it answers every cancel), as any driver that is not frozen does.
//
// Input: a script of handler actions, then the driver's instructions; see fuzz/seeds.py.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host_root.h"
#include "platform/linux/device_link.h"
#include "platform/testhooks.h"
#include "scripted_handler.h"

using namespace zorvlink;

namespace {

constexpr uint32_t ABORTED = 995;
constexpr uint32_t READ_LIMIT = 163840;

enum Reply : uint8_t {
    Proper,
    PendingThenProper,
    Hold,             // PENDING, completed later (by a Release reply or a cancel)
    TwoPendings,
    TwoCompletes,
    WrongTagFirst,    // a COMPLETE for a tag nobody issued, then the proper one
    Error,            // COMPLETE with an error code from the input
    Oversized,        // a count (and for reads a body) larger than the request's
    SizeMismatch,     // a size field that does not match the body
    GarbageFirst,     // a datagram of input bytes (may be empty or shorter than a header)
    HangUp,
    WrongTagPending,  // a PENDING for a tag nobody issued, then the proper reply
    Release,          // completes the oldest held request properly, then the proper reply
    ReplyCount
};

struct Held {
    uint32_t op;
    uint32_t tag;
    uint32_t size;
};

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_link: %s\n", what);
    std::abort();
}

void send(int fd, uint32_t op, uint32_t tag, uint32_t status, uint32_t size,
          const std::vector<uint8_t>& body = {}) {
    std::vector<uint8_t> d(LINK_HEADER_SIZE + body.size());
    const uint32_t fields[4] = {op, tag, status, size};
    std::memcpy(d.data(), fields, sizeof fields);  // little-endian host
    if (!body.empty()) std::memcpy(d.data() + LINK_HEADER_SIZE, body.data(), body.size());
    while (::send(fd, d.data(), d.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The driver: one thread serving the device's listening socket, one connection at a time.
class HostileDriver {
public:
    HostileDriver(const std::string& socketPath, std::vector<uint8_t> instructions)
        : instructions_(std::move(instructions)), input_(instructions_.data(), instructions_.size()) {
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        unlink(socketPath.c_str());
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0)
            fail("cannot listen");
        thread_ = std::thread([this] { serve(); });
    }

    ~HostileDriver() {
        stop_ = true;
        thread_.join();
        if (connection_ >= 0) close(connection_);
        close(listener_);
    }

    // From now on every request is answered properly and every cancel honoured.
    void behave() { finishing_ = true; }

    // Waits until the library has gone quiet: the driver's instructions are used up, or nothing
    // arrived for a while (the library waits for a reply the driver holds back).
    void awaitQuiet() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const unsigned seen = activity_;
            if (instructionsDone_) return;
            if (!changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return activity_ != seen || instructionsDone_; }))
                return;
        }
    }

private:
    void serve() {
        std::vector<uint8_t> datagram(READ_LIMIT + 64);
        while (!stop_) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {connection_, POLLIN, 0}};
            if (poll(fds, connection_ >= 0 ? 2 : 1, 5) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    sizeLinkBuffers(accepted);
                    if (connection_ >= 0) close(connection_);  // a new open: the old handle is gone
                    connection_ = accepted;
                    held_.clear();
                }
                continue;
            }
            if (connection_ < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = recv(connection_, datagram.data(), datagram.size(), 0);
            if (got < 0) continue;
            if (got == 0 && (fds[1].revents & POLLHUP) != 0) {
                close(connection_);
                connection_ = -1;
                continue;
            }
            if (size_t(got) < LINK_HEADER_SIZE) continue;
            uint32_t h[4];
            std::memcpy(h, datagram.data(), sizeof h);
            answer(h[0], h[1], h[3], size_t(got) - LINK_HEADER_SIZE);
            std::lock_guard<std::mutex> lock(mutex_);
            ++activity_;
            instructionsDone_ = input_.remaining_bytes() == 0;
            changed_.notify_all();
        }
    }

    // The proper reply: reads carry a batch from the input (none once finishing), writes
    // complete with their length, queries with a 44-byte buffer, opens with success.
    void proper(uint32_t op, uint32_t tag, uint32_t size, size_t bodyBytes) {
        switch (op) {
            case OP_OPEN:
                send(connection_, OP_COMPLETE, 0, 0, 0);
                break;
            case OP_READ: {
                if (finishing_ || input_.remaining_bytes() == 0) {
                    send(connection_, OP_PENDING, tag, 0, 0);
                    held_.push_back({op, tag, size});
                    break;
                }
                std::vector<uint8_t> batch =
                    input_.ConsumeBytes<uint8_t>(input_.ConsumeIntegralInRange<uint32_t>(0, size));
                send(connection_, OP_COMPLETE, tag, 0, uint32_t(batch.size()), batch);
                break;
            }
            case OP_WRITE:
                send(connection_, OP_COMPLETE, tag, 0, uint32_t(bodyBytes));
                break;
            case OP_IOCTL: {
                std::vector<uint8_t> out(size < 64 ? size : 64);
                if (out.size() >= 18) out[16] = 2;  // an IPv4 address
                send(connection_, OP_COMPLETE, tag, 0, uint32_t(out.size()), out);
                break;
            }
            default:
                break;
        }
    }

    void complete(const Held& h) { proper(h.op, h.tag, h.size, h.op == OP_WRITE ? h.size : 0); }

    void answer(uint32_t op, uint32_t tag, uint32_t size, size_t bodyBytes) {
        if (op == OP_CANCEL) {
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (it->tag != tag) continue;
                const Held h = *it;
                held_.erase(it);
                send(connection_, OP_COMPLETE, h.tag, ABORTED, 0);
                break;
            }
            return;
        }
        if (op == OP_WRITE) size = uint32_t(bodyBytes);
        if (finishing_ || input_.remaining_bytes() == 0) {
            proper(op, tag, size, bodyBytes);
            return;
        }
        const auto reply = static_cast<Reply>(input_.ConsumeIntegral<uint8_t>() % ReplyCount);
        const bool opening = op == OP_OPEN;
        switch (reply) {
            case Proper:
                proper(op, tag, size, bodyBytes);
                break;
            case PendingThenProper:
                send(connection_, OP_PENDING, tag, 0, 0);
                proper(op, tag, size, bodyBytes);
                break;
            case Hold:
                // An open is a create: it is completed, never held.
                if (opening) {
                    proper(op, tag, size, bodyBytes);
                    break;
                }
                send(connection_, OP_PENDING, tag, 0, 0);
                held_.push_back({op, tag, size});
                break;
            case TwoPendings:
                send(connection_, OP_PENDING, tag, 0, 0);
                send(connection_, OP_PENDING, tag, 0, 0);
                proper(op, tag, size, bodyBytes);
                break;
            case TwoCompletes:
                proper(op, tag, size, bodyBytes);
                proper(op, tag, size, bodyBytes);
                break;
            case WrongTagFirst:
                send(connection_, OP_COMPLETE, tag ^ input_.ConsumeIntegral<uint32_t>(), 0, 4, {1, 2, 3, 4});
                proper(op, tag, size, bodyBytes);
                break;
            case Error:
                send(connection_, OP_COMPLETE, tag, input_.ConsumeIntegral<uint32_t>(), 0);
                break;
            case Oversized: {
                const uint32_t extra = input_.ConsumeIntegralInRange<uint32_t>(1, 4096);
                std::vector<uint8_t> body(op == OP_READ || op == OP_IOCTL ? size_t(size) + extra : 0);
                if (body.size() > READ_LIMIT) body.resize(READ_LIMIT);
                send(connection_, OP_COMPLETE, tag, 0, size + extra, body);
                break;
            }
            case SizeMismatch: {
                std::vector<uint8_t> body = input_.ConsumeBytes<uint8_t>(input_.ConsumeIntegralInRange<uint32_t>(0, 64));
                send(connection_, OP_COMPLETE, tag, 0, input_.ConsumeIntegral<uint32_t>(), body);
                break;
            }
            case GarbageFirst: {
                std::vector<uint8_t> garbage = input_.ConsumeBytes<uint8_t>(input_.ConsumeIntegralInRange<uint32_t>(0, 40));
                ::send(connection_, garbage.data(), garbage.size(), MSG_NOSIGNAL);
                proper(op, tag, size, bodyBytes);
                break;
            }
            case HangUp:
                close(connection_);
                connection_ = -1;
                held_.clear();
                break;
            case WrongTagPending:
                send(connection_, OP_PENDING, tag + 1, 0, 0);
                proper(op, tag, size, bodyBytes);
                break;
            case Release:
                if (!held_.empty()) {
                    const Held h = held_.front();
                    held_.pop_front();
                    complete(h);
                }
                proper(op, tag, size, bodyBytes);
                break;
            case ReplyCount:
                break;
        }
    }

    std::vector<uint8_t> instructions_;
    FuzzedDataProvider input_;
    int listener_ = -1;
    int connection_ = -1;
    std::deque<Held> held_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finishing_{false};
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned activity_ = 0;
    bool instructionsDone_ = false;
};

std::string devicePath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static zorvtest::TempHostRoot root;  // for the whole run, removed at exit
    if (!root.ok()) fail("no host root");
    const std::string devices = root.path() + "/devices";
    if (mkdir(devices.c_str(), 0700) != 0 && errno != EEXIST) fail("no devices folder");
    devicePath = devices + "/CtrlLink";
    zorvHostSetVirtualTime(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<uint8_t> script = input.ConsumeBytes<uint8_t>(input.ConsumeIntegral<uint8_t>());
    std::vector<uint8_t> instructions = input.ConsumeRemainingBytes<uint8_t>();

    const long heapAtStart = zorvHostHeapLiveBlocks();
    const unsigned int timeoutBefore = zorvapi::zorv_setTCPTimeout(7200000);
    {
        HostileDriver driver(devicePath, std::move(instructions));
        zorvfuzz::ScriptedHandler handler("Link", std::move(script));
        if (zorvapi::zorv_init("Link", &handler) == ZORV_STATUS_OK) driver.awaitQuiet();
        driver.behave();
        zorvapi::zorv_free();
        if (zorvapi::zorv_getConnCount() != 4294967293u) fail("still open after zorv_free");
    }
    zorvapi::zorv_setTCPTimeout(timeoutBefore);
    if (zorvHostHeapLiveBlocks() != heapAtStart) fail("heap blocks left after zorv_free");
    return 0;
}
