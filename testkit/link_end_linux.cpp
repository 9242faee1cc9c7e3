#include "link_end_linux.h"

#include <cerrno>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvtest {

using namespace zorvlink;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t SCRATCH_BYTES = LINK_MAX_DATAGRAM;
// A sender waiting for room looks at the ring again this often: the receiver's own wake-up
// clears the flag that asks the library to wake it (both sleep on the one eventfd).
constexpr int ROOM_RECHECK_MS = 2;

// Milliseconds left until `deadline` for poll: -1 waits for ever.
int remaining(Clock::time_point deadline, bool forever) {
    if (forever) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > 60000 ? 60000 : int(left);
}

bool hangUpIn(short revents) { return (revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0; }

}  // namespace

constexpr std::chrono::milliseconds LinkEnd::FOREVER;

LinkEnd::LinkEnd(int socket) : socket_(socket), scratch_(new unsigned char[SCRATCH_BYTES]) {
    if (socket_ < 0) hungUp_ = true;
}

LinkEnd::~LinkEnd() {
    rings_.reset();
    if (socket_ >= 0) ::close(socket_);
}

bool LinkEnd::asksForRings(const Bytes& open) {
    return open.size() >= LINK_HEADER_SIZE && openAsksForRings(open.data() + LINK_HEADER_SIZE, open.size() - LINK_HEADER_SIZE);
}

bool LinkEnd::answerOpen(const Bytes& open, uint32_t status, bool offerRings, uint32_t ringBytes) {
    std::lock_guard<std::mutex> lock(sending_);
    if (hungUp_ || rings_) return false;
    // Rings are offered only in an answer that allows the open, and only when asked for.
    std::unique_ptr<RingLink> link(status == 0 && offerRings && asksForRings(open) ? RingLink::create(ringBytes)
                                                                                  : nullptr);
    if (!link) {
        unsigned char head[LINK_HEADER_SIZE];
        encodeLinkHeader(head, LinkHeader{OP_COMPLETE, 0, status, 0});
        return sendSocket(head, sizeof head, nullptr, 0);
    }
    int error = 0;
    if (!sendRingOffer(socket_, 0, ringBytes, link->fds(), LINK_FD_COUNT, &error)) return false;
    rings_ = std::move(link);
    return true;
}

// ------------------------------------------------------------------------------ sending

bool LinkEnd::send(const LinkHeader& header, const void* body, size_t bodyBytes) {
    unsigned char head[LINK_HEADER_SIZE];
    encodeLinkHeader(head, header);
    std::lock_guard<std::mutex> lock(sending_);
    return rings_ ? sendRings(head, sizeof head, body, bodyBytes) : sendSocket(head, sizeof head, body, bodyBytes);
}

bool LinkEnd::sendRaw(const void* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(sending_);
    return rings_ ? sendRings(bytes, count, nullptr, 0) : sendSocket(bytes, count, nullptr, 0);
}

