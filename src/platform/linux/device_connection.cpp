#include "platform/linux/device_connection.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/linux/spin.h"

namespace zorvhost {

using namespace zorvlink;

namespace {

// A readiness test that does not take the socket's lock, so that polling it in a loop does not
// hold up the peer's send into the same socket.
bool socketReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) != 0;
}

void discardDatagram(int fd) {
    unsigned char scratch[1];
    while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

void fillOverlapped(OVERLAPPED* overlapped, DWORD status, DWORD count) {
    overlapped->InternalHigh = count;
    overlapped->Internal = status;
}

}  // namespace

Device::~Device() {
    close();
    ::close(fd_);
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    if (timer_ >= 0) ::close(timer_);
}

namespace {
// What woke the receiver, in its registrations' data.
constexpr uint32_t WOKE_BY_LINK = 0;  // the socket's datagram, or the rings' eventfd
constexpr uint32_t WOKE_BY_HANGUP = 1;  // the socket beside the rings ended
constexpr uint32_t WOKE_BY_TIMER = 2;   // a cancelled request's giveUpAt came
}  // namespace

bool Device::start() {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (wake_ < 0 || epoll_ < 0 || timer_ < 0) return false;
    epoll_event timer{};
    timer.events = EPOLLIN;
    timer.data.u32 = WOKE_BY_TIMER;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &timer) != 0) return false;
    epoll_event interest{};
    interest.events = EPOLLONESHOT;  // disarmed: the receiver arms it when it waits
    interest.data.u32 = WOKE_BY_LINK;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, rings_ ? rings_->wakeFd() : fd_, &interest) != 0) return false;
    if (rings_) {
        // Always watched: nothing but the end comes on the socket now.
        epoll_event hangup{};
        hangup.events = EPOLLRDHUP;
        hangup.data.u32 = WOKE_BY_HANGUP;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &hangup) != 0) return false;
    }
    try {
        receiver_ = std::thread([this] { receive(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Device::close() {
    std::call_once(closeOnce_, [this] {
        {
            // A posted write waiting for room is aborted, as the outstanding requests are, and
            // before the socket's end can tell it the driver went.
            std::lock_guard<std::mutex> lock(mutex_);
            for (Posting* posting : posting_) posting->abandoned = true;
        }
        shutdown(fd_, SHUT_RDWR);
        {
            // The receiver may sleep disarmed; the closed socket must reach it.
            std::lock_guard<std::mutex> lock(mutex_);
            if (epoll_ >= 0) setArmedLocked(true);
        }
        if (receiver_.joinable()) {
            if (receiver_.get_id() == std::this_thread::get_id())
                receiver_.detach();
            else
                receiver_.join();
        }
    });
}

void Device::setArmedLocked(bool armed) {
    if (armed_ == armed) return;
    epoll_event interest{};
    interest.events = armed ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT;
    interest.data.u32 = WOKE_BY_LINK;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, rings_ ? rings_->wakeFd() : fd_, &interest) != 0) return;
    armed_ = armed;
    // Disarmed, the receiver does not sleep for a reply, and whoever reads says so itself
    // before it sleeps: the driver need not write the eventfd for each reply meanwhile.
    if (!armed && rings_) rings_->notSleeping();
    // The receiver may already sleep in epoll: it needs the driver's wake-up from now on, and
    // one of its own for a reply that came before the driver could see it asked.
    if (armed && rings_) rings_->sleepingAlready();
}

LinkIo Device::send(const LinkHeader& header, const void* body, size_t bodySize,
                    const std::atomic<bool>* abandoned) {
    // Larger than either transport carries: the driver would drop it unanswered on the socket,
    // and it would never fit a ring.
    if (bodySize > LINK_MAX_DATAGRAM - LINK_HEADER_SIZE) return LinkIo::TooBig;
    // The socket does not make a request wait for a driver that stopped reading: the library
    // never has more outstanding (one read, one write, one query and their cancels) than the
    // socket buffer holds.
    if (!rings_) return port().send(header, body, bodySize, LINK_FOREVER);
    for (;;) {
        {
            std::lock_guard<std::mutex> writing(sendMutex_);
            const LinkIo sent = port().send(header, body, bodySize, LINK_NOW);
            if (sent != LinkIo::Again) return sent;
        }
        // The driver has not taken enough yet. The ring is let go while the room is looked at
        // again (every millisecond: the library's side does not sleep for room), so that a
        // CANCEL finds it free, until the driver goes or the request is cancelled.
        if (abandoned != nullptr && abandoned->load()) return LinkIo::Ended;
        if (peerHungUp(fd_)) return LinkIo::Ended;
        rings_->awaitRoom(LINK_HEADER_SIZE + bodySize, fd_, 1);
    }
}

void Device::sendCancel(uint32_t tag) {
    const LinkHeader header{OP_CANCEL, tag, 0, 0};
    if (!rings_) {
        port().send(header, nullptr, 0, LINK_NOW);
        return;
    }
    std::lock_guard<std::mutex> writing(sendMutex_);
    port().send(header, nullptr, 0, LINK_NOW);  // a broken ring ends the connection there
}

std::chrono::steady_clock::time_point Device::nextGiveUpLocked() const {
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& entry : outstanding_)
        if (entry.second.cancelled && entry.second.giveUpAt < next) next = entry.second.giveUpAt;
    return next;
}

void Device::scheduleExpiryLocked() {
    itimerspec when{};
    if (cancelled_ > 0) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(nextGiveUpLocked() -
                                                                         std::chrono::steady_clock::now())
                        .count();
        if (left < 1) left = 1;  // 0 would disarm it
        when.it_value.tv_sec = static_cast<time_t>(left / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(left % 1000000000);
    }
    timerfd_settime(timer_, 0, &when, nullptr);
}

void Device::expireCancelledLocked() {
    if (cancelled_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto entry = outstanding_.begin(); entry != outstanding_.end();) {
        auto current = entry++;
        if (current->second.cancelled && current->second.giveUpAt <= now)
            completeLocked(current, ERROR_OPERATION_ABORTED, 0);
    }
    scheduleExpiryLocked();
}

void Device::completeLocked(std::unordered_map<uint32_t, Request>::iterator entry, DWORD status,
                            DWORD count) {
    Request& request = entry->second;
    if (request.waiter != nullptr) {
        // The issuing call is still waiting: it finishes the request itself.
        request.waiter->pending = false;
        request.waiter->status = status;
        request.waiter->count = count;
        replyToWaiterLocked(request.waiter);
    } else {
        fillOverlapped(request.overlapped, status, count);
        if (request.overlapped->hEvent != nullptr) SetEvent(request.overlapped->hEvent);
    }
    if (request.cancelled) --cancelled_;
    outstanding_.erase(entry);
    changed_.notify_all();
}

void Device::endConnectionLocked() {
    dead_ = true;
    while (!outstanding_.empty()) completeLocked(outstanding_.begin(), ERROR_OPERATION_ABORTED, 0);
    // The receiver ends too: an armed registration reports the closed socket.
    setArmedLocked(true);
    changed_.notify_all();
}

bool Device::awaitDatagram(ServedWait* served) {
    // On the rings the eventfd says a datagram came, and the socket only that it ended.
    pollfd entries[4] = {{rings_ ? rings_->wakeFd() : fd_, POLLIN, 0},
                         {wake_, POLLIN, 0},
                         {served != nullptr ? served->wakeFd() : -1, POLLIN, 0},
                         {rings_ ? fd_ : -1, POLLRDHUP, 0}};
    int ready;
    do {
        ready = poll(entries, 4, served != nullptr ? served->millisLeft() : -1);
    } while (ready < 0 && errno == EINTR);
    if ((entries[1].revents & POLLIN) != 0) {
        uint64_t count;
        ssize_t drained = read(wake_, &count, sizeof count);
        (void)drained;
        return false;
    }
    // The served wait's own wake-up is drained when it looks at its objects again.
    return ready > 0 && (entries[0].revents != 0 || entries[3].revents != 0);
}

template <class Drop, class Deliver>
void Device::actOnLocked(const LinkHeader& header, Drop drop, Deliver deliver) {
    auto entry = outstanding_.find(header.tag);
    if (entry == outstanding_.end() || (header.op != OP_PENDING && header.op != OP_COMPLETE)) {
        drop();
        return;
    }
    Request& request = entry->second;
    if (header.op == OP_PENDING) {
        drop();
        if (request.waiter != nullptr && !request.untilComplete) {
            request.waiter->pending = true;
            replyToWaiterLocked(request.waiter);
            request.waiter = nullptr;
            changed_.notify_all();
        }
        return;
    }
    DWORD count = 0;
    if (request.op == OP_WRITE) {
        drop();
        count = header.size < request.capacity ? header.size : request.capacity;
    } else {
        // READ and IOCTL data go straight into the caller's buffer; whatever exceeds it is
        // cut off with the rest of the datagram. The count never exceeds what arrived.
        DWORD delivered = deliver(request.capacity > 0 ? request.buffer : nullptr, request.capacity);
        count = header.size < delivered ? header.size : delivered;
    }
    completeLocked(entry, header.status, count);
}

Device::Took Device::takeDatagramLocked(std::unique_lock<std::mutex>& lock, bool block, ServedWait* served) {
    if (rings_) return takeRecordLocked(lock, block, served);
    unsigned char head[LINK_HEADER_SIZE];
    ssize_t got;
    int error = 0;
    lock.unlock();
    for (;;) {
        got = recv(fd_, head, LINK_HEADER_SIZE, MSG_PEEK | MSG_DONTWAIT);
        if (got >= 0) break;
        error = errno;
        if (error == EINTR) continue;
        if (!block || (error != EAGAIN && error != EWOULDBLOCK)) break;
        // A reply that comes within the spin bound is taken without sleeping. A served wait
        // keeps a gate of its own: what it waits for comes at the pace of the traffic.
        static thread_local SpinGate replyGate, servedGate;
        if ((served != nullptr ? servedGate : replyGate).spin([&] { return socketReadable(fd_); })) continue;
        if (!awaitDatagram(served)) break;  // woken: the caller looks at its request again
    }
    if (got > 0) noteLinkTraffic();
    bool hungUp = got == 0 && receivedTheEnd(fd_);
    if (got == 0 && !hungUp) discardDatagram(fd_);
    lock.lock();
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return Took::Nothing;
    if (got == 0 && !hungUp) return Took::One;
    if (got <= 0) {
        endConnectionLocked();
        return Took::Ended;
    }
    if (static_cast<size_t>(got) < LINK_HEADER_SIZE) {
        discardDatagram(fd_);
        return Took::One;
    }
    actOnLocked(decodeLinkHeader(head), [this] { discardDatagram(fd_); },
                [&](void* buffer, DWORD capacity) -> DWORD {
                    iovec parts[2] = {{head, LINK_HEADER_SIZE}, {buffer, capacity}};
                    msghdr message{};
                    message.msg_iov = parts;
                    message.msg_iovlen = buffer != nullptr ? 2 : 1;
                    ssize_t read;
                    do {
                        read = recvmsg(fd_, &message, MSG_DONTWAIT);
                    } while (read < 0 && errno == EINTR);
                    return read > static_cast<ssize_t>(LINK_HEADER_SIZE) ? static_cast<DWORD>(read - LINK_HEADER_SIZE)
                                                                         : 0;
                });
    return Took::One;
}

Device::Took Device::takeRecordLocked(std::unique_lock<std::mutex>& lock, bool block, ServedWait* served) {
    RingReader& in = rings_->in();
    bool ended = false;
    lock.unlock();
    while (!in.hasData()) {
        // With the ring empty, the socket says whether the driver is still there.
        if (port().socketEnded()) {
            ended = true;
            break;
        }
        if (!block) {
            lock.lock();
            return Took::Nothing;
        }
        static thread_local SpinGate replyGate, servedGate;
        if ((served != nullptr ? servedGate : replyGate).spin([&] { return in.hasData(); })) break;
        if (!rings_->maySleep()) break;
        bool came = awaitDatagram(served);
        rings_->awake();
        if (!came) {
            lock.lock();
            return Took::Nothing;  // woken: the caller looks at its request again
        }
    }
    lock.lock();
    uint32_t length = 0;
    RingNext next = ended ? RingNext::Empty : in.next(&length);
    if (ended || next == RingNext::Broken) {
        if (!ended) breakLink();
        endConnectionLocked();
        return Took::Ended;
    }
    if (next == RingNext::Empty) return Took::Nothing;
    noteLinkTraffic();
    auto pop = [&] { rings_->pop(); };
    if (length < LINK_HEADER_SIZE) {
        pop();  // malformed, as an empty datagram on the socket is
        return Took::One;
    }
    unsigned char head[LINK_HEADER_SIZE];
    in.copy(0, head, LINK_HEADER_SIZE);
    actOnLocked(decodeLinkHeader(head), pop, [&](void* buffer, DWORD capacity) -> DWORD {
        const size_t body = length - LINK_HEADER_SIZE;
        const size_t delivered = buffer == nullptr ? 0 : (body < capacity ? body : capacity);
        if (delivered > 0) in.copy(LINK_HEADER_SIZE, buffer, delivered);
        pop();
        return static_cast<DWORD>(delivered);
    });
    return Took::One;
}

void Device::receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!dead_) {
        expireCancelledLocked();
        if (reading_) {
            // An issuer reads: it hands the socket back when it has its reply. A cancelled
            // request still ends on time meanwhile.
            receiverParked_ = true;
            auto handedBack = [this] { return !reading_ || dead_; };
            if (cancelled_ == 0)
                changed_.wait(lock, handedBack);
            else
                changed_.wait_until(lock, nextGiveUpLocked(), handedBack);
            receiverParked_ = false;
            continue;
        }
        if (receiverNeededLocked()) setArmedLocked(true);
        const bool armed = armed_;
        lock.unlock();
        epoll_event ready{};
        int woke = 0;
        bool sawData = false;  // on the rings: a reply seen without epoll
        // While traffic is recent a datagram it waits for is polled for before sleeping.
        if (armed && rings_)
            sawData = receiverGate_.spin([&] { return rings_->in().hasData(); });
        else if (armed)
            receiverGate_.spin([&] { return (woke = epoll_wait(epoll_, &ready, 1, 0)) != 0; });
        if (armed && rings_ && !sawData) sawData = !rings_->maySleep();
        if (woke == 0 && !sawData) woke = epoll_wait(epoll_, &ready, 1, -1);
        int error = woke < 0 ? errno : 0;
        lock.lock();
        if (woke < 0 && error != EINTR) {
            endConnectionLocked();
            break;
        }
        if (woke <= 0 && !sawData) continue;
        if (woke > 0 && ready.data.u32 == WOKE_BY_TIMER) {
            uint64_t expirations;
            ssize_t drained = read(timer_, &expirations, sizeof expirations);
            (void)drained;
            continue;  // the loop's top completes what is due
        }
        if (woke > 0 && ready.data.u32 == WOKE_BY_LINK) armed_ = false;  // one-shot: it fired
        if (reading_) continue;
        reading_ = true;
        if (rings_) rings_->awake();  // the reader's to drain
        Took took;
        while ((took = takeDatagramLocked(lock, false)) == Took::One) {
        }
        releaseRoleLocked();
        if (took == Took::Ended) break;
    }
}

