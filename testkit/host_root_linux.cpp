#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <ftw.h>
#include <unistd.h>

#include "host_root.h"

namespace zorvtest {

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

TempHostRoot::TempHostRoot() {
    if (const char* current = getenv("ZORV_HOST_ROOT")) {
        hadPrevious_ = true;
        previous_ = current;
    }
    char pattern[] = "/tmp/zorv-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    setenv("ZORV_HOST_ROOT", path_.c_str(), 1);
}

TempHostRoot::~TempHostRoot() {
    if (hadPrevious_)
        setenv("ZORV_HOST_ROOT", previous_.c_str(), 1);
    else
        unsetenv("ZORV_HOST_ROOT");
    if (!path_.empty()) nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool TempHostRoot::makeFolder(const std::string& relative) const {
    if (path_.empty()) return false;
    std::string path = path_ + "/" + relative;
    for (size_t i = path_.size() + 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        if (mkdir(path.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace zorvtest
