// The registry hive of the Linux stand-in: HKEY_LOCAL_MACHINE as an in-memory tree, read from
// and written to <root>/registry.reg in the REGEDIT4 export format, and the locked
// read-modify-write transaction every registry and service-manager call goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/win32.h"

namespace zorvhost {

struct HiveValue {
    std::string name;  // "" is the key's default value (@)
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;  // as stored; REG_SZ includes its terminating NUL
};

struct HiveKey {
    std::string path;  // below HKEY_LOCAL_MACHINE, components joined by '\', no leading '\'
    std::vector<HiveValue> values;
};

// Keys in file order. A key exists when it has an entry or when any entry lies below it.
struct Hive {
    std::vector<HiveKey> keys;

    bool keyExists(const std::string& path) const;
    // The entry of `path`, or null. Comparison ignores ASCII case.
    HiveKey* findKey(const std::string& path);
    const HiveKey* findKey(const std::string& path) const;
    // The entry of `path`, created (with its missing ancestors) when absent.
    HiveKey& createKey(const std::string& path);
    bool hasSubKeys(const std::string& path) const;
    // Removes `path` and everything below it.
    void removeTree(const std::string& path);
};

const HiveValue* findValue(const HiveKey& key, const std::string& name);
void setValue(HiveKey& key, const std::string& name, DWORD type, const uint8_t* data, size_t size);
bool removeValue(HiveKey& key, const std::string& name);

bool equalsIgnoreCase(const std::string& a, const std::string& b);
// True when `path` equals `ancestor` or lies below it.
bool isAtOrBelow(const std::string& path, const std::string& ancestor);

// Parses REGEDIT4 text. False (and `hive` then holds no useful content) for anything outside the format:
// a missing header, a key outside HKEY_LOCAL_MACHINE, a malformed value line, deletion lines.
// Empty text is an empty hive.
bool parseHive(const std::string& text, Hive& hive);
// The REGEDIT4 text of `hive`; parseHive gives the same keys, values, types and bytes back.
std::string formatHive(const Hive& hive);

// Key names and value names the file format can hold: no control characters (CR, LF, ...).
bool isStorableName(const std::string& name);

// Runs `body` on the hive under <root>/registry.lock: a shared lock when `write` is false, an
// exclusive one when true. When `body` returns ERROR_SUCCESS and `write` is true (and the body
// did not clear `*changed`), the hive is written back by write-to-temp and rename. A file that
// does not parse fails the call with ERROR_BADDB and is never replaced. Returns the body's
// result or the failure of reading, locking or writing (ERROR_ACCESS_DENIED when the host
// root cannot be used or written).
LONG hiveTransaction(bool write, const std::function<LONG(Hive& hive, bool* changed)>& body);

}  // namespace zorvhost