bool Device::setsEventLocked(HANDLE event) const {
    for (const auto& entry : outstanding_) {
        const Request& request = entry.second;
        if (request.waiter == nullptr && request.overlapped != nullptr && request.overlapped->hEvent == event)
            return true;
    }
    return false;
}

bool Device::serveWait(HANDLE event, ServedWait& wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // One served wait at a time; a second one sleeps as any other wait does.
    if (servedWake_ >= 0 || servedHolds_ || !setsEventLocked(event)) return false;
    for (;;) {
        if (dead_) return true;
        if (!reading_ && unreplied_ == 0) {
            takeRoleLocked();
            servedHolds_ = true;
            bool ended = false;
            for (;;) {
                // Every datagram taken is acted on, whoever it is for, as an issuer that reads
                // does. An issuer waiting for its reply gets the role: it is woken by the
                // driver itself then.
                ended = takeDatagramLocked(lock, true, &wait) == Took::Ended || dead_;
                if (ended || unreplied_ > 0) break;
                lock.unlock();
                const bool over = wait.over();
                lock.lock();
                if (over || wait.millisLeft() == 0) {
                    ended = true;
                    break;
                }
            }
            servedHolds_ = false;
            releaseRoleLocked();
            if (ended) return true;
        }
        // The role is someone else's: until it is handed back (releaseRoleLocked writes the
        // wait's wake-up), or the wait is over.
        servedWake_ = wait.wakeFd();
        lock.unlock();
        pollfd woken{wait.wakeFd(), POLLIN, 0};
        while (poll(&woken, 1, wait.millisLeft()) < 0 && errno == EINTR) {
        }
        const bool over = wait.over();
        lock.lock();
        servedWake_ = -1;
        if (over || wait.millisLeft() == 0) return true;
    }
}

