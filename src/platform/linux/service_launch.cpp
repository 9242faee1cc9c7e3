// Starting a service's driver: the image below the host root, run detached with descriptor 3
// for its readiness line.
#include "platform/linux/service_launch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/linux/hive.h"
#include "platform/linux/hostroot.h"
#include "platform/system.h"

extern char** environ;

#ifndef ERROR_BAD_EXE_FORMAT
#define ERROR_BAD_EXE_FORMAT 193L
#endif

namespace zorvhost {

std::string resolveImagePath(const std::string& root, std::string image) {
    static const char* const prefixes[] = {"\\SystemRoot\\", "%SystemRoot%\\"};
    for (const char* prefix : prefixes) {
        std::string head = image.substr(0, strlen(prefix));
        if (equalsIgnoreCase(head, prefix)) {
            image.erase(0, strlen(prefix));
            break;
        }
    }
    if (image.empty() || image[0] == '\\' || image[0] == '/' || image.find(':') != std::string::npos)
        return std::string();
    std::string path = root;
    size_t start = 0;
    while (start <= image.size()) {
        size_t end = image.find_first_of("\\/", start);
        if (end == std::string::npos) end = image.size();
        std::string component = image.substr(start, end - start);
        if (component == "..") return std::string();
        if (!component.empty() && component != ".") path += "/" + component;
        start = end + 1;
    }
    return path;
}

int moveAbove(int fd, int floor) {
    if (fd < 0 || fd >= floor) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, floor);
    close(fd);
    return moved;
}

namespace {

const DWORD kReadinessLimitMs = 10000;

void closeFrom(unsigned first, unsigned last) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (unsigned fd = first; fd <= last && fd < unsigned(limit); ++fd) close(int(fd));
}

// What the starter learns from the intermediate child and the driver process, over a pipe
// that closes on exec.
struct SpawnRecord {
    int kind;  // 1: driver pid; 2: exec failed with errno; 3: fork failed with errno
    int value;
};

void writeRecord(int fd, int kind, int value) {
    SpawnRecord record{kind, value};
    ssize_t ignored = write(fd, &record, sizeof record);
    (void)ignored;
}

}  // namespace

pid_t spawnDriver(const std::string& image, const std::string& name, const std::string& root,
                  int readyWrite, DWORD& error) {
    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (strncmp(*entry, "ZORV_HOST_ROOT=", 15) == 0 || strncmp(*entry, "ZORV_SERVICE_NAME=", 18) == 0)
            continue;
        environment.push_back(*entry);
    }
    environment.push_back("ZORV_HOST_ROOT=" + root);
    environment.push_back("ZORV_SERVICE_NAME=" + name);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::string argv0 = image, argv1 = name;
    char* argv[] = {&argv0[0], &argv1[0], nullptr};

    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    status[1] = moveAbove(status[1], 4);
    int devnull = moveAbove(open("/dev/null", O_RDWR | O_CLOEXEC), 4);
    if (status[1] < 0 || devnull < 0) {
        close(status[0]);
        if (status[1] >= 0) close(status[1]);
        if (devnull >= 0) close(devnull);
        error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }

    pid_t middle = fork();
    if (middle == 0) {
        setsid();
        pid_t driver = fork();
        if (driver == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction standard;
            memset(&standard, 0, sizeof standard);
            standard.sa_handler = SIG_DFL;
            const int reset[] = {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT};
            for (int signalNumber : reset) sigaction(signalNumber, &standard, nullptr);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            dup2(readyWrite, 3);  // readyWrite > 3, so descriptor 3 is a fresh, inheritable copy
            int keep = status[1];
            closeFrom(4, unsigned(keep) - 1);
            closeFrom(unsigned(keep) + 1, ~0u);
            execve(argv[0], argv, envp.data());
            writeRecord(keep, 2, errno);
            _exit(127);
        }
        writeRecord(status[1], driver > 0 ? 1 : 3, driver > 0 ? int(driver) : errno);
        _exit(0);
    }
    close(status[1]);
    close(devnull);
    if (middle < 0) {
        close(status[0]);
        error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }

    pid_t driver = -1;
    int execError = 0;
    SpawnRecord record;
    for (;;) {
        ssize_t got = read(status[0], &record, sizeof record);
        if (got < 0 && errno == EINTR) continue;
        if (got != ssize_t(sizeof record)) break;  // end: the driver runs its image, or died
        if (record.kind == 1) driver = record.value;
        else execError = record.value ? record.value : EIO;
    }
    close(status[0]);
    if (execError != 0 || driver <= 0) {
        error = execError == ENOENT || execError == ENOTDIR ? ERROR_FILE_NOT_FOUND
              : execError == ENOEXEC                        ? ERROR_BAD_EXE_FORMAT
              : execError == EACCES || execError == EPERM   ? ERROR_ACCESS_DENIED
                                                            : ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    return driver;
}

namespace {
thread_local std::string startReason;  // lastDriverStartReason()
constexpr size_t kReasonLimit = 1024;   // of the line kept; the rest is read and dropped
}  // namespace

const std::string& lastDriverStartReason() { return startReason; }

DWORD awaitReadiness(int fd, DWORD start) {
    startReason.clear();
    std::string line;
    char buffer[256];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, 5);
        if (ready < 0 && errno != EINTR) return ERROR_DLL_INIT_FAILED;
        if (ready > 0) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return ERROR_DLL_INIT_FAILED;
            const char* end = static_cast<const char*>(memchr(buffer, '\n', size_t(got)));
            line.append(buffer, std::min(size_t(end ? end - buffer : got), kReasonLimit - std::min(line.size(), kReasonLimit)));
            if (end == nullptr) continue;  // part of the line; the limit still counts from the start
            static const char failed[] = "error: ";
            if (line.compare(0, sizeof failed - 1, failed) != 0) return ERROR_SUCCESS;
            for (size_t i = sizeof failed - 1; i < line.size(); ++i)
                startReason += line[i] >= 0x20 && line[i] < 0x7f ? line[i] : '?';
            return ERROR_DLL_INIT_FAILED;
        }
        if (DWORD(zorvsys::tickCount() - start) >= kReadinessLimitMs) return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
}

StartLock::StartLock(const std::string& name) {
    std::string path = hostPath("run/" + name + ".lock");
    if (path.empty()) return;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
}

StartLock::~StartLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace zorvhost
