// Service registration: the driver as a kernel service of the group "PNP_TDI".
#include "install/service.h"

#include <cstdio>

#include "frame/diagnostics.h"
#include "install/loadorder.h"
#include "platform/platform.h"

namespace {

const char* shownName(const char* name) { return name != nullptr ? name : "(null)"; }

}  // namespace

_ZORV_STATUS registerDriverService(const char* driverName, Registration* registration) {
    Registration outcome;
    if (!isInstallableServiceName(driverName)) {
        logMessage(LOG_LEVEL_ERROR, "register \"%.300s\": not a service name (empty, with '\\' or '/', or too long)",
                   shownName(driverName));
        return ZORV_STATUS_FAILED;
    }
    char imagePath[260];
    snprintf(imagePath, sizeof imagePath, "system32\\drivers\\%s.sys", driverName);

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        logMessage(LOG_LEVEL_ERROR, "register %s: open the service manager: %s", driverName,
                   failureText(GetLastError()).c_str());
        return ZORV_STATUS_FAILED;
    }
    bool started = false;
    SC_HANDLE service = CreateServiceA(manager, driverName, driverName, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL,
                                       imagePath, "PNP_TDI", nullptr, nullptr, nullptr, nullptr);
    if (service != nullptr) {
        outcome.created = true;
        outcome.imagePath = imagePath;
        logMessage(LOG_LEVEL_INFO, "no service %s: created it (image %s)", driverName, imagePath);
    } else {
        // Whatever made the creation fail (an existing service among others), the service is
        // then opened by name and started as it is configured.
        DWORD createError = GetLastError();
        if (createError == ERROR_SERVICE_EXISTS)
            logMessage(LOG_LEVEL_INFO, "service %s exists: starting it", driverName);
        else
            logMessage(LOG_LEVEL_WARNING, "create service %s: %s; opening it instead", driverName,
                       failureText(createError).c_str());
        service = OpenServiceA(manager, driverName, SERVICE_ALL_ACCESS);
        if (service == nullptr)
            logMessage(LOG_LEVEL_ERROR, "open service %s: %s", driverName, failureText(GetLastError()).c_str());
    }
    if (service != nullptr) {
        started = StartServiceA(service, 0, nullptr) != FALSE;
        if (started) {
            logMessage(LOG_LEVEL_INFO, "started service %s", driverName);
        } else {
            outcome.startError = GetLastError();
            // The image a created service names is known; an existing one's may be another.
            if (outcome.created)
                logMessage(LOG_LEVEL_ERROR, "start service %s: image %s: %s", driverName, imagePath,
                           failureText(outcome.startError, imagePath).c_str());
            else
                logMessage(LOG_LEVEL_ERROR, "start service %s: %s", driverName, failureText(outcome.startError).c_str());
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);

    // Also when the service could not be created, opened or started.
    placeLoadOrderTag(driverName, false);
    if (registration != nullptr) *registration = outcome;
    return started ? ZORV_STATUS_OK : ZORV_STATUS_FAILED;
}

namespace zorvapi {

_ZORV_STATUS zorv_registerDriver(const char* driverName) { return registerDriverService(driverName, nullptr); }

_ZORV_STATUS zorv_unRegisterDriver(const char* driverName) {
    if (!isInstallableServiceName(driverName)) {
        logMessage(LOG_LEVEL_ERROR, "unregister \"%.300s\": not a service name (empty, with '\\' or '/', or too long)",
                   shownName(driverName));
        return ZORV_STATUS_FAILED;
    }
    // First, while the service key still holds the tag.
    placeLoadOrderTag(driverName, true);

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        logMessage(LOG_LEVEL_ERROR, "unregister %s: open the service manager: %s", driverName,
                   failureText(GetLastError()).c_str());
        return ZORV_STATUS_FAILED;
    }
    bool opened = false;
    SC_HANDLE service = OpenServiceA(manager, driverName, SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        // A request; its outcome does not change the result.
        if (DeleteService(service))
            logMessage(LOG_LEVEL_INFO, "service %s marked for deletion", driverName);
        else
            logMessage(LOG_LEVEL_WARNING, "delete service %s: %s", driverName, failureText(GetLastError()).c_str());
        CloseServiceHandle(service);
        opened = true;
    } else {
        logMessage(LOG_LEVEL_ERROR, "unregister %s: open service %s: %s", driverName, driverName,
                   failureText(GetLastError()).c_str());
    }
    CloseServiceHandle(manager);
    return opened ? ZORV_STATUS_OK : ZORV_STATUS_FAILED;
}

}  // namespace zorvapi
