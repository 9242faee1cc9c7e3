// The test kit's C surface (zorvtest_c.h): thin calls into DriverDouble and replayTrace.
#include "zorvtest_c.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "driver_double.h"
#include "trace.h"

struct zorvtest_driver {
    explicit zorvtest_driver(const std::string& name) : driver(name) {}
    zorvtest::DriverDouble driver;
};

namespace {

std::chrono::milliseconds ms(unsigned int limit) { return std::chrono::milliseconds(limit); }

bool writeRule(int action, unsigned int count, unsigned int error, int pendingFirst, zorvtest::WriteRule* rule) {
    switch (action) {
    case ZORVTEST_WRITE_ACCEPT: rule->action = zorvtest::WriteRule::Accept; break;
    case ZORVTEST_WRITE_ACCEPT_ZERO: rule->action = zorvtest::WriteRule::AcceptZero; break;
    case ZORVTEST_WRITE_FAIL: rule->action = zorvtest::WriteRule::Fail; break;
    case ZORVTEST_WRITE_PEND: rule->action = zorvtest::WriteRule::Pend; break;
    default: return false;
    }
    rule->count = count;
    rule->error = error;
    rule->pendingFirst = pendingFirst != 0;
    return true;
}

bool addressAnswer(int mode, const unsigned char* address, unsigned int error, zorvtest::AddressAnswer* answer) {
    switch (mode) {
    case ZORVTEST_ADDRESS_FILL: answer->mode = zorvtest::AddressAnswer::Fill; break;
    case ZORVTEST_ADDRESS_NO_BYTES: answer->mode = zorvtest::AddressAnswer::NoBytes; break;
    case ZORVTEST_ADDRESS_FAIL: answer->mode = zorvtest::AddressAnswer::Fail; break;
    case ZORVTEST_ADDRESS_PEND: answer->mode = zorvtest::AddressAnswer::Pend; break;
    default: return false;
    }
    if (address != nullptr) std::memcpy(answer->address.data(), address, answer->address.size());
    answer->error = error;
    return true;
}

void putMessage(const std::string& text, char* message, size_t capacity) {
    if (message == nullptr || capacity == 0) return;
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
}

}  // namespace

