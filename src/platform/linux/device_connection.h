// One device handle's connection to its driver: the requests outstanding on it and who reads
// the socket. A device handle is one SOCK_SEQPACKET connection to <root>/devices/<Name>.
//
// One thread at a time takes datagrams off the socket (it holds the reading role) and acts on
// every one of them, whoever it is for. An issuing call that waits for its reply takes the role
// itself when it is free, so a synchronous request costs no thread hop: the issuer is woken by
// the kernel straight away. The device's receiver thread holds the role otherwise; it sleeps in
// epoll on a one-shot registration that is armed only while requests answered PENDING wait for
// their COMPLETE and no issuer reads, so it is not woken for replies that an issuer takes.
// Closing the handle arms it, and a connection that ended is seen by whoever reads next (a
// request to a driver that went away fails on sending).
//
// When the driver took the shared rings at OPEN (link/ring.h), datagrams travel through them
// instead of the socket, and the same reader takes them: it polls the reply ring where it would
// poll the socket and sleeps on the library's eventfd, which the receiver's registration then
// watches. The socket stays in the receiver's set for its hang-up alone, which still ends the
// connection; a ring that breaks the link's rules ends it the same way.
//
// A driver that took posted writes at OPEN as well accepts every data WRITE placed in the
// request ring and answers none of them: such a write (zorvlink::isPostedWrite) is complete, with
// its byte count, once its record is in the ring. It is never outstanding and carries
// LINK_POSTED_TAG, which names no request, so a reply a driver sends for it anyway is dropped.
// Until it is placed it may wait for room, and a cancel or the driver's end fails it there.
//
// A thread that waits for the event of a request answered PENDING (the library's reader, in
// WaitForMultipleObjects) does not leave the reading to the receiver: while the role is free it
// takes it (serveWait) and sleeps on the link itself, together with its own wake-up, which a
// SetEvent of any other object it waits on writes. The driver's wake-up then reaches the thread
// that waits for it with no hop through the receiver, and the wait still ends as soon as its
// stop or its time comes; the role is handed on when it ends, as an issuer hands it on.
//
// A cancelled request that the driver has not completed CANCEL_ANSWER_MS after its CANCEL is
// completed here as aborted (995), and the driver's later answer is dropped: a stopped driver
// cannot hold a cancelled request, nor whoever waits for it. The receiver keeps that time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "link/datagram.h"
#include "link/ring.h"
#include "link/transport.h"
#include "platform/linux/object.h"
#include "platform/linux/spin.h"
#include "platform/linux/waits.h"
#include "platform/linux/win32.h"

namespace zorvhost {

// The process that the driver named when it refused this thread's last CreateFileA with
// ERROR_SHARING_VIOLATION (its device is open in that process); 0 when it named none.
uint32_t lastDeviceHolder();

// The issuing thread's view of its request until the first reply arrives.
struct Waiter {
    bool replied = false;
    bool pending = false;  // PENDING came first: the request stays outstanding
    DWORD status = 0;
    DWORD count = 0;
    bool sent = false;         // the request has gone out to the driver
    bool cancelUnsent = false;  // cancelled before it went out: its CANCEL is the issuer's to send
    // Cancelled while it waits for room to go out: the issuer gives up sending. Read while
    // sending, without the device's lock.
    std::atomic<bool> abandoned{false};
};

// A posted write while it waits for room in the request ring: what a cancel needs to find it.
struct Posting {
    const OVERLAPPED* overlapped;
    std::atomic<bool> abandoned{false};  // cancelled: give up waiting for room
};

// How long the driver has to complete a request after its CANCEL.
constexpr std::chrono::milliseconds CANCEL_ANSWER_MS{5000};

struct Request {
    uint32_t op;
    void* buffer;        // destination of READ and IOCTL data
    DWORD capacity;      // its size; for WRITE the number of bytes written
    OVERLAPPED* overlapped;
    DWORD threadId;
    Waiter* waiter;      // set while the issuing call waits for the first reply
    bool untilComplete;  // the issuing call waits for COMPLETE even after PENDING
    bool cancelSent = false;  // its CANCEL went out (or found no room): a further cancel sends none
    bool cancelled = false;   // answered PENDING and cancelled: it ends at giveUpAt at the latest
    std::chrono::steady_clock::time_point giveUpAt{};
};

class Device : public HostObject, public WaitServer, public std::enable_shared_from_this<Device> {
public:
    // `rings`, when the driver took them, is the device's from here on; `postedWrites`, whether
    // it took posted writes with them.
    Device(int fd, bool overlappedHandle, zorvlink::RingLink* rings, bool postedWrites = false)
        : HostObject(Kind::Device),
          fd_(fd),
          overlappedHandle_(overlappedHandle),
          postedWrites_(rings != nullptr && postedWrites),
          rings_(rings) {}
    // The descriptor is closed only with the last reference, so that a call still running on
    // another thread never reaches a descriptor number that has been reused.
    ~Device() override;

