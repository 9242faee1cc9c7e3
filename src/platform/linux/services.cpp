// The service control manager of the Linux stand-in: the service database. A service is a key
// under SYSTEM\CurrentControlSet\Services with a "Type" value; a running service is one whose
// pid file names a live process. Starting its driver is service_launch.cpp's.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

#include "platform/linux/nothrow.h"
#include "platform/system.h"
#include "platform/linux/hive.h"
#include "platform/linux/hostroot.h"
#include "platform/linux/service_launch.h"

using namespace zorvhost;

namespace {

const char kServicesPath[] = "SYSTEM\\CurrentControlSet\\Services";
const size_t kMaxServiceNameLength = 256;
const DWORD kDeleteFlag = 1;

struct ScObject {
    bool manager;
    std::string name;  // services: the name as the key spells it
};

struct ScTable {
    std::mutex mutex;
    std::unordered_set<ScObject*> objects;
};

ScTable& scTable() {
    static ScTable* table = new ScTable;  // never destroyed: handles may be closed at exit
    return *table;
}

SC_HANDLE newScHandle(bool manager, const std::string& name) {
    std::unique_ptr<ScObject> object(new ScObject{manager, name});  // not leaked if the insert throws
    ScTable& table = scTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.objects.insert(object.get());
    return reinterpret_cast<SC_HANDLE>(object.release());
}

// The object behind `handle` if it is live and of the wanted kind.
bool lookupSc(SC_HANDLE handle, bool manager, ScObject& out) {
    ScTable& table = scTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    ScObject* object = reinterpret_cast<ScObject*>(handle);
    if (table.objects.count(object) == 0 || object->manager != manager) return false;
    out = *object;
    return true;
}

template <class T>
T failWith(DWORD error, T result) {
    SetLastError(error);
    return result;
}

bool isValidServiceName(LPCSTR name) {
    if (name == nullptr || *name == '\0') return false;
    size_t length = strnlen(name, kMaxServiceNameLength + 1);
    if (length > kMaxServiceNameLength) return false;
    std::string text(name, length);
    return text.find_first_of("\\/") == std::string::npos && isStorableName(text);
}

std::string serviceKeyPath(const std::string& name) { return std::string(kServicesPath) + "\\" + name; }

const HiveKey* serviceKey(const Hive& hive, const std::string& name) {
    const HiveKey* key = hive.findKey(serviceKeyPath(name));
    return (key != nullptr && findValue(*key, "Type") != nullptr) ? key : nullptr;
}

std::string lastComponent(const std::string& path) { return path.substr(path.rfind('\\') + 1); }

bool hasDeleteFlag(const HiveKey& key) {
    const HiveValue* flag = findValue(key, "DeleteFlag");
    if (flag == nullptr) return false;
    for (uint8_t byte : flag->data)
        if (byte != 0) return true;
    return false;
}

void setDword(HiveKey& key, const char* name, DWORD value) {
    uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    setValue(key, name, REG_DWORD, bytes, 4);
}

void setString(HiveKey& key, const char* name, const char* text) {
    setValue(key, name, REG_SZ, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

// Empty when the run folder is not private: its pid files name processes to signal.
std::string pidFilePath(const std::string& root, const std::string& name) {
    return pathBelowRoot(root, "run/" + name + ".pid");
}

// A zombie has ended; only its parent has not collected it yet.
bool isLiveProcess(pid_t pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buffer[512];
    ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0) return true;
    buffer[got] = '\0';
    const char* close = strrchr(buffer, ')');  // the command name may hold spaces and ')'
    return !(close != nullptr && close[1] == ' ' && close[2] == 'Z');
}

// The pid of the service's live driver process, or 0 (a stale pid file is removed).
pid_t runningPid(const std::string& root, const std::string& name) {
    std::string path = pidFilePath(root, name);
    if (path.empty()) return 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[32];
    ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    long pid = 0;
    if (got > 0) {
        buffer[got] = '\0';
        pid = strtol(buffer, nullptr, 10);
    }
    if (pid > 0 && isLiveProcess(pid_t(pid))) return pid_t(pid);
    unlink(path.c_str());
    return 0;
}

bool writePidFile(const std::string& name, pid_t pid) {
    std::string path = hostPath("run/" + name + ".pid");
    if (path.empty()) return false;
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return false;
    char text[32];
    int length = snprintf(text, sizeof text, "%d\n", int(pid));
    bool ok = write(fd, text, size_t(length)) == length;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// Removes the keys of services marked for deletion whose driver no longer runs. Runs inside a
// write transaction; sets *changed only when something went.
void sweepDeletedServices(Hive& hive, const std::string& root, bool* changed) {
    std::vector<std::string> gone;
    std::string prefix = std::string(kServicesPath) + "\\";
    for (const HiveKey& key : hive.keys) {
        if (!isAtOrBelow(key.path, kServicesPath) || key.path.size() <= prefix.size()) continue;
        std::string name = key.path.substr(prefix.size());
        if (name.find('\\') != std::string::npos) continue;
        if (findValue(key, "Type") != nullptr && hasDeleteFlag(key) && runningPid(root, name) == 0)
            gone.push_back(key.path);
    }
    for (const std::string& path : gone) hive.removeTree(path);
    *changed = !gone.empty();
}

void sweepDeletedServices() {
    std::string root = hostRoot();
    if (root.empty()) return;
    hiveTransaction(true, [&](Hive& hive, bool* changed) {
        sweepDeletedServices(hive, root, changed);
        return ERROR_SUCCESS;
    });
}


}  // namespace

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD) {
    return failOnThrow<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        if ((machineName != nullptr && *machineName != '\0') ||
            (databaseName != nullptr && !equalsIgnoreCase(databaseName, "ServicesActive")))
            return failWith<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
        std::string root = hostRoot();
        if (root.empty() || faccessat(AT_FDCWD, root.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return failWith<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
        sweepDeletedServices();
        return newScHandle(true, std::string());
    });
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD,
                         DWORD serviceType, DWORD startType, DWORD errorControl,
                         LPCSTR binaryPathName, LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR,
                         LPCSTR, LPCSTR) {
    return failOnThrow<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        ScObject object;
        if (!lookupSc(manager, true, object)) return failWith<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
        if (!isValidServiceName(serviceName)) return failWith<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
        // Tags are placed by whoever installs the service; this manager hands none out.
        if (binaryPathName == nullptr || *binaryPathName == '\0' || tagId != nullptr)
            return failWith<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
        std::string root = hostRoot();
        std::string name = serviceName;
        LONG status = hiveTransaction(true, [&](Hive& hive, bool*) {
            bool swept;
            sweepDeletedServices(hive, root, &swept);
            if (const HiveKey* existing = serviceKey(hive, name))
                return hasDeleteFlag(*existing) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
            HiveKey& key = hive.createKey(serviceKeyPath(name));
            name = lastComponent(key.path);
            setDword(key, "Type", serviceType);
            setDword(key, "Start", startType);
            setDword(key, "ErrorControl", errorControl);
            setString(key, "ImagePath", binaryPathName);
            setString(key, "DisplayName", displayName != nullptr ? displayName : serviceName);
            if (loadOrderGroup != nullptr && *loadOrderGroup != '\0') setString(key, "Group", loadOrderGroup);
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return failWith<SC_HANDLE>(DWORD(status), nullptr);
        return newScHandle(false, name);
    });
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD) {
    return failOnThrow<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        ScObject object;
        if (!lookupSc(manager, true, object)) return failWith<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
        if (!isValidServiceName(serviceName)) return failWith<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
        std::string root = hostRoot();
        std::string name = serviceName;
        LONG status = hiveTransaction(true, [&](Hive& hive, bool* changed) {
            sweepDeletedServices(hive, root, changed);
            const HiveKey* key = serviceKey(hive, name);
            if (key == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
            name = lastComponent(key->path);
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return failWith<SC_HANDLE>(DWORD(status), nullptr);
        return newScHandle(false, name);
    });
}

BOOL StartServiceA(SC_HANDLE service, DWORD, LPCSTR*) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        ScObject object;
        if (!lookupSc(service, false, object)) return failWith(ERROR_INVALID_HANDLE, FALSE);
        std::string root = hostRoot();
        const std::string& name = object.name;
        // The pid and lock files decide which process is signalled: no start without them.
        if (root.empty() || pidFilePath(root, name).empty()) return failWith(ERROR_ACCESS_DENIED, FALSE);
        StartLock startLock(name);

        std::string image;
        LONG status = hiveTransaction(false, [&](Hive& hive, bool*) {
            const HiveKey* key = serviceKey(hive, name);
            if (key == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
            if (hasDeleteFlag(*key)) return ERROR_SERVICE_MARKED_FOR_DELETE;
            const HiveValue* path = findValue(*key, "ImagePath");
            if (path == nullptr) {
                image = "system32\\drivers\\" + name + ".sys";  // the default for drivers
            } else {
                const uint8_t* data = path->data.data();
                image.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), path->data.size()));
            }
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return failWith(DWORD(status), FALSE);
        if (runningPid(root, name) != 0) return failWith(ERROR_SERVICE_ALREADY_RUNNING, FALSE);

        std::string imagePath = resolveImagePath(root, image);
        if (imagePath.empty()) return failWith(ERROR_FILE_NOT_FOUND, FALSE);
        // Only an image in folders nobody else can write is run.
        FolderState folders = inspectFoldersBelow(root, imagePath.substr(root.size() + 1), false);
        if (folders == FolderState::Unsafe) return failWith(ERROR_ACCESS_DENIED, FALSE);
        struct stat info;
        if (folders == FolderState::Missing || stat(imagePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return failWith(ERROR_FILE_NOT_FOUND, FALSE);

        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return failWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        ready[1] = moveAbove(ready[1], 4);
        if (ready[1] < 0) {
            close(ready[0]);
            return failWith(ERROR_NOT_ENOUGH_MEMORY, FALSE);
        }
        DWORD error = ERROR_SUCCESS;
        pid_t driver = spawnDriver(imagePath, name, root, ready[1], error);
        close(ready[1]);
        if (driver < 0) {
            close(ready[0]);
            return failWith(error, FALSE);
        }
        // The limit counts from before the pid file shows the driver: whoever sees the file
        // sees a wait that has begun.
        DWORD readinessStart = zorvsys::tickCount();
        writePidFile(name, driver);
        error = awaitReadiness(ready[0], readinessStart);
        close(ready[0]);
        if (error != ERROR_SUCCESS) {
            // A driver that did not come up is not left running half-started.
            kill(driver, SIGKILL);
            unlink(pidFilePath(root, name).c_str());
            return failWith(error, FALSE);
        }
        return TRUE;
    });
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        ScObject object;
        if (!lookupSc(service, false, object)) return failWith(ERROR_INVALID_HANDLE, FALSE);
        if (control != SERVICE_CONTROL_STOP) return failWith(ERROR_INVALID_SERVICE_CONTROL, FALSE);
        std::string root = hostRoot();
        if (root.empty()) return failWith(ERROR_ACCESS_DENIED, FALSE);
        pid_t pid = runningPid(root, object.name);
        if (pid == 0 || kill(pid, SIGTERM) != 0) return failWith(ERROR_SERVICE_NOT_ACTIVE, FALSE);
        if (status != nullptr) {
            memset(status, 0, sizeof *status);
            status->dwServiceType = SERVICE_KERNEL_DRIVER;
            status->dwCurrentState = SERVICE_STOP_PENDING;
        }
        return TRUE;
    });
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        ScObject object;
        if (!lookupSc(service, false, object)) return failWith(ERROR_INVALID_HANDLE, FALSE);
        if (status == nullptr) return failWith(ERROR_INVALID_PARAMETER, FALSE);
        std::string root = hostRoot();
        if (root.empty()) return failWith(ERROR_ACCESS_DENIED, FALSE);
        memset(status, 0, sizeof *status);
        status->dwServiceType = SERVICE_KERNEL_DRIVER;
        status->dwCurrentState = runningPid(root, object.name) != 0 ? SERVICE_RUNNING : SERVICE_STOPPED;
        return TRUE;
    });
}

BOOL DeleteService(SC_HANDLE service) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        ScObject object;
        if (!lookupSc(service, false, object)) return failWith(ERROR_INVALID_HANDLE, FALSE);
        std::string root = hostRoot();
        LONG status = hiveTransaction(true, [&](Hive& hive, bool*) {
            const HiveKey* key = serviceKey(hive, object.name);
            if (key == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
            if (hasDeleteFlag(*key)) return ERROR_SERVICE_MARKED_FOR_DELETE;
            if (runningPid(root, object.name) != 0) {
                // The key goes once the driver has stopped (see sweepDeletedServices).
                setDword(*hive.findKey(key->path), "DeleteFlag", kDeleteFlag);
            } else {
                hive.removeTree(key->path);
            }
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return failWith(DWORD(status), FALSE);
        return TRUE;
    });
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    return failOnThrow<BOOL>(FALSE, [&]() -> BOOL {
        ScTable& table = scTable();
        ScObject* object = reinterpret_cast<ScObject*>(handle);
        {
            std::lock_guard<std::mutex> lock(table.mutex);
            if (table.objects.erase(object) == 0) return failWith(ERROR_INVALID_HANDLE, FALSE);
        }
        delete object;
        sweepDeletedServices();
        return TRUE;
    });
}
