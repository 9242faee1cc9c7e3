#include "install/loadorder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/system.h"

namespace {

const char SERVICE_KEY_FORMAT[] = "SYSTEM\\CurrentControlSet\\Services\\%s";
const char IMAGE_PATH_FORMAT[] = "system32\\drivers\\%s.sys";
const char GROUP_ORDER_KEY[] = "SYSTEM\\CurrentControlSet\\Control\\GroupOrderList";
const char GROUP_VALUE[] = "PNP_TDI";
const size_t PATH_CHARS = 260;

// Forms `format` with `name` into `path`; false when it does not fit.
bool formatPath(char (&path)[PATH_CHARS], const char* format, const char* name) {
    int length = snprintf(path, PATH_CHARS, format, name);
    return length >= 0 && size_t(length) < PATH_CHARS;
}

bool openKey(const char* path, HKEY* key) {
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key) == ERROR_SUCCESS;
}

// A DWORD value of the service's key; false when the key cannot be opened or the value read.
bool readServiceDword(const char* serviceName, const char* valueName, uint32_t* out) {
    char path[PATH_CHARS];
    HKEY key;
    if (!formatPath(path, SERVICE_KEY_FORMAT, serviceName) || !openKey(path, &key)) return false;
    uint32_t value = 0;
    DWORD size = sizeof value;
    bool read = RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &size) ==
                ERROR_SUCCESS;
    RegCloseKey(key);
    if (read) *out = value;
    return read;
}

// The "Tag" of the service's key; false when the key cannot be opened or the value read.
bool readServiceTag(const char* serviceName, uint32_t* tag) { return readServiceDword(serviceName, "Tag", tag); }

// The service manager marks a service that is to go once its driver has stopped with a
// non-zero "DeleteFlag" in its key.
bool markedForDeletion(const char* serviceName) {
    uint32_t flag = 0;
    return readServiceDword(serviceName, "DeleteFlag", &flag) && flag != 0;
}

// Writes `tag` as the "Tag" of the service's key; false when the key cannot be opened or the
// value not written.
bool storeServiceTag(const char* serviceName, uint32_t tag) {
    char path[PATH_CHARS];
    HKEY key;
    if (!formatPath(path, SERVICE_KEY_FORMAT, serviceName) || !openKey(path, &key)) return false;
    bool stored = RegSetValueExA(key, "Tag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&tag), 4) == ERROR_SUCCESS;
    RegCloseKey(key);
    return stored;
}

uint32_t wordAt(const uint8_t* list, size_t index) {
    uint32_t word;
    memcpy(&word, list + 4 * index, 4);
    return word;
}

void setWord(uint8_t* list, size_t index, uint32_t word) { memcpy(list + 4 * index, &word, 4); }

// The first of words 1 to slots - 1 equal to `tag`, or 0 for none.
size_t findTag(const uint8_t* list, size_t slots, uint32_t tag) {
    for (size_t i = 1; i < slots; ++i)
        if (wordAt(list, i) == tag) return i;
    return 0;
}

// One more than the largest tag. Never 0, which means "no tag": an empty list gives 1, and a
// list that already holds 0xFFFFFFFF gives its smallest unused tag instead.
uint32_t allocateTag(const uint8_t* list, size_t slots) {
    uint32_t largest = 0;
    for (size_t i = 1; i < slots; ++i)
        if (wordAt(list, i) > largest) largest = wordAt(list, i);
    if (largest != UINT32_MAX) return largest + 1;
    for (uint32_t candidate = 1;; ++candidate)
        if (findTag(list, slots, candidate) == 0) return candidate;
}

// Word 0 from the size, then the list as REG_BINARY. The result is not examined.
void writeList(uint8_t* list, DWORD size) {
    HKEY key;
    if (!openKey(GROUP_ORDER_KEY, &key)) return;
    setWord(list, 0, size > 4 ? size / 4 - 1 : 0);
    RegSetValueExA(key, GROUP_VALUE, 0, REG_BINARY, list, size);
    RegCloseKey(key);
}

// Decides where the tag goes; false when the list is to be left unwritten.
bool placeTag(uint8_t* list, DWORD& size, uint32_t serviceTag, uint32_t referenceTag) {
    size_t slots = size / 4;
    size_t own = findTag(list, slots, serviceTag);
    size_t ref = referenceTag != 0 ? findTag(list, slots, referenceTag) : 0;
    if (own == 0 && ref != 0) {
        memmove(list + 4 * (ref + 2), list + 4 * (ref + 1), 4 * (slots - ref - 1));
        setWord(list, ref + 1, serviceTag);
        size += 4;
    } else if (own == 0) {
        setWord(list, slots, serviceTag);
        size += 4;
    } else if (ref != 0) {
        if (own <= ref + 1) return false;  // before the reference, or already right after it
        memmove(list + 4 * (ref + 2), list + 4 * (ref + 1), 4 * (own - ref - 1));
        setWord(list, ref + 1, serviceTag);
    }
    return true;
}

void removeTag(uint8_t* list, DWORD& size, uint32_t serviceTag) {
    size_t slots = size / 4;
    size_t own = findTag(list, slots, serviceTag);
    if (own == 0) return;
    memmove(list + 4 * own, list + 4 * (own + 1), 4 * (slots - own - 1));
    size -= 4;
}

}  // namespace

