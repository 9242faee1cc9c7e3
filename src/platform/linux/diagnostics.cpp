// The host root behind the Win32 names: a device \\.\Name is <root>/devices/Name, an image
// system32\drivers\x.sys is <root>/system32/drivers/x.sys, and access is refused when the root
// (or a folder below it) is not private to the caller.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/linux/device_connection.h"
#include "platform/linux/hostroot.h"
#include "platform/linux/service_launch.h"
#include "platform/linux/win32.h"

namespace {

// system32\drivers\x.sys (or \SystemRoot\...) as the file below the host root.
std::string imageBelowRoot(const std::string& root, const char* imagePath) {
    std::string image = imagePath;
    if (image.rfind("\\SystemRoot\\", 0) == 0) image.erase(0, 12);
    for (char& c : image)
        if (c == '\\') c = '/';
    return root + "/" + image;
}

// The name a process gave itself (/proc/<pid>/comm), printable characters only; empty when it
// cannot be read.
std::string processName(uint32_t pid) {
    std::string name;
    if (FILE* comm = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
        for (int c; (c = fgetc(comm)) != EOF && c != '\n' && name.size() < 64;) name += c >= 0x20 && c < 0x7f ? char(c) : '?';
        fclose(comm);
    }
    return name;
}

// Where else this network namespace has a socket bound for the device `name`: the paths
// <other root>/devices/<name> in the kernel's table of Unix sockets, other than `mine`.
std::vector<std::string> devicesElsewhere(const std::string& name, const std::string& mine) {
    std::vector<std::string> found;
    const std::string tail = "/devices/" + name;
    FILE* table = fopen("/proc/net/unix", "r");
    if (table == nullptr) return found;
    char line[4096];
    while (fgets(line, sizeof line, table)) {
        // Num RefCount Protocol Flags Type St Inode Path: the path is the eighth field.
        const char* path = line;
        for (int field = 0; field < 7 && path != nullptr; ++field) {
            path = std::strchr(path, ' ');
            while (path != nullptr && *path == ' ') ++path;
        }
        if (path == nullptr || *path != '/') continue;
        std::string text(path, std::strcspn(path, "\n"));
        if (text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0 &&
            text != mine && std::find(found.begin(), found.end(), text) == found.end())
            found.push_back(text);
    }
    fclose(table);
    return found;
}

// What a missing device may mean when it is served below another host root: the root of
// another user, whose driver serves that user's root alone, or one of this user's own that
// ZORV_HOST_ROOT names. Empty when there is nothing to say.
std::string otherRootHint(const std::string& name, const std::string& mine) {
    for (const std::string& path : devicesElsewhere(name, mine)) {
        const std::string otherRoot = path.substr(0, path.size() - std::strlen("/devices/") - name.size());
        struct stat info {};
        if (lstat(otherRoot.c_str(), &info) != 0) continue;
        if (info.st_uid == geteuid())
            return "; it is served below " + otherRoot + ", another host root of this user: set ZORV_HOST_ROOT=" +
                   otherRoot + " to use it";
        return "; it is served below " + otherRoot + ", the host root of uid " + std::to_string(info.st_uid) +
               ": a driver serves the host root of the user who runs it, and only that user may use it (run this "
               "program as uid " + std::to_string(info.st_uid) + " with ZORV_HOST_ROOT=" + otherRoot +
               ", or start the driver as this user)";
    }
    return std::string();
}

}  // namespace

bool platformDriverImageExists(const char* imagePath) {
    std::string root = zorvhost::hostRoot();
    struct stat info;
    return root.empty() || stat(imageBelowRoot(root, imagePath).c_str(), &info) == 0;
}

std::string platformFailureDetail(unsigned long error, const char* subject) {
    std::string reason;
    std::string root = zorvhost::hostRoot(&reason);
    if (root.empty()) return ", host root: " + reason;
    if (error == ERROR_ACCESS_DENIED) {
        std::string folderReason;
        if (zorvhost::inspectFoldersBelow(root, "devices/x", false, &folderReason) == zorvhost::FolderState::Unsafe ||
            zorvhost::inspectFoldersBelow(root, "run/x", false, &folderReason) == zorvhost::FolderState::Unsafe)
            return ", " + folderReason;
        return std::string();
    }
    if (error == ERROR_SHARING_VIOLATION && subject != nullptr && std::strncmp(subject, "\\\\.\\", 4) == 0) {
        uint32_t holder = zorvhost::lastDeviceHolder();
        if (holder == 0) return std::string();
        std::string name = processName(holder);
        return ", open in process " + std::to_string(holder) + (name.empty() ? "" : " (" + name + ")");
    }
    if (error == ERROR_DLL_INIT_FAILED) {
        const std::string& said = zorvhost::lastDriverStartReason();
        return said.empty() ? std::string() : ", the driver says: " + said;
    }
    if (error != ERROR_FILE_NOT_FOUND || subject == nullptr) return std::string();
    if (std::strncmp(subject, "\\\\.\\", 4) == 0) {
        const std::string device = root + "/devices/" + (subject + 4);
        return ", no device " + device + otherRootHint(subject + 4, device);
    }
    return ", no image " + imageBelowRoot(root, subject);
}
