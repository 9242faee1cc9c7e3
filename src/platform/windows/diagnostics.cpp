#include "platform/diagnostics.h"

#include "platform/platform.h"

// The Win32 error says it all on Windows.
std::string platformFailureDetail(unsigned long, const char*) { return std::string(); }

bool platformDriverImageExists(const char* imagePath) {
    char root[MAX_PATH];
    UINT length = GetSystemWindowsDirectoryA(root, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return true;
    std::string path = std::string(root) + "\\" + imagePath;
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
