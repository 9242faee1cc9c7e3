// The host root: the one folder under which the stand-in keeps devices, the registry hive,
// driver images and service pid files. $ZORV_HOST_ROOT, else $XDG_RUNTIME_DIR/zorv, else
// /tmp/zorv-<uid>; created with mode 0700 when missing. Resolved afresh on every call.
#pragma once

#include <string>

namespace zorvhost {

// The root folder, created if missing; empty when it cannot be made.
std::string hostRoot();

// A path below the root ("devices/Name", "registry.reg", ...), creating the parent folders.
// Empty when the root cannot be made.
std::string hostPath(const std::string& relative);

}  // namespace zorvhost
