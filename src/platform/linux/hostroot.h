// The host root: the one folder under which the stand-in keeps devices, the registry hive,
// driver images and service pid files. $ZORV_HOST_ROOT, else $XDG_RUNTIME_DIR/zorv, else
// /tmp/zorv-<uid>; resolved afresh on every call.
//
// Whoever controls the root decides which driver images run and which devices the library
// talks to, so the root and every folder below it are used only when they are private: a real
// directory (not a symbolic link) owned by the calling user, with no group or other permission
// bits. Folders that are missing are created with mode 0700. A root that fails the check is
// not used at all; callers fail with ERROR_ACCESS_DENIED.
#pragma once

#include <string>

namespace zorvhost {

enum class FolderState { Private, Missing, Unsafe };

// Looks at `path` with lstat, creating it with mode 0700 first when `create` is set and it is
// missing. Missing only when it does not exist (and could not be created for lack of a
// parent). On anything but Private, `reason` (when given) gets a short English explanation.
FolderState inspectFolder(const std::string& path, bool create, std::string* reason = nullptr);

// inspectFolder without creating: true when `path` is a private folder. For programs that
// serve devices or read images from folders of their own (the Linux network driver).
bool isPrivateFolder(const std::string& path, std::string* reason = nullptr);

// The root folder, created if missing; empty when it cannot be made or is not private.
std::string hostRoot(std::string* reason = nullptr);

// The folders of `relative` below `root` (all but its last component), checked in order and,
// when `create` is set, created when missing. The first that is not private decides.
FolderState inspectFoldersBelow(const std::string& root, const std::string& relative, bool create,
                                std::string* reason = nullptr);

// `relative` ("devices/Name", "run/x.pid", ...) below `root`, which the caller has already
// checked: every folder on the way is created when missing and must be private. Empty when
// one is not.
std::string pathBelowRoot(const std::string& root, const std::string& relative,
                          std::string* reason = nullptr);

// pathBelowRoot(hostRoot(), relative): empty when the root or a folder on the way is unusable.
std::string hostPath(const std::string& relative, std::string* reason = nullptr);

}  // namespace zorvhost
