#include "link_end_linux.h"

#include <sys/socket.h>
#include <unistd.h>

namespace zorvtest {

using namespace zorvlink;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t SCRATCH_BYTES = LINK_MAX_DATAGRAM;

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

bool LinkEnd::asksForPostedWrites(const Bytes& open) {
    return open.size() >= LINK_HEADER_SIZE &&
           openAsksForPostedWrites(open.data() + LINK_HEADER_SIZE, open.size() - LINK_HEADER_SIZE);
}

bool LinkEnd::isPosted(const unsigned char* datagram, size_t bytes) const {
    return posted_ && bytes >= LINK_HEADER_SIZE && decodeLinkHeader(datagram).op == OP_WRITE &&
           isPostedWrite(datagram + LINK_HEADER_SIZE, bytes - LINK_HEADER_SIZE);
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
        return sendLocked(head, sizeof head, nullptr, 0);
    }
    const bool posted = takePosted_ && asksForPostedWrites(open);
    int error = 0;
    if (!sendRingOffer(socket_, 0, ringBytes, link->fds(), LINK_FD_COUNT, &error,
                       posted ? LINK_FEATURE_SHARED_RINGS | LINK_FEATURE_POSTED_WRITES : LINK_FEATURE_SHARED_RINGS))
        return false;
    rings_ = std::move(link);
    posted_ = posted;
    return true;
}

bool LinkEnd::send(const LinkHeader& header, const void* body, size_t bodyBytes) {
    unsigned char head[LINK_HEADER_SIZE];
    encodeLinkHeader(head, header);
    std::lock_guard<std::mutex> lock(sending_);
    return sendLocked(head, sizeof head, body, bodyBytes);
}

bool LinkEnd::sendRaw(const void* bytes, size_t count) {
    std::lock_guard<std::mutex> lock(sending_);
    return sendLocked(bytes, count, nullptr, 0);
}

bool LinkEnd::sendLocked(const void* first, size_t firstBytes, const void* second, size_t secondBytes) {
    if (hungUp_) return false;
    // hangUp() from another thread ends a wait for room: the socket then reports its end.
    switch (port().sendRaw(first, firstBytes, second, secondBytes, LINK_FOREVER)) {
    case LinkIo::Done:
        return true;
    case LinkIo::Broken:
        hangUp();  // the library's tail is impossible: this end cannot go on
        return false;
    default:
        return false;
    }
}

LinkEnd::Received LinkEnd::receive(Bytes* datagram, std::chrono::milliseconds limit) {
    const bool forever = limit < std::chrono::milliseconds::zero();
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + limit;
    for (;;) {
        if (hungUp_) return Received::HungUp;
        const auto left = forever ? LINK_FOREVER
                                  : std::max(LINK_NOW, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        size_t length = 0;
        switch (port().receive(scratch_.get(), SCRATCH_BYTES, &length, left)) {
        case LinkIo::Done:
            // Shorter than a header, or longer than the link carries: malformed, dropped.
            if (length >= LINK_HEADER_SIZE && length <= SCRATCH_BYTES) {
                datagram->assign(scratch_.get(), scratch_.get() + length);
                return Received::Datagram;
            }
            if (!forever && Clock::now() >= deadline) return Received::TimedOut;
            continue;
        case LinkIo::Ended:
        case LinkIo::Broken:
            hangUp();
            return Received::HungUp;
        default:
            return Received::TimedOut;
        }
    }
}

void LinkEnd::hangUp() {
    hungUp_ = true;
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
}

}  // namespace zorvtest
