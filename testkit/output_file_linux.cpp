#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvtest {

namespace {

std::FILE* refuse(int fd, std::string* error, const std::string& why) {
    if (fd >= 0) close(fd);
    if (error) *error = why;
    return nullptr;
}

// Why `info`, what is under the name, cannot be written; empty when it can.
std::string unfit(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_uid != geteuid())
        return "it belongs to uid " + std::to_string(info.st_uid) + ", not to the caller (uid " +
               std::to_string(geteuid()) + ")";
    if (info.st_nlink != 1) return "it has other names (hard links)";
    return std::string();
}

}  // namespace

std::FILE* createOutputFile(const std::string& path, std::string* error) {
    // O_NONBLOCK: a FIFO planted under the name must not hold the open; it is refused below.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat info {};
    if (fd < 0) {
        // The kernel may refuse first (a FIFO without a reader, a file another user owns in a
        // sticky folder): the reason is what is there, when something is.
        const int why = errno;
        std::string found = lstat(path.c_str(), &info) == 0 ? unfit(info) : std::string();
        return refuse(-1, error, found.empty() ? std::strerror(why) : found);
    }
    if (fstat(fd, &info) != 0) return refuse(fd, error, std::strerror(errno));
    if (std::string why = unfit(info); !why.empty()) return refuse(fd, error, why);
    // Only now is anything changed: the caller's own file is emptied and made private.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0)
        return refuse(fd, error, std::strerror(errno));
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) return refuse(fd, error, std::strerror(errno));
    return file;
}

}  // namespace zorvtest
