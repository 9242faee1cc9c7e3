// The host root behind the Win32 names: a device \\.\Name is <root>/devices/Name, an image
// system32\drivers\x.sys is <root>/system32/drivers/x.sys, and access is refused when the root
// (or a folder below it) is not private to the caller.
#include <cstring>

#include "platform/diagnostics.h"
#include "platform/linux/hostroot.h"
#include "platform/linux/win32.h"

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
    if (error != ERROR_FILE_NOT_FOUND || subject == nullptr) return std::string();
    if (std::strncmp(subject, "\\\\.\\", 4) == 0) return ", no device " + root + "/devices/" + (subject + 4);
    std::string image = subject;
    if (image.rfind("\\SystemRoot\\", 0) == 0) image.erase(0, 12);
    for (char& c : image)
        if (c == '\\') c = '/';
    return ", no image " + root + "/" + image;
}