    // Sets up the receiver's wake-up and starts it; false when the system has no room for it.
    bool start();

    void close() override;

    BOOL issue(uint32_t op, uint32_t status, const void* body, DWORD bodySize, void* buffer,
               DWORD capacity, DWORD* bytesOut, OVERLAPPED* overlapped);
    BOOL result(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait);
    // CancelIo (the calling thread's requests) and CancelIoEx (`which`, or every request when
    // it is null).
    void cancel(bool everyThread, const OVERLAPPED* which);

    // A thread whose wait names the event of a request answered PENDING takes the reading
    // role while it is free and reads the link itself until its wait is over.
    bool serveWait(HANDLE event, ServedWait& wait) override;

private:
    enum class Took { One, Nothing, Ended };

    // A WRITE the driver does not answer: complete once it is in the request ring.
    BOOL post(const void* body, DWORD bodySize, DWORD* bytesOut, OVERLAPPED* overlapped);

    void receive();
    // Takes one datagram off the link and acts on it. The caller holds mutex_ and the reading
    // role; the lock is let go while the link is waited on. `block` waits for a datagram;
    // `served`, when given, is the wait on whose behalf: its wake-up and its time end that too.
    Took takeDatagramLocked(std::unique_lock<std::mutex>& lock, bool block, ServedWait* served = nullptr);
    Took takeRecordLocked(std::unique_lock<std::mutex>& lock, bool block, ServedWait* served);
    // Whether a request answered PENDING sets `event` when it completes. Caller holds mutex_.
    bool setsEventLocked(HANDLE event) const;
    // Acts on a datagram whose header was read: `drop()` takes it off the link unread, and
    // `deliver(buffer, capacity)` moves up to `capacity` bytes of its body there, takes it off
    // and returns how many came. The caller holds mutex_ and the reading role.
    template <class Drop, class Deliver>
    void actOnLocked(const zorvlink::LinkHeader& header, Drop drop, Deliver deliver);
    // One datagram to the driver, on the rings or the socket, waiting for room as long as it
    // takes, unless `abandoned` is set meanwhile (Ended then).
    zorvlink::LinkIo send(const zorvlink::LinkHeader& header, const void* body, size_t bodySize,
                          const std::atomic<bool>* abandoned = nullptr);
    zorvlink::LinkPort port() { return zorvlink::LinkPort(fd_, rings_.get()); }
    // A CANCEL: sent only if there is room at once, since whoever cancels must not wait for a
    // driver that may have stopped. A CANCEL that finds none is not sent; the request then ends
    // at its giveUpAt.
    void sendCancel(uint32_t tag);
    // Completes every cancelled request whose giveUpAt has passed and sets the timer for the
    // next one. Caller holds mutex_.
    void expireCancelledLocked();
    // Sets the receiver's timer to the earliest giveUpAt, or disarms it. Caller holds mutex_.
    void scheduleExpiryLocked();
    std::chrono::steady_clock::time_point nextGiveUpLocked() const;
    // The rings broke the link's rules: the connection ends as if the driver had gone.
    void breakLink() { shutdown(fd_, SHUT_RDWR); }
    // The connection is gone: everything still outstanding ends as aborted. Caller holds mutex_.
    void endConnectionLocked();
    // Completes `tag` with the driver's outcome and forgets it. Caller holds mutex_.
    void completeLocked(std::unordered_map<uint32_t, Request>::iterator entry, DWORD status,
                        DWORD count);
    void replyToWaiterLocked(Waiter* waiter) {
        waiter->replied = true;
        --unreplied_;
    }
    // The receiver's registration: armed while it may sleep in epoll for the next datagram.
    void setArmedLocked(bool armed);
    void takeRoleLocked() {
        reading_ = true;
        setArmedLocked(false);
    }
    // Requests that no issuing call waits on (answered PENDING) are the receiver's to complete;
    // with none, nothing can arrive that someone waits for, and the receiver need not be woken.
    bool receiverNeededLocked() const { return outstanding_.size() > unreplied_; }
    // Hands the socket on: to an issuer still waiting for its reply if there is one, else back
    // to the receiver when it has requests to complete. A served wait waiting for the role
    // looks again.
    void releaseRoleLocked() {
        reading_ = false;
        if (servedWake_ >= 0) wakeFd(servedWake_);
        if (unreplied_ > 0 || receiverParked_) {
            changed_.notify_all();
            return;
        }
        if (receiverNeededLocked()) setArmedLocked(true);
    }
    // A call that waited for the role ended without taking it: whoever reads when nobody else
    // does (a served wait, or the receiver) is told the role may be free.
    void roleLeftFreeLocked() {
        if (reading_) return;
        if (servedWake_ >= 0) wakeFd(servedWake_);
        if (unreplied_ == 0 && !receiverParked_ && receiverNeededLocked()) setArmedLocked(true);
    }
    static void wakeFd(int fd) {
        const uint64_t one = 1;
        ssize_t written = ::write(fd, &one, sizeof one);
        (void)written;
    }
    // Ends the wait of whoever holds the reading role and sleeps on the link.
    void wakeReader() { wakeFd(wake_); }
    uint32_t newTagLocked() {
        do {
            ++nextTag_;
        } while (nextTag_ == 0 || outstanding_.count(nextTag_) != 0);
        return nextTag_;
    }