extern "C" {

zorvtest_driver* zorvtest_driver_new(const char* deviceName) {
    if (deviceName == nullptr || *deviceName == '\0') return nullptr;
    try {
        auto* driver = new zorvtest_driver(deviceName);
        if (driver->driver.serving()) return driver;
        delete driver;
    } catch (const std::exception&) {
        // no memory or no thread: no double
    }
    return nullptr;
}

void zorvtest_driver_delete(zorvtest_driver* driver) { delete driver; }

void zorvtest_driver_set_open_answer(zorvtest_driver* driver, unsigned int error) {
    if (driver != nullptr) driver->driver.setOpenAnswer(error);
}
size_t zorvtest_driver_open_connections(const zorvtest_driver* driver) {
    return driver != nullptr ? driver->driver.openConnections() : 0;
}
void zorvtest_driver_offer_shared_rings(zorvtest_driver* driver, int on) {
    if (driver != nullptr) driver->driver.offerSharedRings(on != 0);
}

int zorvtest_driver_queue_batch(zorvtest_driver* driver, const void* bytes, size_t size, int has_reported_count,
                                unsigned int reported_count) {
    if (driver == nullptr || (bytes == nullptr && size != 0)) return 0;
    const auto* begin = static_cast<const unsigned char*>(bytes);
    try {
        zorvtest::Bytes batch(begin, begin + size);
        if (has_reported_count != 0)
            driver->driver.queueBatch(batch, reported_count);
        else
            driver->driver.queueBatch(batch);
    } catch (const std::exception&) {
        return 0;
    }
    return 1;
}
void zorvtest_driver_set_reads_pend_first(zorvtest_driver* driver, int on) {
    if (driver != nullptr) driver->driver.setReadsPendFirst(on != 0);
}
size_t zorvtest_driver_reads_received(const zorvtest_driver* driver) {
    return driver != nullptr ? driver->driver.readsReceived() : 0;
}
size_t zorvtest_driver_reads_waiting(const zorvtest_driver* driver) {
    return driver != nullptr ? driver->driver.readsWaiting() : 0;
}
size_t zorvtest_driver_reads_cancelled(const zorvtest_driver* driver) {
    return driver != nullptr ? driver->driver.readsCancelled() : 0;
}
int zorvtest_driver_wait_for_reads_waiting(zorvtest_driver* driver, size_t count, unsigned int limit_ms) {
    return driver != nullptr && driver->driver.waitForReadsWaiting(count, ms(limit_ms));
}
int zorvtest_driver_wait_for_reads_received(zorvtest_driver* driver, size_t count, unsigned int limit_ms) {
    return driver != nullptr && driver->driver.waitForReadsReceived(count, ms(limit_ms));
}

size_t zorvtest_driver_request_count(const zorvtest_driver* driver) {
    return driver != nullptr ? driver->driver.requestCount() : 0;
}
int zorvtest_driver_wait_for_requests(zorvtest_driver* driver, size_t count, unsigned int limit_ms) {
    return driver != nullptr && driver->driver.waitForRequests(count, ms(limit_ms));
}
int zorvtest_driver_request(const zorvtest_driver* driver, size_t index, zorvtest_request_info* info, void* bytes,
                            size_t capacity) {
    if (driver == nullptr || info == nullptr || (bytes == nullptr && capacity != 0)) return 0;
    std::vector<zorvtest::RecordedRequest> all;
    try {
        all = driver->driver.requests();
    } catch (const std::exception&) {
        return 0;
    }
    if (index >= all.size()) return 0;
    const zorvtest::RecordedRequest& request = all[index];
    info->kind = request.kind == zorvtest::RecordedRequest::Ioctl ? ZORVTEST_REQUEST_IOCTL : ZORVTEST_REQUEST_WRITE;
    info->ioctl_code = request.ioctlCode;
    info->output_size = request.outputSize;
    info->cancelled = request.cancelled ? 1 : 0;
    info->size = request.raw.size();
    if (capacity != 0) std::memcpy(bytes, request.raw.data(), std::min(capacity, request.raw.size()));
    return 1;
}

int zorvtest_driver_set_write_rule(zorvtest_driver* driver, int action, unsigned int count, unsigned int error,
                                   int pending_first) {
    zorvtest::WriteRule rule;
    if (driver == nullptr || !writeRule(action, count, error, pending_first, &rule)) return 0;
    driver->driver.setWriteRule(rule);
    return 1;
}
int zorvtest_driver_queue_write_rule(zorvtest_driver* driver, int action, unsigned int count, unsigned int error,
                                     int pending_first) {
    zorvtest::WriteRule rule;
    if (driver == nullptr || !writeRule(action, count, error, pending_first, &rule)) return 0;
    driver->driver.queueWriteRule(rule);
    return 1;
}
size_t zorvtest_driver_writes_pending(const zorvtest_driver* driver) {
    return driver != nullptr ? driver->driver.writesPending() : 0;
}
int zorvtest_driver_wait_for_writes_pending(zorvtest_driver* driver, size_t count, unsigned int limit_ms) {
    return driver != nullptr && driver->driver.waitForWritesPending(count, ms(limit_ms));
}
int zorvtest_driver_release_write(zorvtest_driver* driver, int action, unsigned int count, unsigned int error) {
    zorvtest::WriteRule rule;
    if (driver == nullptr || !writeRule(action, count, error, 0, &rule)) return 0;
    return driver->driver.releaseWrite(rule) ? 1 : 0;
}
size_t zorvtest_driver_writes_cancelled(const zorvtest_driver* driver) {
    return driver != nullptr ? driver->driver.writesCancelled() : 0;
}

int zorvtest_driver_set_address_answer(zorvtest_driver* driver, int mode, const unsigned char* address,
                                       unsigned int error) {
    zorvtest::AddressAnswer answer;
    if (driver == nullptr || !addressAnswer(mode, address, error, &answer)) return 0;
    driver->driver.setAddressAnswer(answer);
    return 1;
}
int zorvtest_driver_queue_address_answer(zorvtest_driver* driver, int mode, const unsigned char* address,
                                         unsigned int error) {
    zorvtest::AddressAnswer answer;
    if (driver == nullptr || !addressAnswer(mode, address, error, &answer)) return 0;
    driver->driver.queueAddressAnswer(answer);
    return 1;
}
size_t zorvtest_driver_queries_pending(const zorvtest_driver* driver) {
    return driver != nullptr ? driver->driver.queriesPending() : 0;
}
int zorvtest_driver_wait_for_queries_pending(zorvtest_driver* driver, size_t count, unsigned int limit_ms) {
    return driver != nullptr && driver->driver.waitForQueriesPending(count, ms(limit_ms));
}

namespace {
bool ownerAnswer(int mode, unsigned int uid, unsigned int pid, const char* name, const char* exe, unsigned int error,
                 zorvtest::OwnerAnswer* answer) {
    switch (mode) {
    case ZORVTEST_OWNER_FILL:
        *answer = zorvtest::OwnerAnswer::fill(zorvtest::ownerRecord(uid, pid, name ? name : "", exe ? exe : ""));
        return true;
    case ZORVTEST_OWNER_FAIL: *answer = zorvtest::OwnerAnswer::fail(error); return true;
    case ZORVTEST_OWNER_PEND: answer->mode = zorvtest::OwnerAnswer::Pend; return true;
    default: return false;
    }
}
}  // namespace

int zorvtest_driver_set_owner_answer(zorvtest_driver* driver, int mode, unsigned int uid, unsigned int pid,
                                     const char* name, const char* exe, unsigned int error) {
    zorvtest::OwnerAnswer answer;
    if (driver == nullptr || !ownerAnswer(mode, uid, pid, name, exe, error, &answer)) return 0;
    driver->driver.setOwnerAnswer(answer);
    return 1;
}
int zorvtest_driver_queue_owner_answer(zorvtest_driver* driver, int mode, unsigned int uid, unsigned int pid,
                                       const char* name, const char* exe, unsigned int error) {
    zorvtest::OwnerAnswer answer;
    if (driver == nullptr || !ownerAnswer(mode, uid, pid, name, exe, error, &answer)) return 0;
    driver->driver.queueOwnerAnswer(answer);
    return 1;
}

void zorvtest_driver_drop_connections(zorvtest_driver* driver) {
    if (driver != nullptr) driver->driver.dropConnections();
}

int zorvtest_replay_trace(zorvtest_driver* driver, const char* path, unsigned int limit_ms, zorvtest_at_end at_end,
                          void* context, char* message, size_t capacity) {
    putMessage("", message, capacity);
    if (driver == nullptr || path == nullptr) {
        putMessage("no driver or no path", message, capacity);
        return -1;
    }
    try {
        std::vector<zorvtest::TraceRecord> trace;
        std::string error;
        if (!zorvtest::readTrace(path, trace, &error)) {
            putMessage(std::string(path) + ": " + error, message, capacity);
            return -1;
        }
        std::function<void()> atEnd;
        if (at_end != nullptr) atEnd = [at_end, context] { at_end(context); };
        const zorvtest::ReplayReport report = zorvtest::replayTrace(driver->driver, trace, ms(limit_ms), atEnd);
        putMessage(report.difference, message, capacity);
        return report.matched ? 1 : 0;
    } catch (const std::exception&) {
        putMessage("out of memory", message, capacity);
        return -1;
    }
}

}  // extern "C"
