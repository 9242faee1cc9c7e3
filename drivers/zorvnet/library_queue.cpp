// The library's side, shared by every relay and the link server: the session, the events on
// their way, the reads they complete, the owners of what closed, and the datagrams to send. One
// lock covers all of it, so the datagrams go out in the order they were made whichever thread
// made them, and a read completion's events are those handed over before it. On the shared
// rings the thread that makes a datagram puts it into the reply ring itself: an event reaches
// the library without a hand-off to the link thread.
#include "driver_impl.h"

#include <algorithm>

namespace zorvnet {

Handoffs::Handoffs(size_t relayCount) {
    for (size_t i = 0; i < std::max<size_t>(relayCount, 1); ++i) relays.push_back(std::make_unique<RelayInbox>());
    library.taken.resize(relays.size());
}

void Handoffs::stop() {
    stopping.store(true, std::memory_order_release);
    wakeAll();
    linkWake.ring();
}

void Handoffs::wakeAll() {
    for (auto& relay : relays) relay->wake.ring();
}

bool Handoffs::takeSlot(uint32_t max) {
    uint32_t live = liveConnections.load(std::memory_order_relaxed);
    do {
        if (live >= max) return false;
    } while (!liveConnections.compare_exchange_weak(live, live + 1, std::memory_order_relaxed));
    return true;
}

// A slot that comes free while every one was taken lets the relays accept again.
void Handoffs::giveSlot(uint32_t max) {
    if (liveConnections.fetch_sub(1, std::memory_order_relaxed) < max) return;
    for (auto& relay : relays) relay->raise(relay->recheck);
}

bool Handoffs::queueLocked(uint64_t device, std::string&& datagram) {
    // Into the ring at once when nothing waits before it; a full ring, or one whose reader broke
    // the rules, is left to the link server, which waits for room or ends the session.
    if (library.ring && device == library.session && library.toLink.empty() &&
        library.ring->send(datagram.data(), datagram.size()) == RingPut::Done)
        return false;
    handedBytes.fetch_add(datagram.size(), std::memory_order_acq_rel);
    library.toLink.push_back(Outbound{device, std::move(datagram)});
    return true;
}

bool Handoffs::replyLocked(uint64_t device, uint32_t tag, uint32_t status) {
    return queueLocked(device, linkHeader(OP_COMPLETE, tag, status, 0, 0));
}

void Handoffs::sendToLibrary(uint64_t device, std::string&& datagram) {
    bool linkWanted;
    {
        std::lock_guard<std::mutex> lock(library.mutex);
        linkWanted = queueLocked(device, std::move(datagram));
    }
    if (linkWanted) linkWake.notify();
}

bool Handoffs::takeOutbound(std::deque<Outbound>& out, bool& broken) {
    broken = false;
    std::lock_guard<std::mutex> lock(library.mutex);
    library.ringFull = false;
    bool any = false;
    while (!library.toLink.empty()) {
        Outbound& next = library.toLink.front();
        if (library.ring && next.device == library.session) {
            const size_t bytes = next.datagram.size();
            RingPut put = library.ring->send(next.datagram.data(), bytes);
            // Asks the library to wake this thread once there is room, then looks once more.
            while (put == RingPut::Full && !library.ring->mayWaitForRoom(bytes))
                put = library.ring->send(next.datagram.data(), bytes);
            if (put == RingPut::Full) {
                library.ringFull = true;
                break;
            }
            if (put != RingPut::Done) {
                broken = true;  // a lost reply would hang its caller: the session ends
                break;
            }
            handedBytes.fetch_sub(bytes, std::memory_order_acq_rel);
        } else {
            out.push_back(std::move(next));
        }
        library.toLink.pop_front();
        any = true;
    }
    return any;
}

bool Handoffs::outboundWaiting() {
    std::lock_guard<std::mutex> lock(library.mutex);
    return !library.toLink.empty() && !library.ringFull;
}

void Handoffs::sessionOpened(uint64_t device, RingLink* ring) {
    std::lock_guard<std::mutex> lock(library.mutex);
    library.session = device;
    library.ring = ring;
    library.ringFull = false;
}

// Events belong to one session: what the library did not take is dropped with its reads, the
// owners of what closed and its rules. What the relays still hold of it goes when they hand it
// over, or when they see the session end.
void Handoffs::sessionEnded(uint64_t device) {
    std::lock_guard<std::mutex> lock(library.mutex);
    if (library.session != device) return;
    library.session = 0;
    library.ring = nullptr;
    library.ringFull = false;
    for (const Event& event : library.events) library.eventBytes.fetch_sub(event.message.size(), std::memory_order_relaxed);
    library.events.clear();
    library.reads.clear();
    library.closedOwners.clear();
    rules.clear();
}

void Handoffs::readRequest(uint64_t device, uint32_t tag, uint32_t size) {
    std::vector<bool> tookFrom(relays.size());
    bool eased = false, linkWanted = false;
    {
        std::lock_guard<std::mutex> lock(library.mutex);
        // The library reads again only once it has walked the batches it had: it asks no more
        // about what they closed.
        for (auto it = library.closedOwners.begin(); it != library.closedOwners.end();)
            it = it->second.delivered ? library.closedOwners.erase(it) : std::next(it);
        if (size < MESSAGE_HEADER_SIZE) {
            linkWanted = replyLocked(device, tag, ERROR_INVALID_PARAMETER);
        } else if (library.reads.size() >= MAX_PENDING_READS) {
            linkWanted = replyLocked(device, tag, ERROR_BUSY);
        } else {
            library.reads.push_back(PendingRead{device, tag, size});
            deliverLocked(tookFrom, eased, linkWanted);
            for (const PendingRead& read : library.reads)
                if (read.device == device && read.tag == tag) {
                    linkWanted = queueLocked(device, linkHeader(OP_PENDING, tag, 0, 0, 0)) || linkWanted;
                    break;
                }
        }
    }
    afterDelivery(tookFrom, eased, linkWanted);
}

// Every write and control request completes at once: only a read can be cancelled.
void Handoffs::cancelRequest(uint64_t device, uint32_t tag) {
    std::lock_guard<std::mutex> lock(library.mutex);
    for (auto it = library.reads.begin(); it != library.reads.end(); ++it) {
        if (it->device == device && it->tag == tag) {
            library.reads.erase(it);
            replyLocked(device, tag, ERROR_OPERATION_ABORTED);  // on the link thread: sent this turn
            return;
        }
    }
}

void Handoffs::handOver(uint64_t session, std::deque<Event>& staged) {
    std::vector<bool> tookFrom(relays.size());
    bool eased = false, linkWanted = false;
    {
        std::lock_guard<std::mutex> lock(library.mutex);
        if (session == 0 || session != library.session) {
            for (const Event& event : staged) library.eventBytes.fetch_sub(event.message.size(), std::memory_order_relaxed);
            staged.clear();
        } else if (library.events.empty()) {
            library.events.swap(staged);
        } else {
            for (Event& event : staged) library.events.push_back(std::move(event));
            staged.clear();
        }
        if (library.reads.empty() || library.events.empty()) return;
        deliverLocked(tookFrom, eased, linkWanted);
    }
    afterDelivery(tookFrom, eased, linkWanted);
}

void Handoffs::deliverLocked(std::vector<bool>& tookFrom, bool& eased, bool& linkWanted) {
    const size_t before = library.eventBytes.load(std::memory_order_relaxed);
    while (!library.reads.empty() && !library.events.empty()) {
        PendingRead read = library.reads.front();
        library.reads.pop_front();
        size_t room = std::min<size_t>(read.size, MAX_BATCH);
        if (library.events.front().message.size() > room) {
            linkWanted = replyLocked(read.device, read.tag, ERROR_INSUFFICIENT_BUFFER) || linkWanted;
            continue;
        }
        // The events are copied once, straight into the completion datagram.
        size_t batchBytes = 0;
        for (auto it = library.events.begin(); it != library.events.end() && batchBytes + it->message.size() <= room; ++it)
            batchBytes += it->message.size();
        std::string datagram = linkHeader(OP_COMPLETE, read.tag, 0, uint32_t(batchBytes), batchBytes);
        while (!library.events.empty() && datagram.size() - LINK_HEADER + library.events.front().message.size() <= room) {
            Event& event = library.events.front();
            if (event.code == MSG_TCP_CLOSED || event.code == MSG_UDP_CLOSED) {
                auto closed = library.closedOwners.find({event.id, event.code == MSG_TCP_CLOSED ? OWNER_KIND_TCP : OWNER_KIND_UDP});
                if (closed != library.closedOwners.end()) closed->second.delivered = true;
            }
            datagram += event.message;
            const size_t relay = relayOf(event.id);
            library.taken[relay].push_back(TakenEvent{event.code, event.id, event.message.size() - MESSAGE_HEADER_SIZE});
            tookFrom[relay] = true;
            library.eventBytes.fetch_sub(event.message.size(), std::memory_order_relaxed);
            library.events.pop_front();
        }
        linkWanted = queueLocked(read.device, std::move(datagram)) || linkWanted;
    }
    // A relay that stopped reading at the limit starts again once half of it is taken.
    eased = before > EVENT_LIMIT / 2 && library.eventBytes.load(std::memory_order_relaxed) < before;
}

// Outside the lock: the link server sends what waits for it, and the relays whose events went
// learn of it.
void Handoffs::afterDelivery(const std::vector<bool>& tookFrom, bool eased, bool linkWanted) {
    if (linkWanted) linkWake.notify();
    for (size_t i = 0; i < relays.size(); ++i) {
        if (tookFrom[i]) relays[i]->raise(relays[i]->eventsTaken);
        if (eased) relays[i]->raise(relays[i]->recheck);
    }
}

void Handoffs::takeTaken(size_t relay, std::vector<TakenEvent>& out) {
    out.clear();
    std::lock_guard<std::mutex> lock(library.mutex);
    out.swap(library.taken[relay]);
}

void Handoffs::keepClosedOwner(uint64_t session, uint64_t id, uint32_t kind, const std::shared_ptr<const OwnerInfo>& owner) {
    std::lock_guard<std::mutex> lock(library.mutex);
    if (session == 0 || session != library.session) return;
    library.closedOwners[{id, kind}] = LibraryQueue::ClosedOwner{owner, false};
}

std::shared_ptr<const OwnerInfo> Handoffs::closedOwner(uint64_t id, uint32_t kind) {
    std::lock_guard<std::mutex> lock(library.mutex);
    auto closed = library.closedOwners.find({id, kind});
    return closed != library.closedOwners.end() ? closed->second.owner : nullptr;
}

}  // namespace zorvnet
