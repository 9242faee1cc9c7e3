// A driver double that serves a device in the host root from inside the test process. The
// interface is platform-neutral: on Linux it listens on <root>/devices/<Name> and speaks the
// device link itself (driver_double_linux.cpp).
//
// Every call may be made from any thread while the library runs. Waits take a real-time limit
// and only synchronise the test with the library; they never measure it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wire.h"

namespace zorvtest {

// What the double does with a write.
struct WriteRule {
    enum Action {
        Accept,      // complete with `count` bytes, or all of them when count is 0
        AcceptZero,  // complete with 0 bytes
        Fail,        // complete at once with `error`
        Pend,        // stay pending until released or cancelled
        Silent,      // never answered, not even PENDING, nor its cancel (on Windows as Pend)
    };
    Action action = Accept;
    uint32_t count = 0;
    uint32_t error = 0;
    bool pendingFirst = false;  // Accept, AcceptZero: answer PENDING first, then complete

    static WriteRule accept(uint32_t count = 0) { return WriteRule{Accept, count, 0, false}; }
    static WriteRule acceptLater(uint32_t count = 0) { return WriteRule{Accept, count, 0, true}; }
    static WriteRule acceptZero() { return WriteRule{AcceptZero, 0, 0, false}; }
    static WriteRule fail(uint32_t error) { return WriteRule{Fail, 0, error, false}; }
    static WriteRule pend() { return WriteRule{Pend, 0, 0, false}; }
    static WriteRule silent() { return WriteRule{Silent, 0, 0, false}; }
};

// What the double answers to an address query.
struct AddressAnswer {
    enum Mode {
        Fill,       // the 44-byte buffer back, `address` at offset 16
        NoBytes,    // success with 0 bytes returned
        Fail,       // complete with `error`
        Pend,       // stay pending until cancelled
    };
    Mode mode = Fill;
    Address address{};
    uint32_t error = 0;
};

// What the double answers to an owner query (QUERY_OWNER).
struct OwnerAnswer {
    enum Mode {
        Fill,  // the input's header with length OWNER_RECORD_BYTES, then `record` (zero-padded)
        Fail,  // complete with `error` (1: a driver that does not know the query)
        Pend,  // stay pending until cancelled
    };
    Mode mode = Fill;
    Bytes record = ownerRecord(OWNER_NO_UID, 0, "", "");
    uint32_t error = 0;

    static OwnerAnswer fill(const Bytes& record) { return OwnerAnswer{Fill, record, 0}; }
    static OwnerAnswer fail(uint32_t error) { return OwnerAnswer{Fail, {}, error}; }
};

struct RecordedRequest {
    enum Kind { Write, Ioctl };
    Kind kind = Write;
    uint32_t ioctlCode = 0;   // Ioctl
    uint32_t outputSize = 0;  // Ioctl: the output buffer size the library gave
    Bytes raw;                // the bytes written, or the ioctl's input bytes
    Decoded message;          // Write: the decoded request
    bool posted = false;      // Write: a posted write, taken without an answer
    bool cancelled = false;   // it was pending and the library cancelled it
};

class DriverDouble {
public:
    // Serves the device \\.\<name> in the current host root. serving() tells whether it could.
    explicit DriverDouble(const std::string& name);
    ~DriverDouble();
    DriverDouble(const DriverDouble&) = delete;
    DriverDouble& operator=(const DriverDouble&) = delete;

    bool serving() const;

    // Opens: the answer to every following open (0 allows it), and the count of connections
    // open right now.
    void setOpenAnswer(uint32_t error);
    size_t openConnections() const;
    // The last OPEN the double received, header and body, as it came; empty before the first
    // and on Windows, where an open is no datagram.
    Bytes lastOpen() const;
    // Whether an allowed open that asks for the device link's shared-memory rings gets them
    // (on by default); off, every connection stays on the socket. The Windows double, which has
    // no such transport, ignores it.
    void offerSharedRings(bool on);
    // Whether a connection that gets the rings takes posted writes with them when the OPEN asks
    // (off by default): its data writes are then recorded and never answered, and the write
    // rules below apply to its other writes only. The Windows double ignores it.
    void takePostedWrites(bool on);

    // Reads. A queued batch answers the oldest waiting read (or the next one); with none
    // queued a read stays pending. reportedCount replaces the byte count the read reports.
    void queueBatch(const Bytes& bytes);
    void queueBatch(const Bytes& bytes, uint32_t reportedCount);
    void queueMessages(const std::vector<Bytes>& messages) { queueBatch(batch(messages)); }
    // A batch the double has ready but hands over at the last moment, as a driver does whose
    // read completion crosses the library's next request on the way: once a write of
    // `afterCode` has been answered, the batch completes the oldest waiting read just before the
    // double handles the next request of any kind (a write, an address query, or a cancel, which
    // then finds that read completed already). With no read waiting then, it is queued as
    // queueBatch queues it.
    void queueBatchAfterWrite(uint32_t afterCode, const Bytes& bytes);
    // Answer reads PENDING first even when a batch is ready (off: such reads complete at once).
    void setReadsPendFirst(bool on);
    size_t readsReceived() const;
    size_t readsWaiting() const;
    size_t readsCancelled() const;
    bool waitForReadsWaiting(size_t count, std::chrono::milliseconds limit);
    bool waitForReadsReceived(size_t count, std::chrono::milliseconds limit);

    // Requests (writes and ioctls) in the order they arrived.
    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    bool waitForRequests(size_t count, std::chrono::milliseconds limit);

    // Write outcomes: `standing` for every write without a one-shot rule; one-shot rules are
    // used up one per write, in order.
    void setWriteRule(const WriteRule& standing);
    void queueWriteRule(const WriteRule& once);
    size_t writesPending() const;
    bool waitForWritesPending(size_t count, std::chrono::milliseconds limit);
    // Completes the oldest pending write as `outcome` says (Pend counts as Accept).
    bool releaseWrite(const WriteRule& outcome = WriteRule::accept());
    size_t writesCancelled() const;

    // Address queries: `standing` for every query without a one-shot answer; one-shot answers
    // are used up one per query, in order.
    void setAddressAnswer(const AddressAnswer& standing);
    void queueAddressAnswer(const AddressAnswer& once);
    size_t queriesPending() const;
    bool waitForQueriesPending(size_t count, std::chrono::milliseconds limit);

    // Owner queries, as address queries: `standing` (at first an owner nothing is known of),
    // or the one-shot answers in order. A pending one counts in queriesPending().
    void setOwnerAnswer(const OwnerAnswer& standing);
    void queueOwnerAnswer(const OwnerAnswer& once);

    // Goes away: drops every connection (the device stays, new opens are served).
    void dropConnections();

    // Stops as a driver whose process was stopped: nothing more is taken off any connection,
    // no request, no cancel, not even the library's hang-up, and nothing is answered, until
    // dropConnections or the end of the double. Returns once every connection has stopped. New
    // connections are not accepted meanwhile. False on Windows, whose kernel-mode double cannot.
    bool freeze();
    // Frozen: makes the request ring of every connection on the shared rings look full for
    // good, as a driver that never drains it (its read position one ring behind the library's
    // write position, which the rules allow). False when not frozen or no connection is on the
    // rings.
    bool fillRequestRings();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvtest
