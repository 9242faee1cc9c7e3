// The host root behind the Win32 names: a device \\.\Name is <root>/devices/Name, an image
// system32\drivers\x.sys is <root>/system32/drivers/x.sys, and access is refused when the root
// (or a folder below it) is not private to the caller.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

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
    if (std::strncmp(subject, "\\\\.\\", 4) == 0) return ", no device " + root + "/devices/" + (subject + 4);
    return ", no image " + imageBelowRoot(root, subject);
}