bool isInstallableServiceName(const char* serviceName) {
    if (serviceName == nullptr || *serviceName == '\0') return false;
    if (strchr(serviceName, '\\') != nullptr || strchr(serviceName, '/') != nullptr) return false;
    char path[PATH_CHARS];
    return formatPath(path, SERVICE_KEY_FORMAT, serviceName) && formatPath(path, IMAGE_PATH_FORMAT, serviceName);
}

void placeLoadOrderTag(const char* serviceName, bool remove) {
    if (!isInstallableServiceName(serviceName)) return;
    // A service on its way out keeps its key, and its tag, until its driver has stopped: placing
    // that tag would bring back what its removal took out of the list, and a service registered
    // afresh under the name gets a new one.
    if (!remove && markedForDeletion(serviceName)) return;
    uint32_t serviceTag = 0;
    readServiceTag(serviceName, &serviceTag);

    HKEY key;
    if (!openKey(GROUP_ORDER_KEY, &key)) return;
    DWORD size = 0;
    if (RegQueryValueExA(key, GROUP_VALUE, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
        RegCloseKey(key);
        return;
    }
    // Room for the count word and one more tag. The list is read whole (the value may be
    // shorter than a word or end in a partial one), zeroed first so that no byte of the buffer
    // is ever undefined.
    SIZE_T bufferSize = SIZE_T(size < 4 ? 4 : size) + 4;
    uint8_t* list = static_cast<uint8_t*>(zorvsys::heapAllocate(bufferSize, true));
    if (list == nullptr) {
        RegCloseKey(key);
        return;
    }
    DWORD readSize = size;
    LSTATUS read = RegQueryValueExA(key, GROUP_VALUE, nullptr, nullptr, list, &readSize);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS) {
        zorvsys::heapRelease(list);
        return;
    }
    // Whole words only: a trailing partial word is dropped, and a value shorter than the count
    // word counts as an empty list, so an appended tag lands after the count, not on it.
    size = readSize < 4 ? 4 : readSize / 4 * 4;

    bool write = true;
    if (remove) {
        if (serviceTag == 0) write = false;
        else removeTag(list, size, serviceTag);
    } else {
        // A new tag goes into the shared list only once the service key holds it: a tag nobody
        // owns would stay in the list for good, and every later call would add one more.
        if (serviceTag == 0) {
            serviceTag = allocateTag(list, size / 4);
            write = storeServiceTag(serviceName, serviceTag);
        }
        if (write) {
            // The TDI transport: Tdx where its tag can be read (even 0 or a tag not in the
            // list), else Tcpip.
            uint32_t referenceTag = 0;
            if (!readServiceTag("Tdx", &referenceTag)) readServiceTag("Tcpip", &referenceTag);
            write = placeTag(list, size, serviceTag, referenceTag);
        }
    }
    if (write) writeList(list, size);
    zorvsys::heapRelease(list);
}
