// Where the Linux stand-in finds devices: the host root's devices folder. Shared by the test
// kit's pieces that serve or open a device socket themselves.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "link/datagram.h"

namespace zorvtest {

// The host root as the stand-in finds it.
inline std::string hostRoot() {
    if (const char* explicitRoot = getenv("ZORV_HOST_ROOT"); explicitRoot && *explicitRoot) return explicitRoot;
    if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return std::string(runtime) + "/zorv";
    return "/tmp/zorv-" + std::to_string(getuid());
}

inline std::string deviceFolder() { return hostRoot() + "/devices"; }

// Makes every missing folder of `path` with mode 0700.
inline bool makeFolders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        if (mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A SEQPACKET socket for the device \\.\<name>, with the link's buffer sizes: listening at
// <root>/devices/<name> (replacing a stale socket there; only the owner may connect), or
// connected to it. -1 on failure.
inline int deviceSocket(const std::string& name, bool listening) {
    std::string folder = deviceFolder(), path = folder + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if ((listening && !makeFolders(folder)) || path.size() >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    zorvlink::sizeLinkBuffers(fd);
    if (listening) unlink(path.c_str());
    bool ok = listening ? bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                              chmod(path.c_str(), 0600) == 0 && listen(fd, 16) == 0
                        : connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace zorvtest
