// The host root decides which driver images run and which devices the library talks to, so it
// is used only when it is private to the caller: a real folder (no symbolic link) owned by the
// caller with no group or other permission bits, and the same for every folder below it.
// Anything else fails every call that needs it, and nothing planted there is opened or run.
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(HostRoot, RunsOnlyAgainstTheLinuxStandIn) { GTEST_SKIP() << "the host root is the Linux stand-in's"; }
#else
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "null_handler.h"
#include "platform/linux/hostroot.h"
#include "platform/platform.h"
#include "registry_fixture.h"
#include "zorvapi.h"

using zorvtest::HostRootTest;
using zorvtest::inChild;

namespace {

constexpr char kSeedHive[] =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\n"
    "\"PNP_TDI\"=hex:01,00,00,00,09,00,00,00\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tdx]\n\"Tag\"=dword:00000009\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\x]\n\"Type\"=dword:00000001\n"
    "\"ImagePath\"=\"system32\\\\drivers\\\\x.sys\"\n";

// What someone who controls a root plants in it: a service "x" whose image is the fake driver,
// and a listening device \\.\Ctrlx.
class PlantedHostRoot : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        seedHive(kSeedHive);
        installImage("x");
        mkdir(path("devices").c_str(), 0700);
        mkdir(path("run").c_str(), 0700);
        device_ = listenAt(path("devices/Ctrlx"));
        ASSERT_GE(device_, 0);
    }
    void TearDown() override {
        if (device_ >= 0) close(device_);
        HostRootTest::TearDown();
    }

    static int listenAt(const std::string& socketPath) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || socketPath.size() >= sizeof address.sun_path) return -1;
        memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // True when someone connected to the planted device.
    bool deviceWasOpened() const {
        int peer = accept4(device_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        close(peer);
        return true;
    }

    // Every call that needs the root, as the calling process; 0 when each was refused as it
    // should be, else the number of the first that was not.
    static int everyCallIsRefused() {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tdx", 0, KEY_QUERY_VALUE,
                          &key) != ERROR_ACCESS_DENIED)
            return 11;
        if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) != nullptr) return 12;
        if (GetLastError() != DWORD(ERROR_ACCESS_DENIED)) return 13;
        HANDLE device = CreateFileA("\\\\.\\Ctrlx", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (device != INVALID_HANDLE_VALUE) return 14;
        if (GetLastError() != DWORD(ERROR_ACCESS_DENIED)) return 15;
        if (zorvapi::zorv_registerDriver("x") != ZORV_STATUS_FAILED) return 16;
        if (zorvapi::zorv_unRegisterDriver("x") != ZORV_STATUS_FAILED) return 17;
        zorvtest::NullHandler handler;
        if (zorvapi::zorv_init("x", &handler) != ZORV_STATUS_FAILED) return 18;
        return 0;
    }

    // Nothing planted was read, run or opened, and nothing was written.
    void expectUntouched() {
        EXPECT_EQ(hive(), kSeedHive) << "no tag placed, no service removed";
        EXPECT_FALSE(exists("run/x.seen")) << "the planted image ran";
        EXPECT_FALSE(exists("run/x.pid"));
        EXPECT_FALSE(deviceWasOpened());
    }

    int device_ = -1;
};

TEST_F(PlantedHostRoot, ARootOwnedByAnotherUserIsRefusedAndNothingInItRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the caller runs as a second user (uid 65534)";
    // Another user made the root and left it open to everyone, as an attacker in /tmp would.
    chmod(root.c_str(), 0777);
    int result = inChild([] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 10;
        return everyCallIsRefused();
    });
    chmod(root.c_str(), 0700);
    EXPECT_EQ(result, 0);
    expectUntouched();
}

TEST_F(PlantedHostRoot, ARootThatIsASymbolicLinkOrOpenToOthersIsRefused) {
    struct Case {
        const char* what;
        std::function<void(const std::string& root, const std::string& link)> make;
    };
    const Case cases[] = {
        {"a symbolic link to a private folder", [](const std::string& real, const std::string& link) {
             ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
         }},
        {"group-readable (0750)", [](const std::string& real, const std::string&) { chmod(real.c_str(), 0750); }},
        {"writable by others (0703)", [](const std::string& real, const std::string&) { chmod(real.c_str(), 0703); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string link = root + ".link";
        c.make(root, link);
        bool linked = access(link.c_str(), F_OK) == 0;
        setenv("ZORV_HOST_ROOT", linked ? link.c_str() : root.c_str(), 1);
        std::string reason;
        EXPECT_EQ(zorvhost::hostRoot(&reason), "");
        EXPECT_NE(reason.find(linked ? root + ".link" : root), std::string::npos) << reason;
        EXPECT_EQ(everyCallIsRefused(), 0);
        setenv("ZORV_HOST_ROOT", root.c_str(), 1);
        unlink(link.c_str());
        chmod(root.c_str(), 0700);
        expectUntouched();
    }
}

TEST_F(PlantedHostRoot, AnUnsafeFolderBelowTheRootRefusesWhatWouldUseIt) {
    // The planted folder's contents move to a folder elsewhere that the link points to.
    struct Case {
        const char* folder;
        bool symbolicLink;  // else: mode 0777
    };
    const Case cases[] = {
        {"devices", true}, {"devices", false}, {"system32/drivers", true},
        {"system32", false}, {"run", true},     {"run", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + (c.symbolicLink ? " as a symbolic link" : " with mode 0777"));
        std::string folder = path(c.folder), moved = root + ".moved";
        if (c.symbolicLink) {
            ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
            ASSERT_EQ(symlink(moved.c_str(), folder.c_str()), 0);
        } else {
            chmod(folder.c_str(), 0777);
        }
        bool devices = std::string(c.folder) == "devices";
        if (devices) {
            EXPECT_EQ(CreateFileA("\\\\.\\Ctrlx", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr),
                      INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        } else {
            EXPECT_EQ(zorvapi::zorv_registerDriver("x"), ZORV_STATUS_FAILED);
        }
        if (c.symbolicLink) {
            ASSERT_EQ(unlink(folder.c_str()), 0);
            ASSERT_EQ(rename(moved.c_str(), folder.c_str()), 0);
        } else {
            chmod(folder.c_str(), 0700);
        }
        EXPECT_FALSE(exists("run/x.seen")) << "the image ran";
        EXPECT_FALSE(exists("run/x.pid"));
        EXPECT_FALSE(deviceWasOpened());
    }
}

TEST_F(HostRootTest, AMissingRootAndItsFoldersAreCreatedPrivate) {
    std::string fresh = path("new/root");
    setenv("ZORV_HOST_ROOT", fresh.c_str(), 1);
    HANDLE device = CreateFileA("\\\\.\\Ctrlnone", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << "a sound root without the device";
    EXPECT_EQ(zorvhost::hostPath("run/x.pid"), fresh + "/run/x.pid");
    for (const char* folder : {"new", "new/root", "new/root/devices", "new/root/run"}) {
        struct stat info;
        ASSERT_EQ(lstat(path(folder).c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    setenv("ZORV_HOST_ROOT", root.c_str(), 1);
}

}  // namespace
#endif  // _WIN32
