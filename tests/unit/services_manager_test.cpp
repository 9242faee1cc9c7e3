// The service manager stand-in: services as registry keys, driver images started detached,
// readiness on descriptor 3, the pid file, stop and deletion.
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(ServiceManager, RunsOnlyAgainstTheLinuxStandIn) { GTEST_SKIP() << "these test the Linux stand-in's service manager (fork, descriptors, signals)"; }
#else
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/diagnostics.h"
#include "platform/platform.h"
#include "platform/testhooks.h"
#include "registry_fixture.h"
#include "zorvapi.h"

using zorvtest::HostRootTest;
using zorvtest::inChild;

namespace {

class ServiceManager : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override {
        if (manager) CloseServiceHandle(manager);
        HostRootTest::TearDown();
    }

    SC_HANDLE create(const char* name) {
        std::string image = std::string("system32\\drivers\\") + name + ".sys";
        return CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START,
                              SERVICE_ERROR_NORMAL, image.c_str(), "PNP_TDI", nullptr, nullptr, nullptr, nullptr);
    }

    // Creates the service with the fake driver as its image and starts it.
    SC_HANDLE createAndStart(const char* name) {
        installImage(name);
        SC_HANDLE service = create(name);
        EXPECT_NE(service, nullptr);
        EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
        return service;
    }

    SC_HANDLE manager = nullptr;
};

TEST_F(ServiceManager, CreateWritesTheServiceKeyAndRefusesDuplicatesAndBadNames) {
    SC_HANDLE service = create("x");
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    EXPECT_EQ(create("X"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_EXISTS));
    EXPECT_EQ(OpenServiceA(manager, "missing", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    SC_HANDLE opened = OpenServiceA(manager, "x", SERVICE_ALL_ACCESS);
    EXPECT_NE(opened, nullptr);
    CloseServiceHandle(opened);

    for (const char* name : {"", "a\\b", "a/b"}) {
        EXPECT_EQ(create(name), nullptr) << name;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME)) << name;
        EXPECT_EQ(OpenServiceA(manager, name, SERVICE_ALL_ACCESS), nullptr) << name;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME)) << name;
    }

    // Linux-only check: the key as the hive file holds it.
    EXPECT_NE(hive().find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\x]\n"
                          "\"Type\"=dword:00000001\n\"Start\"=dword:00000001\n\"ErrorControl\"=dword:00000001\n"
                          "\"ImagePath\"=\"system32\\\\drivers\\\\x.sys\"\n\"DisplayName\"=\"x\"\n\"Group\"=\"PNP_TDI\"\n"),
              std::string::npos)
        << hive();
}

TEST_F(ServiceManager, AKeyWithoutTypeIsNoServiceAndKeepsItsValuesWhenOneIsCreatedThere) {
    seedHive("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\x]\n\"Tag\"=dword:0000000c\n");
    EXPECT_EQ(OpenServiceA(manager, "x", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    SC_HANDLE service = create("x");
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    EXPECT_NE(hive().find("\"Tag\"=dword:0000000c\n"), std::string::npos);
}

TEST_F(ServiceManager, StartRunsTheImageDetachedWithItsNameRootAndReadinessDescriptor) {
    SC_HANDLE service = createAndStart("x");
    long pid = servicePid("x");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid_t(pid), 0), 0);
    EXPECT_EQ(readFile("run/x.seen"), "argc=2\nargv1=x\nroot=" + root + "\nservice=x\n");
    EXPECT_TRUE(exists("devices/Ctrlx")) << "ready came after the device";

    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING));

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(awaitExit(pid));
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
    // Stopped: it starts again (the stale pid file does not count).
    EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    EXPECT_NE(servicePid("x"), pid);
    CloseServiceHandle(service);
}

