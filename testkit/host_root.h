// A fresh, empty host root for one test: a temporary folder, set as ZORV_HOST_ROOT for the
// object's lifetime and removed with everything in it afterwards. Create it before any
// library thread runs (the environment is not thread-safe).
#pragma once

#include <string>

namespace zorvtest {

class TempHostRoot {
public:
    TempHostRoot();
    ~TempHostRoot();
    TempHostRoot(const TempHostRoot&) = delete;
    TempHostRoot& operator=(const TempHostRoot&) = delete;

    const std::string& path() const { return path_; }
    bool ok() const { return !path_.empty(); }
    // Creates `relative` ("system32/drivers") and the folders above it below the root, private
    // to the caller (mode 0700 on Linux), as the stand-in requires; true when they exist.
    bool makeFolder(const std::string& relative) const;

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace zorvtest
