// Service registration: the driver as a kernel service of the group "PNP_TDI".
#include <cstdio>

#include "install/loadorder.h"
#include "platform/platform.h"
#include "zorvapi.h"

namespace zorvapi {

_ZORV_STATUS zorv_registerDriver(const char* driverName) {
    if (!isInstallableServiceName(driverName)) return ZORV_STATUS_FAILED;
    char imagePath[260];
    snprintf(imagePath, sizeof imagePath, "system32\\drivers\\%s.sys", driverName);

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return ZORV_STATUS_FAILED;
    bool started = false;
    SC_HANDLE service = CreateServiceA(manager, driverName, driverName, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL,
                                       imagePath, "PNP_TDI", nullptr, nullptr, nullptr, nullptr);
    // Whatever made the creation fail (an existing service among others), the service is
    // then opened by name and started as it is configured.
    if (service == nullptr) service = OpenServiceA(manager, driverName, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        started = StartServiceA(service, 0, nullptr) != FALSE;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);

    // Also when the service could not be created, opened or started.
    placeLoadOrderTag(driverName, false);
    return started ? ZORV_STATUS_OK : ZORV_STATUS_FAILED;
}

_ZORV_STATUS zorv_unRegisterDriver(const char* driverName) {
    if (!isInstallableServiceName(driverName)) return ZORV_STATUS_FAILED;
    // First, while the service key still holds the tag.
    placeLoadOrderTag(driverName, true);

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return ZORV_STATUS_FAILED;
    bool opened = false;
    SC_HANDLE service = OpenServiceA(manager, driverName, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        DeleteService(service);  // a request; its outcome does not change the result
        CloseServiceHandle(service);
        opened = true;
    }
    CloseServiceHandle(manager);
    return opened ? ZORV_STATUS_OK : ZORV_STATUS_FAILED;
}

}  // namespace zorvapi
