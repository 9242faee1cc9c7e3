// Output files that a program writes for its user (captures, traces), often as root and often
// in a shared folder such as /tmp: a new file is made with mode 0600; an existing one is
// replaced only when it is a regular file of the caller's, with no other name, and the final
// component is never followed as a symbolic link. So a link or a file that another user planted
// under the name neither redirects the output nor lets that user read it.
#pragma once

#include <cstdio>
#include <string>

namespace zorvtest {

// The file open for binary writing, empty; null with `error` (when given) saying why not.
std::FILE* createOutputFile(const std::string& path, std::string* error = nullptr);

}  // namespace zorvtest
