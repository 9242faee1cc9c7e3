#include "platform/linux/hostroot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvhost {

namespace {

void explain(std::string* reason, const std::string& path, const std::string& why) {
    if (reason != nullptr) *reason = path + ": " + why;
}

// The folders above the root that do not exist yet, made with mode 0700. Those that exist are
// left as they are: the root itself is what is checked.
void makeAncestors(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}

}  // namespace

FolderState inspectFolder(const std::string& path, bool create, std::string* reason) {
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST && errno != ENOENT) {
        explain(reason, path, std::string("cannot be created: ") + strerror(errno));
        return FolderState::Unsafe;
    }
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            explain(reason, path, "does not exist");
            return FolderState::Missing;
        }
        explain(reason, path, std::string("cannot be examined: ") + strerror(errno));
        return FolderState::Unsafe;
    }
    if (S_ISLNK(info.st_mode)) {
        explain(reason, path, "is a symbolic link, not a folder");
        return FolderState::Unsafe;
    }
    if (!S_ISDIR(info.st_mode)) {
        explain(reason, path, "is not a folder");
        return FolderState::Unsafe;
    }
    if (info.st_uid != geteuid()) {
        explain(reason, path,
                "is owned by uid " + std::to_string(info.st_uid) + ", not by the calling user (uid " +
                    std::to_string(geteuid()) + ")");
        return FolderState::Unsafe;
    }
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
        explain(reason, path, std::string("is open to other users (mode ") + mode + ", needs 0700)");
        return FolderState::Unsafe;
    }
    return FolderState::Private;
}

bool isPrivateFolder(const std::string& path, std::string* reason) {
    return inspectFolder(path, false, reason) == FolderState::Private;
}

std::string hostRoot(std::string* reason) {
    std::string root;
    if (const char* explicitRoot = getenv("ZORV_HOST_ROOT"); explicitRoot && *explicitRoot) {
        root = explicitRoot;
    } else if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        root = std::string(runtime) + "/zorv";
    } else {
        root = "/tmp/zorv-" + std::to_string(getuid());
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    FolderState state = inspectFolder(root, true, reason);
    if (state == FolderState::Missing) {
        makeAncestors(root);
        state = inspectFolder(root, true, reason);
    }
    return state == FolderState::Private ? root : std::string();
}

FolderState inspectFoldersBelow(const std::string& root, const std::string& relative, bool create,
                                std::string* reason) {
    std::string path = root + "/" + relative;
    for (size_t i = root.size() + 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        FolderState state = inspectFolder(path.substr(0, i), create, reason);
        if (state != FolderState::Private) return state;
    }
    return FolderState::Private;
}

std::string pathBelowRoot(const std::string& root, const std::string& relative, std::string* reason) {
    if (root.empty() || inspectFoldersBelow(root, relative, true, reason) != FolderState::Private)
        return std::string();
    return root + "/" + relative;
}

std::string hostPath(const std::string& relative, std::string* reason) {
    return pathBelowRoot(hostRoot(reason), relative, reason);
}

}  // namespace zorvhost
