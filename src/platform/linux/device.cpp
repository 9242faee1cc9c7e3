// Device I/O of the host stand-in: CreateFileA opens \\.\<Name> as a connection to the Unix
// socket <root>/devices/<Name>, speaking the device link described in docs/device-link.md, and
// the I/O calls hand their requests to that connection (device_connection.h).
//
// An issuing call (ReadFile, WriteFile, DeviceIoControl) registers its request, sends it and
// waits for the first reply: COMPLETE first is a synchronous completion, PENDING first leaves
// the request outstanding until its COMPLETE arrives. A data write to a driver that took posted
// writes is complete once it is in the request ring.
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "link/datagram.h"
#include "link/ring.h"
#include "link/transport.h"
#include "platform/linux/device_connection.h"
#include "platform/linux/hostroot.h"
#include "platform/linux/nothrow.h"
#include "platform/linux/spin.h"
#include "platform/linux/win32.h"

namespace zorvhost {

namespace {

using namespace zorvlink;

constexpr uint32_t MAX_NAME_LENGTH = 64;
constexpr int OPEN_TIMEOUT_MS = 10000;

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

std::shared_ptr<Device> lookupDevice(HANDLE handle) {
    return lookupObjectAs<Device>(handle, HostObject::Kind::Device);
}

thread_local uint32_t deviceHolder = 0;  // lastDeviceHolder()

// Waits for the driver's answer to OPEN; its status, or ERROR_FILE_NOT_FOUND when none comes.
// A driver that took the shared rings (which only an OPEN that `offered` them may get) passes
// them with its answer: *rings is then the mapped region, and an offer that cannot be used
// fails the open. *posted says whether it took posted writes too, which count only with the
// rings and only when the OPEN asked for them (`features`).
DWORD awaitOpenAnswer(int fd, uint32_t features, RingLink** rings, bool* posted) {
    const bool offered = (features & LINK_FEATURE_SHARED_RINGS) != 0;
    *rings = nullptr;
    *posted = false;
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
        unsigned char answer[LINK_HEADER_SIZE + LINK_OPEN_ANSWER_SIZE];
        int fds[LINK_FD_COUNT];
        int received = 0;
        long got = receiveWithDescriptors(fd, answer, sizeof answer, 0, fds, LINK_FD_COUNT, &received);
        auto dropDescriptors = [&] {
            for (int i = 0; i < received; ++i) ::close(fds[i]);
        };
        if (got == 0 && !receivedTheEnd(fd)) continue;  // an empty datagram, not the driver leaving
        if (got <= 0) {
            dropDescriptors();
            return ERROR_FILE_NOT_FOUND;
        }
        LinkHeader header = decodeLinkHeader(answer);
        if (static_cast<size_t>(got) < LINK_HEADER_SIZE || header.op != OP_COMPLETE || header.tag != 0) {
            dropDescriptors();
            continue;
        }
        // A refusal for sharing may name the process that has the device open.
        if (header.status == ERROR_SHARING_VIOLATION && static_cast<size_t>(got) >= LINK_HEADER_SIZE + 4)
            deviceHolder = getU32(answer + LINK_HEADER_SIZE);
        const uint32_t took = static_cast<size_t>(got) >= sizeof answer ? getU32(answer + LINK_HEADER_SIZE) : 0;
        const bool tookRings = header.status == 0 && (took & LINK_FEATURE_SHARED_RINGS) != 0;
        if (!tookRings) {
            dropDescriptors();
            return header.status;
        }
        if (!offered || received != LINK_FD_COUNT) {
            dropDescriptors();
            return ERROR_FILE_NOT_FOUND;
        }
        *rings = RingLink::attach(fds, getU32(answer + LINK_HEADER_SIZE + 4));
        if (*rings == nullptr) return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_FILE_NOT_FOUND;
        *posted = (took & features & LINK_FEATURE_POSTED_WRITES) != 0;
        return 0;
    }
}

}  // namespace

uint32_t lastDeviceHolder() { return deviceHolder; }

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
        zorvhost::deviceHolder = 0;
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
        // Posted writes are asked for only together with the rings.
        uint32_t asked = 0;
        if (zorvhost::linkSharedRings()) {
            asked = zorvlink::LINK_FEATURE_SHARED_RINGS;
            if (zorvhost::linkPostedWrites()) asked |= zorvlink::LINK_FEATURE_POSTED_WRITES;
        }
        unsigned char features[zorvlink::LINK_OPEN_BODY_SIZE];
        zorvlink::putU32(features, asked);
        if (connected != 0 ||
            zorvlink::LinkPort(fd).send(zorvlink::LinkHeader{zorvlink::OP_OPEN, 0, desiredAccess, shareMode}, features,
                                        sizeof features, zorvlink::LINK_FOREVER) != zorvlink::LinkIo::Done) {
            ::close(fd);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        zorvlink::RingLink* rings = nullptr;
        bool posted = false;
        DWORD answer = zorvhost::awaitOpenAnswer(fd, asked, &rings, &posted);
        if (answer != 0) {
            ::close(fd);
            SetLastError(answer);
            return INVALID_HANDLE_VALUE;
        }
        // The device owns the descriptor and the rings from here on, also when its set-up fails.
        Device* created = new (std::nothrow) Device(fd, (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, rings, posted);
        if (created == nullptr) {
            ::close(fd);
            delete rings;
        }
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
