// The registry functions of the Linux stand-in, on HKEY_LOCAL_MACHINE only. Every call is one
// transaction on the hive file (hive.h), so other processes see each change as soon as the
// call returns, and changes made by them are seen by the next call.
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/linux/nothrow.h"
#include "platform/linux/hive.h"

using namespace zorvhost;

#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018L
#endif

namespace {

const size_t kMaxKeyNameLength = 255;

struct OpenKey {
    std::string path;
    REGSAM access;
};

// Open key handles. A handle is the address of its OpenKey, valid while it is in the set.
struct KeyTable {
    std::mutex mutex;
    std::unordered_set<OpenKey*> keys;
};

KeyTable& keyTable() {
    static KeyTable* table = new KeyTable;  // never destroyed: handles may be closed at exit
    return *table;
}

// The path and access of `key` (HKEY_LOCAL_MACHINE itself or an open handle).
bool resolveKey(HKEY key, std::string& path, REGSAM& access) {
    if (key == HKEY_LOCAL_MACHINE) {
        path.clear();
        access = KEY_ALL_ACCESS;
        return true;
    }
    KeyTable& table = keyTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    OpenKey* open = reinterpret_cast<OpenKey*>(key);
    if (table.keys.count(open) == 0) return false;
    path = open->path;
    access = open->access;
    return true;
}

// `base` joined with the relative path `subKey`; false for an empty component or a name the
// hive cannot hold.
bool joinPath(const std::string& base, LPCSTR subKey, std::string& out) {
    out = base;
    if (subKey == nullptr || *subKey == '\0') return true;
    std::string relative = subKey;
    size_t start = 0;
    for (;;) {
        size_t end = relative.find('\\', start);
        std::string component = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty() || component.size() > kMaxKeyNameLength || !isStorableName(component))
            return false;
        if (!out.empty()) out += '\\';
        out += component;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

HKEY newHandle(const std::string& path, REGSAM access) {
    std::unique_ptr<OpenKey> open(new OpenKey{path, access});  // not leaked if the insert throws
    KeyTable& table = keyTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.keys.insert(open.get());
    return reinterpret_cast<HKEY>(open.release());
}

std::string valueNameOf(LPCSTR name) { return name == nullptr ? std::string() : std::string(name); }

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    return failOnThrow<LSTATUS>(ERROR_OUTOFMEMORY, [&]() -> LSTATUS {
        if (result == nullptr) return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        std::string base, path;
        REGSAM baseAccess;
        if (!resolveKey(key, base, baseAccess)) return ERROR_INVALID_HANDLE;
        if (!joinPath(base, subKey, path)) return ERROR_FILE_NOT_FOUND;
        LONG status = hiveTransaction(false, [&](Hive& hive, bool*) {
            return hive.keyExists(path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        });
        if (status != ERROR_SUCCESS) return status;
        *result = newHandle(path, desired);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM desired,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    return failOnThrow<LSTATUS>(ERROR_OUTOFMEMORY, [&]() -> LSTATUS {
        if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        std::string base, path;
        REGSAM baseAccess;
        if (!resolveKey(key, base, baseAccess)) return ERROR_INVALID_HANDLE;
        if (!joinPath(base, subKey, path)) return ERROR_INVALID_PARAMETER;
        bool created = false;
        LONG status = hiveTransaction(true, [&](Hive& hive, bool* changed) {
            if (hive.keyExists(path)) {
                *changed = false;
                return ERROR_SUCCESS;
            }
            hive.createKey(path);
            created = true;
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
        if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = newHandle(path, desired);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
    return failOnThrow<LSTATUS>(ERROR_OUTOFMEMORY, [&]() -> LSTATUS {
        std::string path;
        REGSAM access;
        if (!resolveKey(key, path, access)) return ERROR_INVALID_HANDLE;
        if ((access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
        if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
        std::string name = valueNameOf(valueName);
        HiveValue found;
        LONG status = hiveTransaction(false, [&](Hive& hive, bool*) {
            if (!hive.keyExists(path)) return ERROR_KEY_DELETED;
            const HiveKey* entry = hive.findKey(path);
            const HiveValue* value = entry == nullptr ? nullptr : findValue(*entry, name);
            if (value == nullptr) return ERROR_FILE_NOT_FOUND;
            found = *value;
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
        if (type != nullptr) *type = found.type;
        DWORD size = DWORD(found.data.size());
        if (data != nullptr) {
            if (*dataSize < size) {
                *dataSize = size;
                return ERROR_MORE_DATA;
            }
            if (size != 0) memcpy(data, found.data.data(), size);
        }
        if (dataSize != nullptr) *dataSize = size;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) {
    return failOnThrow<LSTATUS>(ERROR_OUTOFMEMORY, [&]() -> LSTATUS {
        std::string path;
        REGSAM access;
        if (!resolveKey(key, path, access)) return ERROR_INVALID_HANDLE;
        if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
        std::string name = valueNameOf(valueName);
        if (reserved != 0 || (data == nullptr && dataSize != 0) || !isStorableName(name))
            return ERROR_INVALID_PARAMETER;
        return hiveTransaction(true, [&](Hive& hive, bool*) {
            if (!hive.keyExists(path)) return ERROR_KEY_DELETED;
            setValue(hive.createKey(path), name, type, data, dataSize);
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    return failOnThrow<LSTATUS>(ERROR_OUTOFMEMORY, [&]() -> LSTATUS {
        std::string path;
        REGSAM access;
        if (!resolveKey(key, path, access)) return ERROR_INVALID_HANDLE;
        if ((access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
        std::string name = valueNameOf(valueName);
        return hiveTransaction(true, [&](Hive& hive, bool*) {
            if (!hive.keyExists(path)) return ERROR_KEY_DELETED;
            HiveKey* entry = hive.findKey(path);
            return (entry != nullptr && removeValue(*entry, name)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        });
    });
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    return failOnThrow<LSTATUS>(ERROR_OUTOFMEMORY, [&]() -> LSTATUS {
        if (subKey == nullptr || *subKey == '\0') return ERROR_INVALID_PARAMETER;
        std::string base, path;
        REGSAM access;
        if (!resolveKey(key, base, access)) return ERROR_INVALID_HANDLE;
        if (!joinPath(base, subKey, path)) return ERROR_FILE_NOT_FOUND;
        return hiveTransaction(true, [&](Hive& hive, bool*) {
            if (!hive.keyExists(path)) return ERROR_FILE_NOT_FOUND;
            if (hive.hasSubKeys(path)) return ERROR_ACCESS_DENIED;  // as on Windows: leaves only
            hive.removeTree(path);
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegCloseKey(HKEY key) {
    return failOnThrow<LSTATUS>(ERROR_OUTOFMEMORY, [&]() -> LSTATUS {
        if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
        KeyTable& table = keyTable();
        OpenKey* open = reinterpret_cast<OpenKey*>(key);
        {
            std::lock_guard<std::mutex> lock(table.mutex);
            if (table.keys.erase(open) == 0) return ERROR_INVALID_HANDLE;
        }
        delete open;
        return ERROR_SUCCESS;
    });
}
