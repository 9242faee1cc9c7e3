#include "cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorvnet {

namespace {

// mountinfo writes a space, tab, newline and backslash in a path as \040, \011, \012, \134.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out.push_back(char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

bool isCgroup2(int fd) {
    struct statfs info {};
    return fstatfs(fd, &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC;
}

std::string readSmallFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeSmallFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// The group folders at and below `folder`, deepest last.
void groupsBelow(const std::string& folder, std::vector<std::string>& out) {
    out.push_back(folder);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_type != DT_DIR || std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        groupsBelow(folder + "/" + entry->d_name, out);
    }
    closedir(dir);
}

// The executable of the process at `proc` (/proc/PID); empty when it cannot be read.
std::string programOf(const std::string& proc) {
    char path[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), path, sizeof path);
    return n > 0 && size_t(n) < sizeof path ? std::string(path, size_t(n)) : "";
}

bool populatedAt(const std::string& folder) {
    return readSmallFile(folder + "/cgroup.events").find("populated 1") != std::string::npos;
}

bool waitEmptyAt(const std::string& folder, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int fd = open((folder + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // no group: nothing in it
    bool empty = false;
    for (;;) {
        char text[256];
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n < 0) break;
        text[n] = '\0';
        if (std::strstr(text, "populated 1") == nullptr) {
            empty = true;
            break;
        }
        int wait = 100;  // the change is signalled (POLLPRI), and looked at again in any case
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            wait = int(std::min<long long>(left, wait));
        }
        pollfd p{fd, POLLPRI, 0};
        poll(&p, 1, wait);
    }
    close(fd);
    return empty;
}

void signalAllAt(const std::string& folder, int signal) {
    std::vector<std::string> groups;
    groupsBelow(folder, groups);
    for (const std::string& group : groups) {
        std::istringstream procs(readSmallFile(group + "/cgroup.procs"));
        for (long pid; procs >> pid;)
            if (pid > 0) kill(pid_t(pid), signal);
    }
}

// Kills what runs in the group (cgroup.kill where the kernel has it) and waits for it, bounded.
void killAllAt(const std::string& folder) {
    if (!writeSmallFile(folder + "/cgroup.kill", "1")) signalAllAt(folder, SIGKILL);
    for (int i = 0; i < 50 && !waitEmptyAt(folder, 100); ++i) signalAllAt(folder, SIGKILL);
}

// killAllAt(), then the group folders go, the deepest first.
void removeGroupAt(const std::string& folder) {
    killAllAt(folder);
    std::vector<std::string> groups;
    groupsBelow(folder, groups);
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) rmdir(it->c_str());
}

}  // namespace

std::string cgroup2MountIn(const std::string& mountinfo) {
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        // id parent major:minor root mountpoint options [optional...] - fstype source super
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        size_t dash = 0;
        while (dash < words.size() && words[dash] != "-") ++dash;
        if (words.size() < 5 || dash + 1 >= words.size()) continue;
        if (words[dash + 1] == "cgroup2") return unescapeMountField(words[4]);
    }
    return "";
}

std::string cgroup2Mount(std::string& error) {
    std::string mount = cgroup2MountIn(readSmallFile("/proc/self/mountinfo"));
    if (mount.empty()) error = "no cgroup v2 hierarchy is mounted (none in /proc/self/mountinfo)";
    return mount;
}

bool normalGroupPath(const std::string& text, std::string& out, std::string& error) {
    out.clear();
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            error = "bad cgroup path \"" + text + "\": control characters, '\"' and '\\' are not taken";
            return false;
        }
    }
    std::istringstream parts(text);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) continue;
        if (part == "." || part == "..") {
            out.clear();
            error = "bad cgroup path \"" + text + "\": \".\" and \"..\" are not taken (it is relative to the cgroup v2 mount)";
            return false;
        }
        out += (out.empty() ? "" : "/") + part;
    }
    if (out.empty()) {
        error = "bad cgroup path \"" + text + "\": the root group holds every program (leave --cgroup out for that)";
        return false;
    }
    return true;
}

