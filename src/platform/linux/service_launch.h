// Starting a service's driver (services.cpp keeps the service database): the image below the
// host root, run detached with descriptor 3 for its one readiness line.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/linux/win32.h"

namespace zorvhost {

// ImagePath resolved against the host root as the system root: "system32\drivers\x.sys",
// "\SystemRoot\system32\drivers\x.sys" and "%SystemRoot%\system32\drivers\x.sys" all name
// <root>/system32/drivers/x.sys. Empty for a path that would leave the root.
std::string resolveImagePath(const std::string& root, std::string image);

// `fd` moved to a descriptor number of at least `floor` (closing the old one), or -1.
int moveAbove(int fd, int floor);

// Starts the image detached (its own session, reparented away from the caller) with the
// service name as its argument, ZORV_HOST_ROOT and ZORV_SERVICE_NAME in its environment and
// descriptor 3 as the write end of `readyWrite`. Returns the driver's pid, or -1 with `error`.
pid_t spawnDriver(const std::string& image, const std::string& name, const std::string& root, int readyWrite,
                  DWORD& error);

// Waits for one newline-terminated line on `fd`: ERROR_SUCCESS, 1114 (end of file first, or a
// line that begins with "error: ", the driver's reason for not starting), or 1053 (no line
// within 10 s of `start`, measured on the library's clock so that the test variant's virtual
// clock drives it).
DWORD awaitReadiness(int fd, DWORD start);

// The reason the driver gave when this thread's last awaitReadiness failed with 1114 (the text
// after "error: ", printable characters only); empty when it gave none.
const std::string& lastDriverStartReason();

// Serialises starts of one service across processes for its lifetime.
class StartLock {
public:
    explicit StartLock(const std::string& name);
    ~StartLock();
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace zorvhost
