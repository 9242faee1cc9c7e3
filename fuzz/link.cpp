// A hostile driver on the device link, through a real zorv_init ... zorv_free: every request
// of the library (the open, the reader's reads, writes, address queries) gets the reply the
// input picks: a proper one, PENDING first, two PENDINGs, two COMPLETEs, replies for tags
// nobody issued, error codes, counts larger than the buffer, sizes that do not match the body,
// garbage datagrams, a hang-up, or no reply until later. Read completions carry event batches
// from the input, and the scripted handler calls the exports from its callbacks.
//
// The input also picks the transport: the socket, or the shared rings the driver offers at
// OPEN. On the rings the driver may also store any value in a control word of the region or
// write any bytes into its reply ring, behind its own writer's back, and wake the library.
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
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "device_path_linux.h"
#include "host_root.h"
#include "link_end_linux.h"
#include "link/datagram.h"
#include "link/ring.h"
#include "link/transport.h"
#include "platform/testhooks.h"
#include "scripted_handler.h"

using namespace zorvlink;
using zorvtest::Bytes;
using zorvtest::LinkEnd;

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
    TamperControl,    // rings: any value in one of the region's eight control words, then proper
    RingBytes,        // rings: input bytes anywhere in the reply ring, then the proper reply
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

// The driver: one thread serving the device's listening socket, one connection at a time.
class HostileDriver {
public:
    HostileDriver(const std::string& device, std::vector<uint8_t> instructions)
        : instructions_(std::move(instructions)), input_(instructions_.data(), instructions_.size()) {
        offerRings_ = input_.ConsumeBool();
        listener_ = zorvtest::deviceSocket(device, true);
        if (listener_ < 0) fail("cannot listen");
        thread_ = std::thread([this] { serve(); });
    }

