// zorvnet's event loop: it serves the device link to the library on a Unix SOCK_SEQPACKET
// socket and relays the configured forwarding pairs, reporting every filtered connection and
// datagram to the library and carrying it only as the library answers. One thread serves the
// device socket, one or more relay (each its share of the connections); every socket
// non-blocking, driven by epoll.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"

namespace zorvnet {

// Milliseconds for the idle timeout of UDP endpoints. Tests substitute a clock they move.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t nowMs() = 0;
};

class OwnerSource;  // owner_lookup.h

class Driver {
public:
    // devicePath: where the device socket is made (<root>/devices/Ctrl<name>). clock: null
    // for the monotonic clock; owners: null for the system's owner lookups (transparent mode).
    // Either, when given, must outlive the driver.
    Driver(Config config, std::string devicePath, Clock* clock = nullptr, OwnerSource* owners = nullptr);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Binds the forwarding listeners and the device socket. False with a reason in `error`.
    bool start(std::string& error);

    // The listening addresses as bound (a port 0 in the configuration is resolved here).
    const std::vector<Address>& listenAddresses() const;

    // The relaying threads run() runs, the calling one included: as configured, or the default.
    uint32_t relayThreads() const;

    // Connections and endpoints served at once: as configured, capped by what the descriptor
    // limit at start() allows (all it allows when the configuration says 0).
    uint32_t maxConnections() const;

    // Runs until stop(): the first relay on the calling thread, the others and the device
    // socket on threads of their own and, in transparent mode, the owner lookups and the
    // inbound-port checks on theirs; all of them end before this returns. An owner source given
    // to the constructor is asked from one quick and one thorough lookup thread, however many
    // relays there are.
    void run();

    // Both may be called from any thread, and stop() from a signal handler.
    void stop();
    void wake();  // re-reads the clock (after a test moved it)

    // Bytes of events waiting for the library's reads, those a relay has not yet handed over included.
    size_t queuedEventBytes() const;
    // The most bytes one direction of a connection has held for its destination since start, as
    // of each relay's last turn: posted data a slow destination could not take yet.
    size_t largestHeldBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvnet
