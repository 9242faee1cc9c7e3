// Service registration through the public header. The host root, the driver image and the
// hive file are set up and read directly, so these checks are Linux-only; on Windows the
// registry and the service manager are the system's own and the suite skips here.
#include <gtest/gtest.h>

#include "zorvapi.h"

#if !defined(_WIN32)

#include "null_handler.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace zorvapi;

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

const char kListKey[] = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\n";
const char kServiceKey[] = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\x]\n";

std::string listLine(const char* hex) { return std::string("\"PNP_TDI\"=hex:") + hex + "\n"; }

class DriverRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zorv-install-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("ZORV_HOST_ROOT", root.c_str(), 1);
        seed(std::string("REGEDIT4\n\n") + kListKey + listLine("03,00,00,00,05,00,00,00,09,00,00,00,07,00,00,00") +
             "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tdx]\n\"Tag\"=dword:00000009\n");
    }
    void TearDown() override {
        long pid = runningPid();
        if (pid > 0) kill(pid_t(pid), SIGKILL);
        unsetenv("ZORV_HOST_ROOT");
        unsetenv("ZORV_FAKE_DRIVER_MODE");
        nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    std::string read(const std::string& relative) const {
        std::ifstream in(root + "/" + relative, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void seed(const std::string& text) const { std::ofstream(root + "/registry.reg", std::ios::binary) << text; }
    std::string hive() const { return read("registry.reg"); }
    bool has(const std::string& text) const { return hive().find(text) != std::string::npos; }

    void installImage(const std::string& name) const {
        mkdir((root + "/system32").c_str(), 0700);
        mkdir((root + "/system32/drivers").c_str(), 0700);
        std::string target = root + "/system32/drivers/" + name + ".sys";
        std::ifstream in(ZORV_FAKE_DRIVER, std::ios::binary);
        std::ofstream(target, std::ios::binary) << in.rdbuf();
        chmod(target.c_str(), 0755);
    }

    long runningPid() const { return strtol(read("run/x.pid").c_str(), nullptr, 10); }

    // Ends the driver (as a stop would) and waits, bounded, until it has gone.
    bool stopDriver() const {
        long pid = runningPid();
        if (pid <= 0 || kill(pid_t(pid), SIGTERM) != 0) return false;
        for (int i = 0; i < 2000; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t close = line.rfind(')');
            if (!stat || (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')) return true;
            usleep(5000);
        }
        return false;
    }

    std::string root;
};

TEST_F(DriverRegistration, CreatesStartsAndPlacesTheTagThenRemovesTagAndService) {
    installImage("x");
    ASSERT_EQ(zorv_registerDriver("x"), ZORV_STATUS_OK);
    EXPECT_TRUE(has(std::string(kServiceKey) +
                    "\"Type\"=dword:00000001\n\"Start\"=dword:00000001\n\"ErrorControl\"=dword:00000001\n"
                    "\"ImagePath\"=\"system32\\\\drivers\\\\x.sys\"\n\"DisplayName\"=\"x\"\n\"Group\"=\"PNP_TDI\"\n"
                    "\"Tag\"=dword:0000000a\n"))
        << hive();
    EXPECT_TRUE(has(listLine("04,00,00,00,05,00,00,00,09,00,00,00,0a,00,00,00,07,00,00,00"))) << hive();
    struct stat device;
    EXPECT_EQ(stat((root + "/devices/Ctrlx").c_str(), &device), 0);
    EXPECT_TRUE(S_ISSOCK(device.st_mode));

    // Someone moved the tag to the end; the running service is refused, its tag placed again.
    std::string moved = hive();
    size_t at = moved.find(listLine("04,00,00,00,05,00,00,00,09,00,00,00,0a,00,00,00,07,00,00,00"));
    moved.replace(at, listLine("04,00,00,00,05,00,00,00,09,00,00,00,0a,00,00,00,07,00,00,00").size(),
                  listLine("04,00,00,00,05,00,00,00,09,00,00,00,07,00,00,00,0a,00,00,00"));
    seed(moved);
    EXPECT_EQ(zorv_registerDriver("x"), ZORV_STATUS_FAILED);
    EXPECT_TRUE(has(listLine("04,00,00,00,05,00,00,00,09,00,00,00,0a,00,00,00,07,00,00,00"))) << hive();

    EXPECT_EQ(zorv_unRegisterDriver("x"), ZORV_STATUS_OK);
    EXPECT_TRUE(has(listLine("03,00,00,00,05,00,00,00,09,00,00,00,07,00,00,00"))) << hive();
    EXPECT_TRUE(has("\"DeleteFlag\"=dword:00000001\n")) << "marked while the driver runs";
    ASSERT_TRUE(stopDriver());
    // The next look at the service finds it gone.
    EXPECT_EQ(zorv_unRegisterDriver("x"), ZORV_STATUS_FAILED);
    EXPECT_FALSE(has(kServiceKey)) << hive();
}

// The service is unregistered while its driver runs (marked for deletion, its tag taken out of
// the load order); the driver then stops, and zorv_init installs the service afresh. The key of
// the old service is still there when zorv_init first places the tag: that old tag must not come
// back beside the new one.
TEST_F(DriverRegistration, AServiceInstalledAfreshDoesNotBringItsDeletedTagBack) {
    installImage("x");
    ASSERT_EQ(zorv_registerDriver("x"), ZORV_STATUS_OK);
    ASSERT_TRUE(has(listLine("04,00,00,00,05,00,00,00,09,00,00,00,0a,00,00,00,07,00,00,00"))) << hive();
    ASSERT_EQ(zorv_unRegisterDriver("x"), ZORV_STATUS_OK);
    ASSERT_TRUE(has("\"DeleteFlag\"=dword:00000001\n")) << hive();
    ASSERT_TRUE(stopDriver());
    // This time the driver does not come up, so zorv_init fails at once after registering.
    setenv("ZORV_FAKE_DRIVER_MODE", "exit", 1);
    zorvtest::NullHandler handler;
    EXPECT_EQ(zorv_init("x", &handler), ZORV_STATUS_FAILED);
    // The new service's tag, once, right after Tdx's; no other.
    EXPECT_TRUE(has(std::string(kServiceKey) +
                    "\"Type\"=dword:00000001\n\"Start\"=dword:00000001\n\"ErrorControl\"=dword:00000001\n"
                    "\"ImagePath\"=\"system32\\\\drivers\\\\x.sys\"\n\"DisplayName\"=\"x\"\n\"Group\"=\"PNP_TDI\"\n"
                    "\"Tag\"=dword:0000000a\n"))
        << hive();
    EXPECT_TRUE(has(listLine("04,00,00,00,05,00,00,00,09,00,00,00,0a,00,00,00,07,00,00,00"))) << hive();
}

TEST_F(DriverRegistration, AnExistingStoppedServiceIsStartedWithItsOwnConfiguration) {
    installImage("y");
    seed(hive() + "\n" + kServiceKey +
         "\"Type\"=dword:00000001\n\"Start\"=dword:00000003\n\"ImagePath\"=\"\\\\SystemRoot\\\\system32\\\\drivers\\\\y.sys\"\n"
         "\"Group\"=\"Other\"\n\"Tag\"=dword:0000000c\n");
    ASSERT_EQ(zorv_registerDriver("x"), ZORV_STATUS_OK);
    EXPECT_NE(read("run/x.seen").find("argv1=x\n"), std::string::npos) << "y.sys ran as service x";
    EXPECT_TRUE(has(std::string(kServiceKey) +
                    "\"Type\"=dword:00000001\n\"Start\"=dword:00000003\n"
                    "\"ImagePath\"=\"\\\\SystemRoot\\\\system32\\\\drivers\\\\y.sys\"\n\"Group\"=\"Other\"\n"
                    "\"Tag\"=dword:0000000c\n"))
        << hive();
    EXPECT_TRUE(has(listLine("04,00,00,00,05,00,00,00,09,00,00,00,0c,00,00,00,07,00,00,00"))) << hive();
}

TEST_F(DriverRegistration, AnImageThatExitsWithoutSignallingFailsButTheTagIsPlaced) {
    installImage("x");
    setenv("ZORV_FAKE_DRIVER_MODE", "exit", 1);
    EXPECT_EQ(zorv_registerDriver("x"), ZORV_STATUS_FAILED);
    EXPECT_TRUE(has(listLine("04,00,00,00,05,00,00,00,09,00,00,00,0a,00,00,00,07,00,00,00"))) << hive();
    EXPECT_TRUE(has(kServiceKey)) << "the service was created";
}

TEST_F(DriverRegistration, UnregisteringAMissingServiceFailsAndWritesNothing) {
    std::string before = hive();
    EXPECT_EQ(zorv_unRegisterDriver("x"), ZORV_STATUS_FAILED);
    EXPECT_EQ(hive(), before);
}

TEST_F(DriverRegistration, RefusedNamesTouchNothing) {
    installImage("x");
    std::string before = hive();
    const std::string tooLong(226, 'x');
    const char* const names[] = {nullptr, "", "a\\b", "a/b", "..\\x", tooLong.c_str()};
    for (const char* name : names) {
        EXPECT_EQ(zorv_registerDriver(name), ZORV_STATUS_FAILED) << (name ? name : "(null)");
        EXPECT_EQ(zorv_unRegisterDriver(name), ZORV_STATUS_FAILED) << (name ? name : "(null)");
        EXPECT_EQ(hive(), before);
    }
    EXPECT_EQ(access((root + "/run").c_str(), F_OK), -1) << "nothing was started";
}

}  // namespace

#endif  // !_WIN32
