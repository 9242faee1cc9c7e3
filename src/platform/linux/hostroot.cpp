#include "platform/linux/hostroot.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvhost {

namespace {

// mkdir -p with mode 0700 for every folder it creates.
bool makeFolders(const std::string& path) {
    if (path.empty()) return false;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string hostRoot() {
    std::string root;
    if (const char* explicitRoot = getenv("ZORV_HOST_ROOT"); explicitRoot && *explicitRoot) {
        root = explicitRoot;
    } else if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        root = std::string(runtime) + "/zorv";
    } else {
        root = "/tmp/zorv-" + std::to_string(getuid());
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return makeFolders(root) ? root : std::string();
}

std::string hostPath(const std::string& relative) {
    std::string root = hostRoot();
    if (root.empty()) return root;
    std::string path = root + "/" + relative;
    size_t slash = path.rfind('/');
    if (!makeFolders(path.substr(0, slash))) return std::string();
    return path;
}

}  // namespace zorvhost