TEST_F(ServiceManager, ADriverThatDoesNotSignalReadinessFailsToStartAndIsNotLeftRunning) {
    struct Case {
        const char* mode;
        DWORD error;
        const char* detail;  // what the failure's reason adds: the driver's own words
    };
    const Case cases[] = {{"exit", ERROR_DLL_INIT_FAILED, ""},
                          {"close", ERROR_DLL_INIT_FAILED, ""},
                          {"partial", ERROR_DLL_INIT_FAILED, ""},
                          {"error", ERROR_DLL_INIT_FAILED, ", the driver says: no Parameters\\Forward?"}};
    installImage("x");
    SC_HANDLE service = create("x");
    ASSERT_NE(service, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        setenv("ZORV_FAKE_DRIVER_MODE", c.mode, 1);
        EXPECT_FALSE(StartServiceA(service, 0, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(platformFailureDetail(c.error, nullptr), c.detail);
        EXPECT_FALSE(exists("run/x.pid"));
        EXPECT_TRUE(exists("run/x.seen")) << "the image did run";
        remove(path("run/x.seen").c_str());
    }
    unlink(path("system32/drivers/x.sys").c_str());
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    CloseServiceHandle(service);
}

TEST_F(ServiceManager, SilenceForTenSecondsOfTheClockFailsWithTheRequestTimeout) {
    installImage("x");
    SC_HANDLE service = create("x");
    ASSERT_NE(service, nullptr);
    setenv("ZORV_FAKE_DRIVER_MODE", "silent", 1);
    zorvHostSetVirtualTime(true);
    zorvHostSetTime(0xFFFFF000u);  // the limit holds across the wrap of the tick counter
    std::atomic<bool> done{false};
    BOOL started = TRUE;
    DWORD error = 0;
    std::thread starter([&] {
        started = StartServiceA(service, 0, nullptr);
        error = GetLastError();
        done = true;
    });
    ASSERT_TRUE(awaitFile("run/x.pid"));  // the wait for readiness has begun
    zorvHostAdvanceTime(9999);
    usleep(50000);
    EXPECT_FALSE(done) << "gave up before the limit";
    zorvHostAdvanceTime(1);
    starter.join();
    zorvHostSetVirtualTime(false);
    EXPECT_FALSE(started);
    EXPECT_EQ(error, DWORD(ERROR_SERVICE_REQUEST_TIMEOUT));
    EXPECT_FALSE(exists("run/x.pid"));
    CloseServiceHandle(service);
}

TEST_F(ServiceManager, AStartedDriverOutlivesTheProcessThatStartedIt) {
    installImage("x");
    CloseServiceHandle(create("x"));
    int result = inChild([] {
        SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = scm ? OpenServiceA(scm, "x", SERVICE_ALL_ACCESS) : nullptr;
        return service != nullptr && StartServiceA(service, 0, nullptr) ? 0 : 1;
    });
    ASSERT_EQ(result, 0);
    long pid = servicePid("x");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid_t(pid), 0), 0);
    SC_HANDLE service = OpenServiceA(manager, "x", SERVICE_ALL_ACCESS);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, nullptr));
    EXPECT_TRUE(awaitExit(pid));
    CloseServiceHandle(service);
}

TEST_F(ServiceManager, DeleteMarksARunningServiceAndItsKeyGoesOnceItHasStopped) {
    SC_HANDLE service = createAndStart("x");
    long pid = servicePid("x");
    ASSERT_TRUE(DeleteService(service));
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_EQ(create("x"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    SC_HANDLE again = OpenServiceA(manager, "x", SERVICE_ALL_ACCESS);
    EXPECT_NE(again, nullptr) << "still there while it runs";
    CloseServiceHandle(again);

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, nullptr));
    ASSERT_TRUE(awaitExit(pid));
    CloseServiceHandle(service);
    EXPECT_EQ(OpenServiceA(manager, "x", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(hive().find("Services\\x]"), std::string::npos);  // Linux-only check

    // A stopped service goes at once.
    service = create("y");
    ASSERT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    EXPECT_EQ(hive().find("Services\\y]"), std::string::npos);
}

TEST_F(ServiceManager, RegisteringADriverThatNeverSignalsFailsOnTheClockAndStillPlacesItsTag) {
    seedHive("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\n"
             "\"PNP_TDI\"=hex:02,00,00,00,09,00,00,00,07,00,00,00\n\n"
             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tdx]\n\"Tag\"=dword:00000009\n");
    installImage("x");
    setenv("ZORV_FAKE_DRIVER_MODE", "silent", 1);
    zorvHostSetVirtualTime(true);
    _ZORV_STATUS status = ZORV_STATUS_OK;
    std::thread registering([&] { status = zorvapi::zorv_registerDriver("x"); });
    ASSERT_TRUE(awaitFile("run/x.pid"));  // the wait for readiness has begun
    zorvHostAdvanceTime(10000);
    registering.join();
    zorvHostSetVirtualTime(false);
    EXPECT_EQ(status, ZORV_STATUS_FAILED);
    EXPECT_NE(hive().find("\"PNP_TDI\"=hex:03,00,00,00,09,00,00,00,0a,00,00,00,07,00,00,00\n"), std::string::npos)
        << hive();
}

}  // namespace
#endif  // _WIN32
