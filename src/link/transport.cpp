/*
 * Moves single datagrams over one end of a connection, either through the shared rings when the
 * port has them or through the socket itself. Both directions work alike: try without blocking,
 * give up once the deadline has passed, otherwise sleep and try again. The sleep is only a hint,
 * so its outcome is not reported and the next try decides. With rings, the socket is consulted
 * just for a hang-up, and stray datagrams on it are dropped and counted. A ring that reports
 * Broken makes the port shut the socket down.
 */
#include "link/transport.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zorvlink {

namespace {

using Clock = std::chrono::steady_clock;

// A wait as a deadline, and what is left of it for poll (rounded up, so that a wait never
// turns into a spin for its last fraction of a millisecond).
class Deadline {
public:
    // `forever_` must stay declared before `at_`, whose initialiser reads it. A negative wait is
    // replaced by zero here, and `at_` is then never consulted.
    explicit Deadline(LinkWait wait) : forever_(wait.count() < 0), at_(Clock::now() + (forever_ ? LinkWait{0} : wait)) {}
    bool passed() const { return !forever_ && Clock::now() >= at_; }
    int left() const {
        if (forever_) return -1;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
        // With 0.3 ms left this gives 1, not 0. With 90 s left it gives 60000: the caller's loop
        // finds the deadline not passed and sleeps again for the rest.
        return ms <= 0 ? 0 : ms > 60000 ? 60000 : int(ms);
    }

private:
    bool forever_;
    Clock::time_point at_;
};

void pollFor(pollfd* entries, nfds_t count, int timeoutMs) {
    while (poll(entries, count, timeoutMs) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool peerHungUp(int socket) {
    pollfd entry{socket, POLLRDHUP, 0};
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A poll that fails for another reason than a signal counts as a hang-up, so callers stop
    // instead of retrying.
    return ready != 0 && (ready < 0 || hangUpIn(entry.revents));
}

bool receivedTheEnd(int socket) {
    if (!peerHungUp(socket)) return false;
    // Bytes still queued after the hang-up mean that the 0 was an empty datagram before them.
    int queued = 0;
    return ioctl(socket, SIOCINQ, &queued) != 0 || queued <= 0;
}

// ------------------------------------------------------------------------------ sending

LinkIo LinkPort::send(const LinkHeader& header, const void* body, size_t bodyBytes, LinkWait wait) {
    unsigned char head[LINK_HEADER_SIZE];
    encodeLinkHeader(head, header);
    return sendRaw(head, sizeof head, body, bodyBytes, wait);
}

LinkIo LinkPort::sendRaw(const void* first, size_t firstBytes, const void* second, size_t secondBytes,
                         LinkWait wait) {
    const Deadline deadline(wait);
    if (rings_ != nullptr) {
        for (;;) {
            switch (rings_->send(first, firstBytes, second, secondBytes)) {
            case RingPut::Done:
                return LinkIo::Done;
            case RingPut::TooBig:
                return LinkIo::TooBig;
            case RingPut::Broken:
                return breakLink();
            case RingPut::Full:
                break;
            }
            if (wait == LINK_NOW) {
                // Without waiting, the driver's side still asks to be woken once there is room,
                // and looks once more in case the room came before the peer could see it asked.
                if (rings_->side() == RingLink::Side::Driver && !rings_->mayWaitForRoom(firstBytes + secondBytes))
                    continue;
                return LinkIo::Again;
            }
            // Checked only after the put found the ring full: a peer that is gone takes nothing
            // out, so room would never come.
            if (socket_ >= 0 && peerHungUp(socket_)) return LinkIo::Ended;
            if (deadline.passed()) return LinkIo::Again;
            rings_->awaitRoom(firstBytes + secondBytes, socket_, deadline.left());
        }
    }
    iovec parts[2] = {{const_cast<void*>(first), firstBytes}, {const_cast<void*>(second), secondBytes}};
    msghdr message{};
    message.msg_iov = parts;
    // One part is still passed when both are empty, and an empty datagram goes out.
    message.msg_iovlen = secondBytes > 0 ? 2 : 1;
    for (;;) {
        // MSG_DONTWAIT keeps the waiting in poll below, where the deadline bounds it, even if the
        // socket is a blocking one. MSG_NOSIGNAL turns a vanished peer into an error, returned as
        // Ended, rather than a SIGPIPE that could end the process.
        if (sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return LinkIo::Done;
        if (errno == EINTR) continue;
        if (errno == EMSGSIZE) return LinkIo::TooBig;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return LinkIo::Ended;
        if (deadline.passed()) return LinkIo::Again;
        pollfd room{socket_, POLLOUT, 0};
        pollFor(&room, 1, deadline.left());
    }
}

// ------------------------------------------------------------------------------ receiving

LinkIo LinkPort::receive(void* buffer, size_t capacity, size_t* length, LinkWait wait, std::vector<int>* descriptors) {
    const Deadline deadline(wait);
    for (;;) {
        if (rings_ != nullptr) {
            uint32_t got = 0;
            switch (rings_->take(buffer, capacity, &got)) {
            case RingNext::Ready:
                *length = got;
                return LinkIo::Done;
            case RingNext::Broken:
                return breakLink();
            case RingNext::Empty:
                break;
            }
            // The ring was empty a moment ago, but the peer may have written and then hung up
            // since. Hence the order: look for the hang-up first, then at the ring again.
            if (socketEnded()) {
                // What the peer wrote before it hung up comes first.
                if (rings_->in().hasData()) continue;
                return LinkIo::Ended;
            }
            if (deadline.passed()) return LinkIo::Again;
            rings_->awaitData(socket_, deadline.left());
            continue;
        }
        const LinkIo io = receiveSocket(buffer, capacity, length, descriptors);
        if (io != LinkIo::Again || deadline.passed()) return io;
        pollfd readable{socket_, POLLIN, 0};
        pollFor(&readable, 1, deadline.left());
    }
}

LinkIo LinkPort::receiveSocket(void* buffer, size_t capacity, size_t* length, std::vector<int>* descriptors) {
    ssize_t got;
    if (descriptors != nullptr) {
        int fds[8];
        int kept = 0;
        got = receiveWithDescriptors(socket_, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC, fds, 8, &kept);
        // The caller owns these from here on and has to close them. Its vector is added to, not
        // cleared.
        descriptors->insert(descriptors->end(), fds, fds + kept);
    } else {
        do {
            // MSG_TRUNC makes recv return the datagram's whole length: 5000 bytes received into a
            // buffer of 4096 give 5000, with the first 4096 stored.
            got = recv(socket_, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
        } while (got < 0 && errno == EINTR);
    }
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? LinkIo::Again : LinkIo::Ended;
    if (got == 0 && receivedTheEnd(socket_)) return LinkIo::Ended;
    *length = size_t(got);
    return LinkIo::Done;
}

bool LinkPort::socketEnded() {
    if (socket_ < 0) return false;
    for (;;) {
        pollfd entry{socket_, POLLIN | POLLRDHUP, 0};
        const int ready = poll(&entry, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        if (ready < 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
        // The rings carry every datagram: one on the socket is dropped.
        unsigned char scratch[1];
        // One byte of room is enough, because a SOCK_SEQPACKET receive discards whatever part of
        // the datagram does not fit. Each pass of the outer loop thus removes one datagram, until
        // poll finds nothing or a hang-up.
        while (recv(socket_, scratch, sizeof scratch, MSG_DONTWAIT) < 0 && errno == EINTR) {
        }
        ++dropped_;
    }
}

LinkIo LinkPort::breakLink() {
    // Shutting down both directions lets the peer see a hang-up. The descriptor stays open, since
    // its owner closes it.
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
    return LinkIo::Broken;
}

}  // namespace zorvlink