bool LinkEnd::sendSocket(const void* first, size_t firstBytes, const void* second, size_t secondBytes) {
    if (hungUp_) return false;
    iovec parts[2] = {{const_cast<void*>(first), firstBytes}, {const_cast<void*>(second), secondBytes}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = secondBytes > 0 ? 2 : 1;
    for (;;) {
        if (sendmsg(socket_, &message, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool LinkEnd::sendRings(const void* first, size_t firstBytes, const void* second, size_t secondBytes) {
    for (;;) {
        if (hungUp_) return false;
        switch (rings_->out().put(first, firstBytes, second, secondBytes)) {
        case RingPut::Done:
            rings_->written();
            return true;
        case RingPut::TooBig:
            return false;
        case RingPut::Broken:
            hangUp();  // the library's tail is impossible: this end cannot go on
            return false;
        case RingPut::Full:
            break;
        }
        rings_->waitingForRoom();
        if (rings_->out().roomFor(firstBytes + secondBytes)) continue;
        pollfd watched[2] = {{rings_->wakeFd(), POLLIN, 0}, {socket_, POLLRDHUP, 0}};
        while (poll(watched, 2, ROOM_RECHECK_MS) < 0 && errno == EINTR) {
        }
        if (hangUpIn(watched[1].revents)) return false;
        // With no receiver asleep on the eventfd, its count is this sender's to take; otherwise
        // the receiver takes it when it wakes.
        std::unique_lock<std::mutex> asleep(sleeping_, std::try_to_lock);
        if (asleep.owns_lock() && (watched[0].revents & POLLIN) != 0) {
            uint64_t count;
            ssize_t drained = read(rings_->wakeFd(), &count, sizeof count);
            (void)drained;
        }
    }
}

// ------------------------------------------------------------------------------ receiving

LinkEnd::Received LinkEnd::receive(Bytes* datagram, std::chrono::milliseconds limit) {
    const bool forever = limit < std::chrono::milliseconds::zero();
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + limit;
    return rings_ ? receiveRings(datagram, deadline, forever) : receiveSocket(datagram, deadline, forever);
}

bool LinkEnd::takeFromSocket(Bytes* datagram) {
    ssize_t got;
    do {
        got = recv(socket_, scratch_.get(), SCRATCH_BYTES, MSG_DONTWAIT | MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) {
        // recv gives 0 both for an empty datagram and for the end; the hang-up tells them
        // apart, and bytes still queued after a hang-up mean the 0 was a datagram before them.
        pollfd entry{socket_, POLLRDHUP, 0};
        if (poll(&entry, 1, 0) == 0 || !hangUpIn(entry.revents)) return true;
        int queued = 0;
        return ioctl(socket_, SIOCINQ, &queued) == 0 && queued > 0;
    }
    if (datagram != nullptr && size_t(got) >= LINK_HEADER_SIZE && size_t(got) <= SCRATCH_BYTES)
        datagram->assign(scratch_.get(), scratch_.get() + got);
    return true;
}

LinkEnd::Received LinkEnd::receiveSocket(Bytes* datagram, Clock::time_point deadline, bool forever) {
    for (;;) {
        if (hungUp_) return Received::HungUp;
        pollfd entry{socket_, POLLIN, 0};
        int ready;
        do {
            ready = poll(&entry, 1, remaining(deadline, forever));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) return Received::TimedOut;
        datagram->clear();
        if (!takeFromSocket(datagram)) {
            hungUp_ = true;
            return Received::HungUp;
        }
        if (!datagram->empty()) return Received::Datagram;
        if (!forever && Clock::now() >= deadline) return Received::TimedOut;
    }
}

LinkEnd::Received LinkEnd::receiveRings(Bytes* datagram, Clock::time_point deadline, bool forever) {
    RingReader& in = rings_->in();
    for (;;) {
        if (hungUp_) return Received::HungUp;
        uint32_t length = 0;
        switch (in.next(&length)) {
        case RingNext::Ready: {
            const bool whole = length >= LINK_HEADER_SIZE;
            if (whole) {
                datagram->resize(length);
                in.copy(0, datagram->data(), length);
            }
            in.pop();
            rings_->taken();
            if (whole) return Received::Datagram;
            continue;
        }
        case RingNext::Broken:
            hangUp();
            return Received::HungUp;
        case RingNext::Empty:
            break;
        }
        if (peerGone_) {
            hungUp_ = true;
            return Received::HungUp;
        }
        const int wait = remaining(deadline, forever);
        std::unique_lock<std::mutex> asleep(sleeping_);
        rings_->sleeping();
        if (in.hasData()) {
            rings_->awake();
            continue;
        }
        pollfd watched[2] = {{rings_->wakeFd(), POLLIN, 0}, {socket_, POLLIN | POLLRDHUP, 0}};
        int ready;
        do {
            ready = poll(watched, 2, wait);
        } while (ready < 0 && errno == EINTR);
        rings_->awake();
        asleep.unlock();
        if (hangUpIn(watched[1].revents)) {
            peerGone_ = true;  // after whatever the ring still holds
        } else if ((watched[1].revents & POLLIN) != 0) {
            if (!takeFromSocket(nullptr)) peerGone_ = true;  // the socket carries nothing now: dropped
        }
        if (ready == 0 && !in.hasData()) return Received::TimedOut;
    }
}

void LinkEnd::hangUp() {
    hungUp_ = true;
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
}

}  // namespace zorvtest