BOOL Device::post(const void* body, DWORD bodySize, DWORD* bytesOut, OVERLAPPED* overlapped) {
    Posting posting{overlapped};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dead_) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return FALSE;
        }
        posting_.push_back(&posting);
        if (overlapped != nullptr) fillOverlapped(overlapped, STATUS_PENDING, 0);
    }
    if (overlapped != nullptr && overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);
    const LinkIo sending = send(LinkHeader{OP_WRITE, LINK_POSTED_TAG, 0, bodySize}, body, bodySize, &posting.abandoned);
    noteLinkTraffic();
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        posting_.erase(std::find(posting_.begin(), posting_.end(), &posting));
        if (sending != LinkIo::Done)
            error = posting.abandoned.load()   ? ERROR_OPERATION_ABORTED
                    : sending == LinkIo::TooBig ? ERROR_INVALID_PARAMETER
                                                : ERROR_DEVICE_NOT_CONNECTED;
        if (overlapped != nullptr) fillOverlapped(overlapped, error, error == 0 ? bodySize : 0);
    }
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    if (bytesOut != nullptr) *bytesOut = bodySize;
    if (overlapped != nullptr && overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
    return TRUE;
}

BOOL Device::issue(uint32_t op, uint32_t status, const void* body, DWORD bodySize, void* buffer,
                   DWORD capacity, DWORD* bytesOut, OVERLAPPED* overlapped) {
    if (op == OP_WRITE && postedWrites_ && isPostedWrite(static_cast<const unsigned char*>(body), bodySize))
        return post(body, bodySize, bytesOut, overlapped);
    // A control request may use one buffer for input and output. Its input is taken before
    // the request is registered: once registered, the reading thread may fill the buffer
    // with the answer, and nothing orders that after a read made while sending.
    std::vector<unsigned char> input;
    if (op == OP_IOCTL && body != nullptr) {
        const auto* bytes = static_cast<const unsigned char*>(body);
        input.assign(bytes, bytes + bodySize);
        body = input.data();
    }
    Waiter waiter;
    uint32_t tag;
    bool reading = false;  // this call holds the reading role
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dead_) {
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return FALSE;
        }
        tag = newTagLocked();
        Request request{op,
                        buffer,
                        op == OP_WRITE ? bodySize : capacity,
                        overlapped,
                        GetCurrentThreadId(),
                        &waiter,
                        overlapped == nullptr || !overlappedHandle_};
        outstanding_.emplace(tag, request);
        ++unreplied_;
        // A served wait that reads hands the role over, so that this call's reply wakes it.
        if (servedHolds_) wakeReader();
        if (overlapped != nullptr) fillOverlapped(overlapped, STATUS_PENDING, 0);
        // Taken before the request goes out, so that the receiver is not woken for the reply.
        if (!reading_) {
            takeRoleLocked();
            reading = true;
        }
    }
    // As on Windows, the event is reset when the operation starts.
    if (overlapped != nullptr && overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);

    uint32_t size = op == OP_WRITE ? bodySize : capacity;
    const LinkIo sending = send(LinkHeader{op, tag, status, size}, body, bodySize, &waiter.abandoned);
    const bool sent = sending == LinkIo::Done;
    noteLinkTraffic();

    std::unique_lock<std::mutex> lock(mutex_);
    waiter.sent = true;
    if (sent && waiter.cancelUnsent) {
        // A CancelIoEx came between registering the request and sending it. Its CANCEL goes
        // out only now, after the request: a driver that saw CANCEL first would keep the
        // request, and what it later put into it would be lost.
        lock.unlock();
        sendCancel(tag);
        lock.lock();
    }
    if (!sent) {
        auto entry = outstanding_.find(tag);
        if (entry != outstanding_.end()) {
            outstanding_.erase(entry);
            --unreplied_;
        }
        if (reading)
            releaseRoleLocked();
        else
            roleLeftFreeLocked();
        // A cancel that ended the call while it waited for room has given it its outcome.
        DWORD error = waiter.replied             ? waiter.status
                      : sending == LinkIo::TooBig ? ERROR_INVALID_PARAMETER
                                                  : ERROR_DEVICE_NOT_CONNECTED;
        if (overlapped != nullptr) fillOverlapped(overlapped, error, 0);
        lock.unlock();
        SetLastError(error);
        return FALSE;
    }
    while (!waiter.replied) {
        if (!reading && !reading_ && !dead_) {
            takeRoleLocked();
            reading = true;
        }
        if (!reading) {
            changed_.wait(lock);
            continue;
        }
        // Every datagram taken here is acted on, whoever it is for; the connection's end
        // completes this request too.
        takeDatagramLocked(lock, true);
    }
    if (reading) releaseRoleLocked();
    if (waiter.pending) {
        lock.unlock();
        // Whoever waits for the event may read the link for it meanwhile.
        if (overlapped != nullptr && overlapped->hEvent != nullptr) setEventServer(overlapped->hEvent, weak_from_this());
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (overlapped != nullptr) fillOverlapped(overlapped, waiter.status, waiter.count);
    lock.unlock();
    if (bytesOut != nullptr) *bytesOut = waiter.count;
    if (waiter.status != 0) {
        SetLastError(waiter.status);
        return FALSE;
    }
    if (overlapped != nullptr && overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
    return TRUE;
}

BOOL Device::result(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        ULONG_PTR status = overlapped->Internal;
        ULONG_PTR count = overlapped->InternalHigh;
        if (status == STATUS_PENDING) {
            if (!wait) {
                lock.unlock();
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            if (overlapped->hEvent == nullptr) {
                changed_.wait(lock, [&] { return overlapped->Internal != STATUS_PENDING; });
                continue;
            }
            HANDLE event = overlapped->hEvent;
            lock.unlock();
            if (WaitForSingleObject(event, INFINITE) == WAIT_FAILED) return FALSE;
            continue;
        }
        lock.unlock();
        if (bytes != nullptr) *bytes = static_cast<DWORD>(count);
        if (status != 0) {
            SetLastError(static_cast<DWORD>(status));
            return FALSE;
        }
        return TRUE;
    }
}

void Device::cancel(bool everyThread, const OVERLAPPED* which) {
    std::vector<uint32_t> tags;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        DWORD self = GetCurrentThreadId();
        bool waitersEnded = false;
        bool timed = false;
        const auto giveUpAt = std::chrono::steady_clock::now() + CANCEL_ANSWER_MS;
        for (auto entry = outstanding_.begin(); entry != outstanding_.end();) {
            Request& request = entry->second;
            bool chosen = which != nullptr ? request.overlapped == which
                                           : everyThread || (request.threadId == self && request.waiter == nullptr);
            if (!chosen) {
                ++entry;
                continue;
            }
            if (request.waiter != nullptr && !request.waiter->sent) {
                request.waiter->cancelUnsent = true;
                request.waiter->abandoned = true;  // a call still waiting for room stops waiting
            } else if (!request.cancelSent) {
                request.cancelSent = true;
                tags.push_back(entry->first);
            }
            if (request.waiter == nullptr && !request.cancelled) {
                // Answered PENDING: the driver completes it, or CANCEL_ANSWER_MS from now the
                // receiver does.
                request.cancelled = true;
                request.giveUpAt = giveUpAt;
                ++cancelled_;
                timed = true;
            }
            if (request.waiter == nullptr || request.threadId == self) {
                ++entry;
                continue;
            }
            // Its issuing call still waits for the first reply on another thread: that wait ends
            // now, whether or not the driver ever answers. A late reply names a tag that is no
            // longer outstanding and is dropped, so the caller's buffer is not touched again.
            auto ended = entry++;
            completeLocked(ended, ERROR_OPERATION_ABORTED, 0);
            waitersEnded = true;
        }
        // A posted write still waiting for room gives up; once placed there is nothing to cancel.
        for (Posting* posting : posting_)
            if (which != nullptr ? posting->overlapped == which : everyThread) posting->abandoned = true;
        // The issuer that holds the reading role may sleep on the socket; a call that waited
        // for the role will not take it now.
        if (waitersEnded) {
            wakeReader();
            roleLeftFreeLocked();
        }
        if (timed) {
            scheduleExpiryLocked();
            changed_.notify_all();  // a parked receiver waits until the first giveUpAt
        }
    }
    // Tags are not reused while outstanding, so a CANCEL that crosses the COMPLETE it asks
    // for names nothing the driver still holds.
    for (uint32_t tag : tags) sendCancel(tag);
}

}  // namespace zorvhost
