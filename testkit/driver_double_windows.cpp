// The driver double on Windows: the kernel-mode double (drivers/windows, zorvdouble.sys) serves
// the device; this side drives it through its control device. The driver service must be
// running (the test run installs and starts it).
//
// Waits poll the driver's counters: they only synchronise the test with the library.
#include <algorithm>
#include <mutex>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "../drivers/windows/double_control.h"
#include "driver_double.h"

namespace zorvtest {

namespace {

// Completion status for a Win32 error: the FACILITY_WIN32 form maps back to the same error.
uint32_t ntStatus(uint32_t error) { return error == 0 ? 0 : (0xC0070000u | (error & 0xFFFFu)); }

uint32_t actionOf(WriteRule::Action action) {
    switch (action) {
    case WriteRule::AcceptZero: return ZORV_DOUBLE_ACCEPT_ZERO;
    case WriteRule::Fail: return ZORV_DOUBLE_FAIL;
    case WriteRule::Pend:
    case WriteRule::Silent:  // a kernel-mode dispatch always returns: it can only hold the write
        return ZORV_DOUBLE_PEND;
    default: return ZORV_DOUBLE_ACCEPT;
    }
}

uint32_t modeOf(AddressAnswer::Mode mode) {
    switch (mode) {
    case AddressAnswer::NoBytes: return ZORV_DOUBLE_NO_BYTES;
    case AddressAnswer::Fail: return ZORV_DOUBLE_FAIL;
    case AddressAnswer::Pend: return ZORV_DOUBLE_PEND;
    default: return ZORV_DOUBLE_FILL;
    }
}

void append(Bytes& out, uint32_t value) {
    unsigned char bytes[4];
    putU32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

struct State {
    uint32_t field[ZORV_DOUBLE_STATE_FIELDS] = {};
    bool ok = false;
};

}  // namespace

struct DriverDouble::Impl {
    HANDLE control = INVALID_HANDLE_VALUE;
    uint32_t slot = 0;
    bool serving = false;