    ~HostileDriver() {
        stop_ = true;
        thread_.join();
        drop();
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
        Bytes datagram;
        while (!stop_) {
            pollfd listening{listener_, POLLIN, 0};
            if (poll(&listening, 1, link_ ? 0 : 5) > 0 && (listening.revents & POLLIN) != 0) {
                int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    sizeLinkBuffers(accepted);
                    drop();  // a new open: the old handle is gone
                    link_ = std::make_unique<LinkEnd>(accepted);
                }
                continue;
            }
            if (!link_) continue;
            const LinkEnd::Received got = link_->receive(&datagram, std::chrono::milliseconds(5));
            if (got == LinkEnd::Received::TimedOut) continue;
            if (got == LinkEnd::Received::HungUp) {
                drop();
                continue;
            }
            open_ = datagram;
            const LinkHeader header = decodeLinkHeader(datagram.data());
            answer(header.op, header.tag, header.size, datagram.size() - LINK_HEADER_SIZE);
            std::lock_guard<std::mutex> lock(mutex_);
            ++activity_;
            instructionsDone_ = input_.remaining_bytes() == 0;
            changed_.notify_all();
        }
    }

    void drop() {
        if (region_ != nullptr) munmap(region_, region::bytes(link_->rings()->ringBytes()));
        region_ = nullptr;
        link_.reset();
        held_.clear();
        openAnswered_ = false;
    }

    void send(uint32_t op, uint32_t tag, uint32_t status, uint32_t size, const std::vector<uint8_t>& body = {}) {
        if (!link_) return;
        noteOpenAnswer(op, tag);
        link_->send(LinkHeader{op, tag, status, size}, body.data(), body.size());
    }
    void sendRaw(const std::vector<uint8_t>& bytes) {
        if (!link_) return;
        if (bytes.size() >= LINK_HEADER_SIZE) noteOpenAnswer(getU32(bytes.data()), getU32(bytes.data() + 4));
        link_->sendRaw(bytes.data(), bytes.size());
    }
    // The library takes the first COMPLETE with tag 0 on the socket as its open's answer, and
    // stays on the socket unless that answer gave it the rings: an offer made after it would
    // leave the two ends on different transports, and nothing would be answered again.
    void noteOpenAnswer(uint32_t op, uint32_t tag) {
        if (op == OP_COMPLETE && tag == 0 && link_->rings() == nullptr) openAnswered_ = true;
    }

    // The region as the library sees it, for writes behind the driver's own rings.
    unsigned char* region() {
        if (region_ == nullptr && link_ && link_->rings() != nullptr) {
            const RingLink& rings = *link_->rings();
            void* mapped = mmap(nullptr, region::bytes(rings.ringBytes()), PROT_READ | PROT_WRITE, MAP_SHARED,
                                rings.fds()[LINK_FD_REGION], 0);
            if (mapped == MAP_FAILED) fail("cannot map the region");
            region_ = static_cast<unsigned char*>(mapped);
        }
        return region_;
    }
    void wakeLibrary() {
        const uint64_t one = 1;
        ssize_t written = write(link_->rings()->fds()[LINK_FD_WAKE_LIBRARY], &one, sizeof one);
        (void)written;
    }

    // The proper reply: reads carry a batch from the input (none once finishing), writes
    // complete with their length, queries with a 44-byte buffer, opens with success.
    void proper(uint32_t op, uint32_t tag, uint32_t size, size_t bodyBytes) {
        switch (op) {
            case OP_OPEN:
                // An OPEN answered twice: the second answer is a stray COMPLETE.
                if (openAnswered_ || !link_ || !link_->answerOpen(open_, 0, offerRings_)) send(OP_COMPLETE, 0, 0, 0);
                openAnswered_ = true;
                break;
            case OP_READ: {
                if (finishing_ || input_.remaining_bytes() == 0) {
                    send(OP_PENDING, tag, 0, 0);
                    held_.push_back({op, tag, size});
                    break;
                }
                std::vector<uint8_t> batch =
                    input_.ConsumeBytes<uint8_t>(input_.ConsumeIntegralInRange<uint32_t>(0, size));
                send(OP_COMPLETE, tag, 0, uint32_t(batch.size()), batch);
                break;
            }
            case OP_WRITE:
                send(OP_COMPLETE, tag, 0, uint32_t(bodyBytes));
                break;
            case OP_IOCTL: {
                std::vector<uint8_t> out(size < 64 ? size : 64);
                if (out.size() >= 18) out[16] = 2;  // an IPv4 address
                send(OP_COMPLETE, tag, 0, uint32_t(out.size()), out);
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
                send(OP_COMPLETE, h.tag, ABORTED, 0);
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
                send(OP_PENDING, tag, 0, 0);
                proper(op, tag, size, bodyBytes);
                break;
            case Hold:
                // An open is a create: it is completed, never held.
                if (opening) {
                    proper(op, tag, size, bodyBytes);
                    break;
                }
                send(OP_PENDING, tag, 0, 0);
                held_.push_back({op, tag, size});
                break;
            case TwoPendings:
                send(OP_PENDING, tag, 0, 0);
                send(OP_PENDING, tag, 0, 0);
                proper(op, tag, size, bodyBytes);
                break;
            case TwoCompletes:
                proper(op, tag, size, bodyBytes);
                proper(op, tag, size, bodyBytes);
                break;
            case WrongTagFirst:
                send(OP_COMPLETE, tag ^ input_.ConsumeIntegral<uint32_t>(), 0, 4, {1, 2, 3, 4});
                proper(op, tag, size, bodyBytes);
                break;
            case Error:
                send(OP_COMPLETE, tag, input_.ConsumeIntegral<uint32_t>(), 0);
                break;
            case Oversized: {
                const uint32_t extra = input_.ConsumeIntegralInRange<uint32_t>(1, 4096);
                std::vector<uint8_t> body(op == OP_READ || op == OP_IOCTL ? size_t(size) + extra : 0);
                if (body.size() > READ_LIMIT) body.resize(READ_LIMIT);
                send(OP_COMPLETE, tag, 0, size + extra, body);
                break;
            }
            case SizeMismatch: {
                std::vector<uint8_t> body = input_.ConsumeBytes<uint8_t>(input_.ConsumeIntegralInRange<uint32_t>(0, 64));
                send(OP_COMPLETE, tag, 0, input_.ConsumeIntegral<uint32_t>(), body);
                break;
            }
            case GarbageFirst: {
                std::vector<uint8_t> garbage = input_.ConsumeBytes<uint8_t>(input_.ConsumeIntegralInRange<uint32_t>(0, 40));
                sendRaw(garbage);
                proper(op, tag, size, bodyBytes);
                break;
            }
            case HangUp:
                drop();
                break;
            case WrongTagPending:
                send(OP_PENDING, tag + 1, 0, 0);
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
            case TamperControl: {
                const size_t word = input_.ConsumeIntegralInRange<size_t>(0, 7) * region::LINE;
                const uint64_t value = input_.ConsumeIntegral<uint64_t>();
                if (unsigned char* base = region()) {
                    if (word < region::LIBRARY_ASLEEP)
                        __atomic_store_n(reinterpret_cast<uint64_t*>(base + word), value, __ATOMIC_SEQ_CST);
                    else
                        __atomic_store_n(reinterpret_cast<uint32_t*>(base + word), uint32_t(value), __ATOMIC_SEQ_CST);
                    wakeLibrary();
                }
                proper(op, tag, size, bodyBytes);
                break;
            }
            case RingBytes: {
                const uint32_t offset = input_.ConsumeIntegral<uint32_t>();
                std::vector<uint8_t> bytes = input_.ConsumeBytes<uint8_t>(input_.ConsumeIntegralInRange<uint32_t>(0, 64));
                if (unsigned char* base = region()) {
                    const uint32_t ringBytes = link_->rings()->ringBytes();
                    unsigned char* replies = base + region::CONTROL_BYTES + ringBytes;
                    for (size_t i = 0; i < bytes.size(); ++i) replies[(offset + i) & (ringBytes - 1)] = bytes[i];
                    wakeLibrary();
                }
                proper(op, tag, size, bodyBytes);
                break;
            }
            case ReplyCount:
                break;
        }
    }

    std::vector<uint8_t> instructions_;
    FuzzedDataProvider input_;
    bool offerRings_ = false;
    int listener_ = -1;
    std::unique_ptr<LinkEnd> link_;
    unsigned char* region_ = nullptr;  // this thread's own mapping of the rings' region
    Bytes open_;                       // the datagram being answered
    bool openAnswered_ = false;        // the library may have taken an answer to its OPEN
    std::deque<Held> held_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finishing_{false};
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned activity_ = 0;
    bool instructionsDone_ = false;
};


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static zorvtest::TempHostRoot root;  // for the whole run, removed at exit
    if (!root.ok()) fail("no host root");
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
        HostileDriver driver("CtrlLink", std::move(instructions));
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
