#include <cstdlib>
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

}  // namespace zorvtest