    // Waits until the link has a datagram (or the socket ended) or wake_ is signalled; false
    // when woken. For a served wait, also until its wake-up or its time; false then too.
    bool awaitDatagram(ServedWait* served);

    const int fd_;
    const bool overlappedHandle_;
    const bool postedWrites_;  // the driver took posted writes (with the rings)
    const std::unique_ptr<zorvlink::RingLink> rings_;  // null: the socket carries the datagrams
    std::mutex sendMutex_;  // one writer at a time into the request ring
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: ends the reading issuer's wait for the socket (CancelIoEx)
    int timer_ = -1;  // timerfd in the receiver's set: a cancelled request's giveUpAt
    SpinGate receiverGate_;  // the receiver thread's only
    std::thread receiver_;
    std::once_flag closeOnce_;

    std::mutex mutex_;
    std::condition_variable changed_;  // a waiter replied, an OVERLAPPED completed, or the role is free
    std::unordered_map<uint32_t, Request> outstanding_;
    std::vector<Posting*> posting_;  // posted writes waiting for room
    uint32_t nextTag_ = 0;
    bool dead_ = false;
    bool reading_ = false;         // a thread holds the reading role
    bool armed_ = false;           // the receiver's epoll registration is armed
    bool receiverParked_ = false;  // the receiver waits for an issuer to hand the socket back
    unsigned unreplied_ = 0;       // issuing calls still waiting for their first reply
    unsigned cancelled_ = 0;       // outstanding requests with a giveUpAt
    bool servedHolds_ = false;     // the role is held by a served wait
    int servedWake_ = -1;          // the wake-up of a served wait that waits for the role
};

}  // namespace zorvhost