bool resolveGroup(const std::string& mount, const std::string& path, ChosenGroup& out, std::string& error) {
    int fd = open(mount.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !isCgroup2(fd)) {
        if (fd >= 0) close(fd);
        error = mount + " is not a cgroup v2 mount";
        return false;
    }
    out = ChosenGroup{};
    out.path = path;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty() || part == "." || part == "..") {
            close(fd);
            error = "bad cgroup path " + path;
            return false;
        }
        int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int failure = errno;
        close(fd);
        fd = next;
        if (fd < 0 || !isCgroup2(fd)) {
            if (fd >= 0) close(fd);
            error = "no cgroup " + path + " in " + mount +
                    (fd >= 0 || failure == ENOENT ? "" : std::string(": ") + std::strerror(failure));
            return false;
        }
        ++out.level;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0;
    close(fd);
    if (!ok || out.level == 0) {
        error = "no cgroup " + path + " in " + mount;
        return false;
    }
    out.id = uint64_t(info.st_ino);
    // nft looks a group up below /sys/fs/cgroup, whatever the hierarchy's mount point.
    static const std::string nftRoot = "/sys/fs/cgroup";
    if (mount == nftRoot)
        out.rulePath = path;
    else if (mount.compare(0, nftRoot.size() + 1, nftRoot + "/") == 0)
        out.rulePath = mount.substr(nftRoot.size() + 1) + "/" + path;
    else
        out.rulePath = "../../.." + mount + "/" + path;
    return true;
}

void removeStaleRunGroups(const std::string& parent, std::vector<std::string>& notes) {
    DIR* dir = opendir(parent.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    const std::string self = programOf("/proc/self");
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        size_t dash = name.rfind('-');
        if (entry->d_type != DT_DIR || dash == std::string::npos || dash + 1 >= name.size()) continue;
        std::string digits = name.substr(dash + 1);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
        pid_t pid = pid_t(std::stol(digits));
        // The group of a live zorvnet (this program, or one named zorvnet) is its own; a pid now
        // of another program, or this one's own, means that group's zorvnet ended long ago.
        bool alive = pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM) &&
                     (readSmallFile("/proc/" + digits + "/comm") == "zorvnet\n" ||
                      (!self.empty() && programOf("/proc/" + digits) == self));
        if (!alive) stale.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : stale) {
        bool hadProcesses = populatedAt(parent + "/" + name);
        removeGroupAt(parent + "/" + name);
        notes.push_back("removed the group " + name + " of a zorvnet run that ended without cleaning up" +
                        (hadProcesses ? " (its processes were killed)" : ""));
    }
}

bool RunGroup::make(const std::string& mount, const std::string& name, std::string& error,
                    std::vector<std::string>& notes) {
    const std::string parent = mount + "/" + PARENT;
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot make " + parent + ": " + std::strerror(errno);
        return false;
    }
    // Only a parent of our own, in the hierarchy: its groups' processes are ours to kill.
    int fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    bool own = fd >= 0 && isCgroup2(fd) && fstat(fd, &info) == 0 && info.st_uid == geteuid();
    if (fd >= 0) close(fd);
    if (!own) {
        error = parent + " is not a cgroup folder of this user's";
        return false;
    }
    removeStaleRunGroups(parent, notes);
    std::string leaf = name + "-" + std::to_string(getpid());
    std::string folder = parent + "/" + leaf;
    if (mkdir(folder.c_str(), 0755) != 0) {
        error = "cannot make the cgroup " + folder + ": " + std::strerror(errno);
        return false;
    }
    folder_ = folder;
    path_ = std::string(PARENT) + "/" + leaf;
    procs_ = folder + "/cgroup.procs";
    return true;
}

bool RunGroup::populated() const { return !folder_.empty() && populatedAt(folder_); }

bool RunGroup::waitEmpty(int timeoutMs) const { return folder_.empty() || waitEmptyAt(folder_, timeoutMs); }

void RunGroup::signalAll(int signal) const {
    if (!folder_.empty()) signalAllAt(folder_, signal);
}

void RunGroup::killAll() const {
    if (!folder_.empty()) killAllAt(folder_);
}

void RunGroup::remove() {
    if (folder_.empty()) return;
    removeGroupAt(folder_);
    folder_.clear();
}

}  // namespace zorvnet
