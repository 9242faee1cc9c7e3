// Control groups (cgroup v2): the groups whose programs transparent mode intercepts, and the
// group of one program that `zorvnet run` starts. A group is named by its path below the
// hierarchy's mount point, which is found in /proc/self/mountinfo (/sys/fs/cgroup on a unified
// system, /sys/fs/cgroup/unified on a hybrid one).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorvnet {

// The mount point of the first cgroup2 file system in mountinfo text (the format of
// /proc/self/mountinfo); empty when there is none.
std::string cgroup2MountIn(const std::string& mountinfo);
// The same for this process; empty with a one-line reason when there is none.
std::string cgroup2Mount(std::string& error);

// A group path as given ("/a//b/") in its plain form ("a/b"). False, with the reason, for the
// root group (every program), a "." or ".." component, or a character that a rule cannot carry
// (a control character, '"' or '\').
bool normalGroupPath(const std::string& text, std::string& out, std::string& error);

// A chosen group as the packet rules name it: its path below the mount, its depth (the
// ancestor level a socket's group is compared at) and its id (the directory's inode).
struct ChosenGroup {
    std::string path;
    unsigned level = 0;
    uint64_t id = 0;
    std::string rulePath;  // how `nft` finds it: relative to /sys/fs/cgroup
};

// Looks `path` (plain, see normalGroupPath) up below `mount`, one directory at a time without
// following links, each a cgroup2 directory. False with a one-line reason.
bool resolveGroup(const std::string& mount, const std::string& path, ChosenGroup& out, std::string& error);

// The group of one program tree under `zorvnet run`: <mount>/zorvnet.run/<name>-<pid>, below a
// parent that is root's own (made when missing). Removed, with its processes killed, when the
// object goes.
class RunGroup {
public:
    static constexpr const char* PARENT = "zorvnet.run";

    RunGroup() = default;
    ~RunGroup() { remove(); }
    RunGroup(const RunGroup&) = delete;
    RunGroup& operator=(const RunGroup&) = delete;

    // Makes the group for this process, first removing what runs that ended without cleaning
    // up (a kill -9) left in the parent; `notes` gets a line for each group so removed.
    bool make(const std::string& mount, const std::string& name, std::string& error, std::vector<std::string>& notes);
    // The path below the mount ("zorvnet.run/name-123").
    const std::string& path() const { return path_; }
    // cgroup.procs, to which a child writes "0" to move itself in before it runs its program.
    const std::string& procsFile() const { return procs_; }
    // Whether a process is still in the group (or below it).
    bool populated() const;
    // Waits until the group is empty or `timeoutMs` has passed (-1: no bound); true when empty.
    bool waitEmpty(int timeoutMs) const;
    // Sends `signal` to every process in the group.
    void signalAll(int signal) const;
    // Kills every process in the group and waits for them (bounded).
    void killAll() const;
    // killAll(), then removes the group's folder (and those below it).
    void remove();

private:
    std::string folder_;  // absolute
    std::string path_;
    std::string procs_;
};

// Removes the groups in `parent` (absolute) whose zorvnet is gone: their processes are killed.
// A line for each in `notes`.
void removeStaleRunGroups(const std::string& parent, std::vector<std::string>& notes);

}  // namespace zorvnet