    // Sends one control request; `out` is resized to what came back. False on failure.
    bool send(DWORD code, const Bytes& in, Bytes* out = nullptr, size_t outSize = 0) const {
        Bytes scratch;
        Bytes& answer = out != nullptr ? *out : scratch;
        answer.assign(outSize, 0);
        DWORD returned = 0;
        BOOL done = DeviceIoControl(control, code, const_cast<unsigned char*>(in.data()), static_cast<DWORD>(in.size()),
                                    answer.empty() ? nullptr : answer.data(), static_cast<DWORD>(answer.size()),
                                    &returned, nullptr);
        answer.resize(done ? std::min<size_t>(returned, answer.size()) : 0);
        return done != FALSE;
    }
    Bytes withSlot(std::initializer_list<uint32_t> fields = {}) const {
        Bytes in;
        append(in, slot);
        for (uint32_t f : fields) append(in, f);
        return in;
    }
    State state() const {
        State s;
        Bytes out;
        if (serving && send(ZORV_DOUBLE_STATE, withSlot(), &out, 4 * ZORV_DOUBLE_STATE_FIELDS) &&
            out.size() == 4 * ZORV_DOUBLE_STATE_FIELDS) {
            for (int i = 0; i < ZORV_DOUBLE_STATE_FIELDS; ++i) s.field[i] = getU32(out.data() + 4 * i);
            s.ok = true;
        }
        return s;
    }
    uint32_t counter(int which) const { return state().field[which]; }
    bool waitFor(int which, size_t count, std::chrono::milliseconds limit) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (counter(which) >= count) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void setAnswer(bool once, const AddressAnswer& answer) const {
        Bytes in = withSlot({modeOf(answer.mode), ntStatus(answer.error)});
        in.insert(in.end(), answer.address.begin(), answer.address.end());
        send(once ? ZORV_DOUBLE_QUEUE_ADDRESS_ANSWER : ZORV_DOUBLE_ADDRESS_ANSWER, in);
    }
    void setOwner(bool once, const OwnerAnswer& answer) const {
        uint32_t mode = answer.mode == OwnerAnswer::Fail   ? ZORV_DOUBLE_FAIL
                        : answer.mode == OwnerAnswer::Pend ? ZORV_DOUBLE_PEND
                                                           : ZORV_DOUBLE_FILL;
        Bytes in = withSlot({once ? 1u : 0u, mode, ntStatus(answer.error)});
        Bytes record = answer.record;
        record.resize(OWNER_RECORD_BYTES, 0);
        in.insert(in.end(), record.begin(), record.end());
        send(ZORV_DOUBLE_OWNER_ANSWER, in);
    }
    void setRule(bool once, const WriteRule& rule) const {
        send(ZORV_DOUBLE_WRITE_RULE, withSlot({once ? 1u : 0u, actionOf(rule.action), rule.count, ntStatus(rule.error),
                                                rule.pendingFirst ? 1u : 0u}));
    }
};

DriverDouble::DriverDouble(const std::string& name) : impl_(std::make_unique<Impl>()) {
    impl_->control = CreateFileA("\\\\.\\" ZORV_DOUBLE_CONTROL_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (impl_->control == INVALID_HANDLE_VALUE) return;
    Bytes out;
    if (impl_->send(ZORV_DOUBLE_SERVE, Bytes(name.begin(), name.end()), &out, 4) && out.size() == 4) {
        impl_->slot = getU32(out.data());
        impl_->serving = true;
    }
}

DriverDouble::~DriverDouble() {
    if (impl_->serving) impl_->send(ZORV_DOUBLE_UNSERVE, impl_->withSlot());
    if (impl_->control != INVALID_HANDLE_VALUE) CloseHandle(impl_->control);
}

bool DriverDouble::serving() const { return impl_->serving; }

void DriverDouble::setOpenAnswer(uint32_t error) {
    impl_->send(ZORV_DOUBLE_SET_OPEN_ANSWER, impl_->withSlot({ntStatus(error)}));
}

void DriverDouble::offerSharedRings(bool) {}

void DriverDouble::takePostedWrites(bool) {}

size_t DriverDouble::openConnections() const { return impl_->counter(ZORV_DOUBLE_OPEN_CONNECTIONS); }

Bytes DriverDouble::lastOpen() const { return {}; }

void DriverDouble::queueBatch(const Bytes& bytes) {
    Bytes in = impl_->withSlot({0, 0});
    in.insert(in.end(), bytes.begin(), bytes.end());
    impl_->send(ZORV_DOUBLE_QUEUE_BATCH, in);
}

void DriverDouble::queueBatch(const Bytes& bytes, uint32_t reportedCount) {
    Bytes in = impl_->withSlot({1, reportedCount});
    in.insert(in.end(), bytes.begin(), bytes.end());
    impl_->send(ZORV_DOUBLE_QUEUE_BATCH, in);
}

void DriverDouble::queueBatchAfterWrite(uint32_t afterCode, const Bytes& bytes) {
    Bytes in = impl_->withSlot({afterCode});
    in.insert(in.end(), bytes.begin(), bytes.end());
    impl_->send(ZORV_DOUBLE_QUEUE_BATCH_AFTER_WRITE, in);
}

void DriverDouble::setReadsPendFirst(bool on) {
    impl_->send(ZORV_DOUBLE_READS_PEND_FIRST, impl_->withSlot({on ? 1u : 0u}));
}

size_t DriverDouble::readsReceived() const { return impl_->counter(ZORV_DOUBLE_READS_RECEIVED); }
size_t DriverDouble::readsWaiting() const { return impl_->counter(ZORV_DOUBLE_READS_WAITING); }
size_t DriverDouble::readsCancelled() const { return impl_->counter(ZORV_DOUBLE_READS_CANCELLED); }
bool DriverDouble::waitForReadsWaiting(size_t count, std::chrono::milliseconds limit) {
    return impl_->waitFor(ZORV_DOUBLE_READS_WAITING, count, limit);
}
bool DriverDouble::waitForReadsReceived(size_t count, std::chrono::milliseconds limit) {
    return impl_->waitFor(ZORV_DOUBLE_READS_RECEIVED, count, limit);
}

std::vector<RecordedRequest> DriverDouble::requests() const {
    std::vector<RecordedRequest> all;
    uint32_t count = impl_->counter(ZORV_DOUBLE_REQUEST_COUNT);
    for (uint32_t i = 0; i < count; ++i) {
        Bytes out;
        size_t room = 4096;
        for (;;) {
            if (!impl_->send(ZORV_DOUBLE_REQUEST, impl_->withSlot({i}), &out, room) ||
                out.size() < ZORV_DOUBLE_REQUEST_HEADER)
                return all;
            uint32_t length = getU32(out.data() + 16);
            if (out.size() >= ZORV_DOUBLE_REQUEST_HEADER + size_t{length}) break;
            room = ZORV_DOUBLE_REQUEST_HEADER + size_t{length};
        }
        RecordedRequest record;
        record.kind = getU32(out.data()) == ZORV_DOUBLE_KIND_IOCTL ? RecordedRequest::Ioctl : RecordedRequest::Write;
        record.ioctlCode = getU32(out.data() + 4);
        record.outputSize = getU32(out.data() + 8);
        record.cancelled = getU32(out.data() + 12) != 0;
        uint32_t length = getU32(out.data() + 16);
        record.raw.assign(out.begin() + ZORV_DOUBLE_REQUEST_HEADER, out.begin() + ZORV_DOUBLE_REQUEST_HEADER + length);
        if (record.kind == RecordedRequest::Write) record.message = decodeRequest(record.raw);
        all.push_back(std::move(record));
    }
    return all;
}

size_t DriverDouble::requestCount() const { return impl_->counter(ZORV_DOUBLE_REQUEST_COUNT); }
bool DriverDouble::waitForRequests(size_t count, std::chrono::milliseconds limit) {
    return impl_->waitFor(ZORV_DOUBLE_REQUEST_COUNT, count, limit);
}

void DriverDouble::setWriteRule(const WriteRule& standing) { impl_->setRule(false, standing); }
void DriverDouble::queueWriteRule(const WriteRule& once) { impl_->setRule(true, once); }
size_t DriverDouble::writesPending() const { return impl_->counter(ZORV_DOUBLE_WRITES_PENDING); }
bool DriverDouble::waitForWritesPending(size_t count, std::chrono::milliseconds limit) {
    return impl_->waitFor(ZORV_DOUBLE_WRITES_PENDING, count, limit);
}
bool DriverDouble::releaseWrite(const WriteRule& outcome) {
    Bytes out;
    return impl_->send(ZORV_DOUBLE_RELEASE_WRITE,
                       impl_->withSlot({actionOf(outcome.action), outcome.count, ntStatus(outcome.error)}), &out, 4) &&
           out.size() == 4 && getU32(out.data()) != 0;
}
size_t DriverDouble::writesCancelled() const { return impl_->counter(ZORV_DOUBLE_WRITES_CANCELLED); }

void DriverDouble::setAddressAnswer(const AddressAnswer& standing) { impl_->setAnswer(false, standing); }
void DriverDouble::setOwnerAnswer(const OwnerAnswer& standing) { impl_->setOwner(false, standing); }
void DriverDouble::queueOwnerAnswer(const OwnerAnswer& once) { impl_->setOwner(true, once); }
void DriverDouble::queueAddressAnswer(const AddressAnswer& once) { impl_->setAnswer(true, once); }
size_t DriverDouble::queriesPending() const { return impl_->counter(ZORV_DOUBLE_QUERIES_PENDING); }
bool DriverDouble::waitForQueriesPending(size_t count, std::chrono::milliseconds limit) {
    return impl_->waitFor(ZORV_DOUBLE_QUERIES_PENDING, count, limit);
}

void DriverDouble::dropConnections() { impl_->send(ZORV_DOUBLE_DROP, impl_->withSlot()); }

// A kernel-mode driver cannot be stopped like a process.
bool DriverDouble::freeze() { return false; }
bool DriverDouble::fillRequestRings() { return false; }

}  // namespace zorvtest
