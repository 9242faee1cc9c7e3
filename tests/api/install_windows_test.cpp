// Service registration and the load-order tag against the system's own registry and service
// manager (Windows only). The group order list and the transport's tag are seeded through the
// registry API and restored afterwards; every service a test creates is deleted again.
#include <gtest/gtest.h>

#if defined(_WIN32)

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "driver_double.h"
#include "recording_handler.h"
#include "zorvapi.h"

namespace {

using namespace zorvapi;
using namespace zorvtest;

const char kGroupOrderKey[] = "SYSTEM\\CurrentControlSet\\Control\\GroupOrderList";
const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

using Words = std::vector<uint32_t>;

// A registry value as it was before the test, to be put back.
struct SavedValue {
    std::string key, name;
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

bool readValue(const std::string& key, const char* name, DWORD* type, std::vector<BYTE>* data) {
    HKEY handle;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    bool ok = RegQueryValueExA(handle, name, nullptr, type, nullptr, &size) == ERROR_SUCCESS;
    if (ok) {
        data->assign(size, 0);
        ok = RegQueryValueExA(handle, name, nullptr, type, data->data(), &size) == ERROR_SUCCESS;
        data->resize(size);
    }
    RegCloseKey(handle);
    return ok;
}

bool writeValue(const std::string& key, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY handle;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExA(handle, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(handle);
    return ok;
}

void deleteValue(const std::string& key, const char* name) {
    HKEY handle;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &handle) != ERROR_SUCCESS) return;
    RegDeleteValueA(handle, name);
    RegCloseKey(handle);
}

bool keyExists(const std::string& key) {
    HKEY handle;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

std::string stringValue(const std::string& key, const char* name, DWORD* type) {
    std::vector<BYTE> data;
    if (!readValue(key, name, type, &data)) return "(missing)";
    std::string text(data.begin(), data.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// A REG_DWORD value, or nothing when it is missing or of another form.
bool dwordValue(const std::string& key, const char* name, uint32_t* value) {
    std::vector<BYTE> data;
    DWORD type = 0;
    if (!readValue(key, name, &type, &data) || type != REG_DWORD || data.size() != 4) return false;
    memcpy(value, data.data(), 4);
    return true;
}

// The group order list "PNP_TDI" as words (count first); empty when missing.
Words groupList() {
    std::vector<BYTE> data;
    DWORD type = 0;
    if (!readValue(kGroupOrderKey, "PNP_TDI", &type, &data)) return {};
    Words words(data.size() / 4);
    if (!words.empty()) memcpy(words.data(), data.data(), words.size() * 4);
    return words;
}

void deleteServiceIfThere(const std::string& name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return;
    SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        SERVICE_STATUS status;
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        for (int i = 0; i < 100 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
            Sleep(20);
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

std::string driversFolder() {
    char system[MAX_PATH];
    UINT length = GetSystemDirectoryA(system, sizeof system);
    return length == 0 || length >= sizeof system ? std::string() : std::string(system) + "\\drivers\\";
}

class WindowsInstall : public ::testing::Test {
protected:
    void SetUp() override {
        save(kGroupOrderKey, "PNP_TDI");
        save(std::string(kServicesKey) + "Tdx", "Tag");
        // The transport's tag is 9; our driver's tag is to follow it.
        const Words list{3, 5, 9, 7};
        ASSERT_TRUE(writeValue(kGroupOrderKey, "PNP_TDI", REG_BINARY, list.data(), DWORD(list.size() * 4)));
        const DWORD tdx = 9;
        ASSERT_TRUE(writeValue(std::string(kServicesKey) + "Tdx", "Tag", REG_DWORD, &tdx, 4));
    }
    void TearDown() override {
        zorv_free();
        for (const std::string& name : services_) deleteServiceIfThere(name);
        for (const std::string& image : images_) DeleteFileA(image.c_str());
        for (const SavedValue& value : saved_) {
            if (value.present)
                writeValue(value.key, value.name.c_str(), value.type, value.data.data(), DWORD(value.data.size()));
            else
                deleteValue(value.key, value.name.c_str());
        }
    }
    void save(const std::string& key, const char* name) {
        SavedValue value;
        value.key = key;
        value.name = name;
        value.present = readValue(key, name, &value.type, &value.data);
        saved_.push_back(value);
    }
    // A service name of this test, with nothing of an earlier run left under it.
    std::string service(const std::string& name) {
        deleteServiceIfThere(name);
        services_.push_back(name);
        return name;
    }
    static std::string serviceKey(const std::string& name) { return kServicesKey + name; }

    std::vector<SavedValue> saved_;
    std::vector<std::string> services_;
    std::vector<std::string> images_;
    RecordingHandler handler_;
};

TEST_F(WindowsInstall, RegisterCreatesAKernelServiceOfTheTdiGroupAndPlacesItsTagAfterTheTransport) {
    const std::string name = service("zorvwreg");
    // There is no image to load, so the start fails; the registration stays.
    EXPECT_EQ(zorv_registerDriver(name.c_str()), ZORV_STATUS_FAILED);

    const std::string key = serviceKey(name);
    uint32_t type = 0, start = 0, errorControl = 0, tag = 0;
    EXPECT_TRUE(dwordValue(key, "Type", &type));
    EXPECT_EQ(type, uint32_t(SERVICE_KERNEL_DRIVER));
    EXPECT_TRUE(dwordValue(key, "Start", &start));
    EXPECT_EQ(start, uint32_t(SERVICE_SYSTEM_START));
    EXPECT_TRUE(dwordValue(key, "ErrorControl", &errorControl));
    EXPECT_EQ(errorControl, uint32_t(SERVICE_ERROR_NORMAL));
    DWORD form = 0;
    EXPECT_EQ(stringValue(key, "Group", &form), "PNP_TDI");
    EXPECT_EQ(stringValue(key, "ImagePath", &form), "system32\\drivers\\zorvwreg.sys");
    EXPECT_TRUE(form == REG_SZ || form == REG_EXPAND_SZ) << form;
    EXPECT_EQ(stringValue(key, "DisplayName", &form), name);

    // One more than the largest tag in the list, kept in the service key.
    ASSERT_TRUE(dwordValue(key, "Tag", &tag));
    EXPECT_EQ(tag, 10u);
    EXPECT_EQ(groupList(), (Words{4, 5, 9, 10, 7}));

    // Registering again keeps the service and its one place in the list.
    EXPECT_EQ(zorv_registerDriver(name.c_str()), ZORV_STATUS_FAILED);
    EXPECT_EQ(groupList(), (Words{4, 5, 9, 10, 7}));
}

TEST_F(WindowsInstall, UnregisterTakesTheTagOutAndDeletesTheService) {
    const std::string name = service("zorvwunreg");
    zorv_registerDriver(name.c_str());
    ASSERT_EQ(groupList(), (Words{4, 5, 9, 10, 7}));

    EXPECT_EQ(zorv_unRegisterDriver(name.c_str()), ZORV_STATUS_OK);
    EXPECT_EQ(groupList(), (Words{3, 5, 9, 7}));
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    CloseServiceHandle(manager);

    // Nothing left to unregister.
    EXPECT_EQ(zorv_unRegisterDriver(name.c_str()), ZORV_STATUS_FAILED);
    EXPECT_EQ(groupList(), (Words{3, 5, 9, 7}));
}

// The device already runs without a service key: zorv_init opens it at once and registers nothing.
TEST_F(WindowsInstall, RunningDriverWithoutServiceKeyOpensAndLeavesTheLoadOrderAlone) {
    const Words list{2, 5, 9};
    ASSERT_TRUE(writeValue(kGroupOrderKey, "PNP_TDI", REG_BINARY, list.data(), DWORD(list.size() * 4)));
    const std::string name = service("zorvwrun");
    DriverDouble driver("Ctrl" + name);
    ASSERT_TRUE(driver.serving());

    // No service was registered, so there is no service key to keep a new tag in: the shared
    // list is left as it was, however often the library starts.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_EQ(zorv_init(name.c_str(), &handler_), ZORV_STATUS_OK);
        EXPECT_TRUE(handler_.waitFor(Callback::ThreadStart, size_t(cycle)));
        EXPECT_EQ(groupList(), list) << cycle;
        zorv_free();
    }
    EXPECT_FALSE(keyExists(serviceKey(name)));
}

// The service exists, stopped, as an installer left it: zorv_init starts it through the
// service manager and opens the device it brings up. (The service is created here with the
// \SystemRoot form of the image path, which Wine can load.)
TEST_F(WindowsInstall, ExistingStoppedServiceIsStartedAndOpened) {
    const std::string name = service("zorvwstart");
    const std::string folder = driversFolder();
    ASSERT_FALSE(folder.empty());
    const std::string image = folder + name + ".sys";
    ASSERT_TRUE(CopyFileA((folder + "zorvdouble.sys").c_str(), image.c_str(), FALSE))
        << "the driver double is installed as system32\\drivers\\zorvdouble.sys";
    images_.push_back(image);

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    const std::string imagePath = "\\SystemRoot\\system32\\drivers\\" + name + ".sys";
    SC_HANDLE created = CreateServiceA(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, imagePath.c_str(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(created, nullptr) << GetLastError();
    CloseServiceHandle(created);
    const std::string device = "Ctrl" + name;
    ASSERT_TRUE(writeValue(serviceKey(name), "ServeDevice", REG_SZ, device.c_str(), DWORD(device.size() + 1)));

    ASSERT_EQ(zorv_init(name.c_str(), &handler_), ZORV_STATUS_OK);
    EXPECT_TRUE(handler_.waitFor(Callback::ThreadStart, 1));
    EXPECT_EQ(zorv_getConnCount(), 0u);

    SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    // The existing service keeps its configuration; it gets a tag after the transport.
    DWORD form = 0;
    EXPECT_EQ(stringValue(serviceKey(name), "ImagePath", &form), imagePath);
    uint32_t tag = 0;
    ASSERT_TRUE(dwordValue(serviceKey(name), "Tag", &tag));
    EXPECT_EQ(tag, 10u);
    EXPECT_EQ(groupList(), (Words{4, 5, 9, 10, 7}));

    zorv_free();
    EXPECT_EQ(handler_.count(Callback::ThreadEnd), 1u);
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
}

TEST_F(WindowsInstall, MissingServiceAndDeviceFailInitAfterOneRegistrationAttempt) {
    const std::string name = service("zorvwnone");
    EXPECT_EQ(zorv_init(name.c_str(), &handler_), ZORV_STATUS_FAILED);
    EXPECT_EQ(zorv_getConnCount(), 4294967293u);
    EXPECT_TRUE(handler_.callbacks().empty());
    // The attempt registered the service as the library does; with no image to start, the
    // service it created goes again.
    DWORD form = 0;
    EXPECT_EQ(stringValue(serviceKey(name), "ImagePath", &form), "(missing)");
    EXPECT_EQ(zorv_unRegisterDriver(name.c_str()), ZORV_STATUS_FAILED);
}

}  // namespace

#endif
