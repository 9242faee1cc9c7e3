// A fresh host root per test, with helpers to seed and read the hive file and to install the
// fake driver image. The hive-file helpers are Linux-only checks: on Windows the registry is
// the system's and these tests skip.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zorvtest {

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class HostRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zorv-reg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("ZORV_HOST_ROOT", root.c_str(), 1);
    }

    void TearDown() override {
        // Drivers a test left running are ended, so nothing outlives the test.
        for (const std::string& name : listFolder("run")) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
            long pid = strtol(readFile("run/" + name).c_str(), nullptr, 10);
            if (pid > 0) kill(pid_t(pid), SIGKILL);
        }
        unsetenv("ZORV_HOST_ROOT");
        unsetenv("ZORV_FAKE_DRIVER_MODE");
        nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    std::string path(const std::string& relative) const { return root + "/" + relative; }

    void writeFile(const std::string& relative, const std::string& text) const {
        std::ofstream(path(relative), std::ios::binary) << text;
    }

    std::string readFile(const std::string& relative) const {
        std::ifstream in(path(relative), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool exists(const std::string& relative) const { return access(path(relative).c_str(), F_OK) == 0; }

    std::vector<std::string> listFolder(const std::string& relative) const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(path(relative).c_str())) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.') names.push_back(entry->d_name);
            closedir(dir);
        }
        return names;
    }

    std::string hive() const { return readFile("registry.reg"); }
    void seedHive(const std::string& text) const { writeFile("registry.reg", text); }

    // The fake driver as <root>/system32/drivers/<name>.sys.
    void installImage(const std::string& name) const {
        mkdir(path("system32").c_str(), 0700);
        mkdir(path("system32/drivers").c_str(), 0700);
        std::string target = path("system32/drivers/" + name + ".sys");
        std::ifstream in(ZORV_FAKE_DRIVER, std::ios::binary);
        std::ofstream(target, std::ios::binary) << in.rdbuf();
        chmod(target.c_str(), 0755);
    }

    // The pid the service's pid file names, or 0.
    long servicePid(const std::string& name) const {
        return exists("run/" + name + ".pid") ? strtol(readFile("run/" + name + ".pid").c_str(), nullptr, 10) : 0;
    }

    // Waits (real time, bounded) until `relative` exists.
    bool awaitFile(const std::string& relative) const {
        for (int i = 0; i < 2000; ++i) {
            if (exists(relative)) return true;
            usleep(5000);
        }
        return false;
    }

    // Waits (real time, bounded) until `pid` has ended.
    static bool awaitExit(long pid) {
        for (int i = 0; i < 2000; ++i) {
            if (kill(pid_t(pid), 0) != 0) return true;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
            usleep(5000);
        }
        return false;
    }

    std::string root;
};

// Runs `body` in a forked child and returns its exit status (or -1 when it did not exit).
template <class Body>
int inChild(Body body) {
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace zorvtest
