// Device I/O of the host stand-in: a device handle is one SOCK_SEQPACKET connection to the
// Unix socket <root>/devices/<Name>, speaking the device link described in docs/device-link.md.
//
// An issuing call (ReadFile, WriteFile, DeviceIoControl) registers its request, sends it and
// waits for the first reply: COMPLETE first is a synchronous completion, PENDING first leaves
// the request outstanding until its COMPLETE arrives.
//
// One thread at a time takes datagrams off the socket (it holds the reading role) and acts on
// every one of them, whoever it is for. An issuing call that waits for its reply takes the role
// itself when it is free, so a synchronous request costs no thread hop: the issuer is woken by
// the kernel straight away. The device's receiver thread holds the role otherwise; it sleeps in
// epoll on a one-shot registration that is armed only while requests answered PENDING wait for
// their COMPLETE and no issuer reads, so it is not woken for replies that an issuer takes.
// Closing the handle arms it, and a connection that ended is seen by whoever reads next (a
// request to a driver that went away fails on sending).
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/linux/device_link.h"
#include "platform/linux/hostroot.h"
#include "platform/linux/nothrow.h"
#include "platform/linux/object.h"
#include "platform/linux/win32.h"

namespace zorvhost {

namespace {

using namespace zorvlink;

constexpr size_t HEADER_SIZE = LINK_HEADER_SIZE;
constexpr uint32_t MAX_NAME_LENGTH = 64;
constexpr int OPEN_TIMEOUT_MS = 10000;

struct LinkHeader {
    uint32_t op, tag, status, size;
};

void putU32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
uint32_t getU32(const unsigned char* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
void encodeHeader(unsigned char* out, const LinkHeader& header) {
    putU32(out, header.op);
    putU32(out + 4, header.tag);
    putU32(out + 8, header.status);
    putU32(out + 12, header.size);
}
LinkHeader decodeHeader(const unsigned char* in) {
    return LinkHeader{getU32(in), getU32(in + 4), getU32(in + 8), getU32(in + 12)};
}

// One datagram: header plus an optional body, sent in a single sendmsg.
bool sendDatagram(int fd, const LinkHeader& header, const void* body, size_t bodySize, int* error) {
    unsigned char head[HEADER_SIZE];
    encodeHeader(head, header);
    iovec parts[2] = {{head, HEADER_SIZE}, {const_cast<void*>(body), bodySize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = bodySize > 0 ? 2 : 1;
    for (;;) {
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent >= 0) return true;
        if (errno == EINTR) continue;
        *error = errno;
        return false;
    }
}

void discardDatagram(int fd) {
    unsigned char scratch[1];
    while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

// recv gives 0 both for an empty datagram and for the end of the connection; only the socket's
// hang-up tells them apart. An empty datagram is malformed and is dropped.
bool peerHungUp(int fd) {
    pollfd entry{fd, POLLRDHUP, 0};
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0 && (ready < 0 || (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0);
}

bool validDeviceName(const char* name) {
    size_t length = strnlen(name, MAX_NAME_LENGTH + 1);
    if (length == 0 || length > MAX_NAME_LENGTH || name[0] == '.') return false;
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The issuing thread's view of its request until the first reply arrives.
struct Waiter {
    bool replied = false;
    bool pending = false;  // PENDING came first: the request stays outstanding
    DWORD status = 0;
    DWORD count = 0;
};

struct Request {
    uint32_t op;
    void* buffer;        // destination of READ and IOCTL data
    DWORD capacity;      // its size; for WRITE the number of bytes written
    OVERLAPPED* overlapped;
    DWORD threadId;
    Waiter* waiter;      // set while the issuing call waits for the first reply
    bool untilComplete;  // the issuing call waits for COMPLETE even after PENDING
};

class Device : public HostObject {
public:
    Device(int fd, bool overlappedHandle)
        : HostObject(Kind::Device), fd_(fd), overlappedHandle_(overlappedHandle) {}
    // The descriptor is closed only with the last reference, so that a call still running on
    // another thread never reaches a descriptor number that has been reused.
    ~Device() override {
        close();
        ::close(fd_);
        if (epoll_ >= 0) ::close(epoll_);
        if (wake_ >= 0) ::close(wake_);
    }

    // Sets up the receiver's wake-up and starts it; false when the system has no room for it.
    bool start() {
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (wake_ < 0 || epoll_ < 0) return false;
        epoll_event interest{};
        interest.events = EPOLLONESHOT;  // disarmed: the receiver arms it when it waits
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &interest) != 0) return false;
        try {
            receiver_ = std::thread([this] { receive(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    void close() override {
        std::call_once(closeOnce_, [this] {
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

    BOOL issue(uint32_t op, uint32_t status, const void* body, DWORD bodySize, void* buffer,
               DWORD capacity, DWORD* bytesOut, OVERLAPPED* overlapped);
    BOOL result(OVERLAPPED* overlapped, DWORD* bytes, BOOL wait);
    // CancelIo (the calling thread's requests) and CancelIoEx (`which`, or every request when
    // it is null).
    void cancel(bool everyThread, const OVERLAPPED* which);

private:
    enum class Took { One, Nothing, Ended };

    void receive();
    // Takes one datagram off the socket and acts on it. The caller holds mutex_ and the reading
    // role; the lock is let go while the socket is waited on. `block` waits for a datagram.
    Took takeDatagramLocked(std::unique_lock<std::mutex>& lock, bool block);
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
    void setArmedLocked(bool armed) {
        if (armed_ == armed) return;
        epoll_event interest{};
        interest.events = armed ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT;
        if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &interest) == 0) armed_ = armed;
    }
    void takeRoleLocked() {
        reading_ = true;
        setArmedLocked(false);
    }
    // Requests that no issuing call waits on (answered PENDING) are the receiver's to complete;
    // with none, nothing can arrive that someone waits for, and the receiver need not be woken.
    bool receiverNeededLocked() const { return outstanding_.size() > unreplied_; }
    // Hands the socket on: to an issuer still waiting for its reply if there is one, else back
    // to the receiver when it has requests to complete.
    void releaseRoleLocked() {
        reading_ = false;
        if (unreplied_ > 0 || receiverParked_) {
            changed_.notify_all();
            return;
        }
        if (receiverNeededLocked()) setArmedLocked(true);
    }
    uint32_t newTagLocked() {
        do {
            ++nextTag_;
        } while (nextTag_ == 0 || outstanding_.count(nextTag_) != 0);
        return nextTag_;
    }

    // Waits until the socket has a datagram or wake_ is signalled; false when woken.
    bool awaitDatagram();

    const int fd_;
    const bool overlappedHandle_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: ends the reading issuer's wait for the socket (CancelIoEx)
    std::thread receiver_;
    std::once_flag closeOnce_;

    std::mutex mutex_;
    std::condition_variable changed_;  // a waiter replied, an OVERLAPPED completed, or the role is free
    std::unordered_map<uint32_t, Request> outstanding_;
    uint32_t nextTag_ = 0;
    bool dead_ = false;
    bool reading_ = false;         // a thread holds the reading role
    bool armed_ = false;           // the receiver's epoll registration is armed
    bool receiverParked_ = false;  // the receiver waits for an issuer to hand the socket back
    unsigned unreplied_ = 0;       // issuing calls still waiting for their first reply
};

void fillOverlapped(OVERLAPPED* overlapped, DWORD status, DWORD count) {
    overlapped->InternalHigh = count;
    overlapped->Internal = status;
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

bool Device::awaitDatagram() {
    pollfd entries[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (poll(entries, 2, -1) < 0 && errno == EINTR) {
    }
    if ((entries[1].revents & POLLIN) == 0) return true;
    uint64_t count;
    ssize_t drained = read(wake_, &count, sizeof count);
    (void)drained;
    return false;
}

Device::Took Device::takeDatagramLocked(std::unique_lock<std::mutex>& lock, bool block) {
    unsigned char head[HEADER_SIZE];
    ssize_t got;
    int error = 0;
    lock.unlock();
    for (;;) {
        got = recv(fd_, head, HEADER_SIZE, MSG_PEEK | MSG_DONTWAIT);
        if (got >= 0) break;
        error = errno;
        if (error == EINTR) continue;
        if (!block || (error != EAGAIN && error != EWOULDBLOCK)) break;
        if (!awaitDatagram()) break;  // woken: the caller looks at its request again
    }
    bool hungUp = got == 0 && peerHungUp(fd_);
    if (got == 0 && !hungUp) discardDatagram(fd_);
    lock.lock();
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return Took::Nothing;
    if (got == 0 && !hungUp) return Took::One;
    if (got <= 0) {
        endConnectionLocked();
        return Took::Ended;
    }
    if (static_cast<size_t>(got) < HEADER_SIZE) {
        discardDatagram(fd_);
        return Took::One;
    }
    LinkHeader header = decodeHeader(head);
    auto entry = outstanding_.find(header.tag);
    if (entry == outstanding_.end() || (header.op != OP_PENDING && header.op != OP_COMPLETE)) {
        discardDatagram(fd_);
        return Took::One;
    }
    Request& request = entry->second;
    if (header.op == OP_PENDING) {
        discardDatagram(fd_);
        if (request.waiter != nullptr && !request.untilComplete) {
            request.waiter->pending = true;
            replyToWaiterLocked(request.waiter);
            request.waiter = nullptr;
            changed_.notify_all();
        }
        return Took::One;
    }
    DWORD count = 0;
    if (request.op == OP_WRITE) {
        discardDatagram(fd_);
        count = header.size < request.capacity ? header.size : request.capacity;
    } else {
        // READ and IOCTL data go straight into the caller's buffer; whatever exceeds it is
        // cut off with the rest of the datagram. The count never exceeds what arrived.
        iovec parts[2] = {{head, HEADER_SIZE}, {request.buffer, request.capacity}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = request.capacity > 0 && request.buffer != nullptr ? 2 : 1;
        ssize_t read;
        do {
            read = recvmsg(fd_, &message, MSG_DONTWAIT);
        } while (read < 0 && errno == EINTR);
        DWORD delivered =
            read > static_cast<ssize_t>(HEADER_SIZE) ? static_cast<DWORD>(read - HEADER_SIZE) : 0;
        count = header.size < delivered ? header.size : delivered;
    }
    completeLocked(entry, header.status, count);
    return Took::One;
}

void Device::receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!dead_) {
        if (reading_) {
            // An issuer reads: it hands the socket back when it has its reply.
            receiverParked_ = true;
            changed_.wait(lock, [this] { return !reading_ || dead_; });
            receiverParked_ = false;
            continue;
        }
        if (receiverNeededLocked()) setArmedLocked(true);
        lock.unlock();
        epoll_event ready;
        int woke = epoll_wait(epoll_, &ready, 1, -1);
        int error = woke < 0 ? errno : 0;
        lock.lock();
        if (woke < 0 && error != EINTR) {
            endConnectionLocked();
            break;
        }
        if (woke <= 0) continue;
        armed_ = false;  // one-shot: it fired
        if (reading_) continue;
        reading_ = true;
        Took took;
        while ((took = takeDatagramLocked(lock, false)) == Took::One) {
        }
        releaseRoleLocked();
        if (took == Took::Ended) break;
    }
}

BOOL Device::issue(uint32_t op, uint32_t status, const void* body, DWORD bodySize, void* buffer,
                   DWORD capacity, DWORD* bytesOut, OVERLAPPED* overlapped) {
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
    int sendError = 0;
    bool sent = sendDatagram(fd_, LinkHeader{op, tag, status, size}, body, bodySize, &sendError);

    std::unique_lock<std::mutex> lock(mutex_);
    if (!sent) {
        auto entry = outstanding_.find(tag);
        if (entry != outstanding_.end()) {
            outstanding_.erase(entry);
            --unreplied_;
        }
        if (reading) releaseRoleLocked();
        DWORD error = sendError == EMSGSIZE ? ERROR_INVALID_PARAMETER : ERROR_DEVICE_NOT_CONNECTED;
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
        for (auto entry = outstanding_.begin(); entry != outstanding_.end();) {
            const Request& request = entry->second;
            bool chosen = which != nullptr ? request.overlapped == which
                                           : everyThread || (request.threadId == self && request.waiter == nullptr);
            if (!chosen) {
                ++entry;
                continue;
            }
            tags.push_back(entry->first);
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
        if (waitersEnded) {
            // The issuer that holds the reading role may sleep on the socket.
            uint64_t one = 1;
            ssize_t written = write(wake_, &one, sizeof one);
            (void)written;
        }
    }
    // Tags are not reused while outstanding, so a CANCEL that crosses the COMPLETE it asks
    // for names nothing the driver still holds.
    for (uint32_t tag : tags) {
        int error = 0;
        sendDatagram(fd_, LinkHeader{OP_CANCEL, tag, 0, 0}, nullptr, 0, &error);
    }
}

std::shared_ptr<Device> lookupDevice(HANDLE handle) {
    return lookupObjectAs<Device>(handle, HostObject::Kind::Device);
}

// Waits for the driver's answer to OPEN; its status, or ERROR_FILE_NOT_FOUND when none comes.
DWORD awaitOpenAnswer(int fd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(OPEN_TIMEOUT_MS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return ERROR_FILE_NOT_FOUND;
        pollfd wait{fd, POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ERROR_FILE_NOT_FOUND;
        unsigned char head[HEADER_SIZE];
        ssize_t got = recv(fd, head, HEADER_SIZE, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 && !peerHungUp(fd)) continue;  // an empty datagram, not the driver leaving
        if (got <= 0) return ERROR_FILE_NOT_FOUND;
        if (static_cast<size_t>(got) < HEADER_SIZE) continue;
        LinkHeader header = decodeHeader(head);
        if (header.op == OP_COMPLETE && header.tag == 0) return header.status;
    }
}

}  // namespace

}  // namespace zorvhost

using zorvhost::Device;
using zorvhost::failOnThrow;
using zorvhost::lookupDevice;

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    return failOnThrow<HANDLE>(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        (void)security;
        (void)creationDisposition;
        (void)templateFile;
        if (fileName == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        if (strncmp(fileName, "\\\\.\\", 4) != 0) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        const char* name = fileName + 4;
        if (!zorvhost::validDeviceName(name)) {
            SetLastError(ERROR_INVALID_NAME);
            return INVALID_HANDLE_VALUE;
        }
        // Only a device in a private devices folder is opened: whoever could plant one there
        // would see and steer everything the library sends.
        std::string path = zorvhost::hostPath(std::string("devices/") + name);
        if (path.empty()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A root so long that the socket path does not fit cannot hold a reachable device.
        if (path.size() >= sizeof address.sun_path) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        memcpy(address.sun_path, path.c_str(), path.size() + 1);

        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        zorvlink::sizeLinkBuffers(fd);
        int connected;
        do {
            connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } while (connected != 0 && errno == EINTR);
        int error = 0;
        if (connected != 0 ||
            !zorvhost::sendDatagram(fd, zorvhost::LinkHeader{zorvhost::OP_OPEN, 0, desiredAccess, shareMode},
                                    nullptr, 0, &error)) {
            ::close(fd);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        DWORD answer = zorvhost::awaitOpenAnswer(fd);
        if (answer != 0) {
            ::close(fd);
            SetLastError(answer);
            return INVALID_HANDLE_VALUE;
        }
        // The device owns the descriptor from here on, also when its set-up fails.
        Device* created = new (std::nothrow) Device(fd, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
        if (created == nullptr) ::close(fd);
        std::shared_ptr<Device> device(created);  // deletes `created` if it throws
        if (!device || !device->start()) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE handle = zorvhost::registerObject(device);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
            device->close();
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        return handle;
    });
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<Device> device = lookupDevice(file);
        if (!device) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (buffer == nullptr && bytesToRead > 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return device->issue(zorvhost::OP_READ, 0, nullptr, 0, buffer, bytesToRead, bytesRead,
                             overlapped);
    });
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<Device> device = lookupDevice(file);
        if (!device) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (buffer == nullptr && bytesToWrite > 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return device->issue(zorvhost::OP_WRITE, 0, buffer, bytesToWrite, nullptr, 0, bytesWritten,
                             overlapped);
    });
}

BOOL DeviceIoControl(HANDLE handle, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<Device> device = lookupDevice(handle);
        if (!device) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if ((inBuffer == nullptr && inBufferSize > 0) || (outBuffer == nullptr && outBufferSize > 0)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return device->issue(zorvhost::OP_IOCTL, ioControlCode, inBuffer, inBufferSize, outBuffer,
                             outBufferSize, bytesReturned, overlapped);
    });
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<Device> device = lookupDevice(file);
        if (!device) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (overlapped == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return device->result(overlapped, bytesTransferred, wait);
    });
}

BOOL CancelIo(HANDLE file) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<Device> device = lookupDevice(file);
        if (!device) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        device->cancel(false, nullptr);
        return TRUE;
    });
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::shared_ptr<Device> device = lookupDevice(file);
        if (!device) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        device->cancel(true, overlapped);
        return TRUE;
    });
}
