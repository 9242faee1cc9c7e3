// The host root on Windows: a fresh temporary folder in ZORV_HOST_ROOT, for tests that keep
// files of their own. Devices and the registry are the system's own there.
#include <cstdlib>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "host_root.h"

namespace zorvtest {

namespace {

void removeTree(const std::string& path) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = entry.cFileName;
            if (name == "." || name == "..") continue;
            std::string full = path + "\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(full);
            else
                DeleteFileA(full.c_str());
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    RemoveDirectoryA(path.c_str());
}

void setRoot(const char* value) {
    _putenv_s("ZORV_HOST_ROOT", value);  // an empty value removes it
}

}  // namespace

TempHostRoot::TempHostRoot() {
    if (const char* current = getenv("ZORV_HOST_ROOT")) {
        hadPrevious_ = true;
        previous_ = current;
    }
    char temp[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof temp, temp);
    if (length == 0 || length > MAX_PATH) return;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = std::string(temp) + "zorv-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(GetTickCount() + attempt);
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            path_ = candidate;
            break;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return;
    }
    if (!path_.empty()) setRoot(path_.c_str());
}

TempHostRoot::~TempHostRoot() {
    setRoot(hadPrevious_ ? previous_.c_str() : "");
    if (!path_.empty()) removeTree(path_);
}

bool TempHostRoot::makeFolder(const std::string& relative) const {
    if (path_.empty()) return false;
    std::string path = path_ + "\\" + relative;
    for (size_t i = path_.size() + 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/' && path[i] != '\\') continue;
        if (!CreateDirectoryA(path.substr(0, i).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return true;
}

}  // namespace zorvtest
