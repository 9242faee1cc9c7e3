// zorvctl: looks after the driver services, the registry and the devices of the Linux host
// stand-in, as sc.exe and reg.exe do on Windows. Every registry and service operation goes
// through the stand-in's own code (the same hive locks and file format, the same service
// manager), so what it shows and changes is what the library sees.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/errortext.h"
#include "install/loadorder.h"
#include "json.h"
#include "platform/diagnostics.h"
#include "platform/linux/hive.h"
#include "platform/linux/hostroot.h"
#include "platform/platform.h"
#include "program_info.h"

namespace {

using zorvctl::Json;

const char kServicesPath[] = "SYSTEM\\CurrentControlSet\\Services";
const char kGroupOrderPath[] = "SYSTEM\\CurrentControlSet\\Control\\GroupOrderList";
const int kStopWaitMs = 10000;

// A failure to report: what was being done, and why. Exit status 1.
struct Failure {
    std::string message;
};

// A command line that does not fit: exit status 2 with the usage.
struct UsageError {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

[[noreturn]] void failWin32(const std::string& what, unsigned long error) {
    fail(what + ": " + win32ErrorText(error));
}

struct Options {
    bool json = false;
    std::vector<std::string> args;  // the command and its arguments
};

// --------------------------------------------------------------------------- output

// Rows of text for a person: columns padded to their widest cell.
void printTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths(header.size());
    for (size_t c = 0; c < header.size(); ++c) widths[c] = header[c].size();
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    auto printRow = [&](const std::vector<std::string>& row) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    };
    printRow(header);
    for (const auto& row : rows) printRow(row);
}

std::string hexBytes(const std::vector<uint8_t>& data) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof byte, i ? ",%02x" : "%02x", data[i]);
        text += byte;
    }
    return text;
}

uint32_t dwordOf(const std::vector<uint8_t>& data) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && i < data.size(); ++i) value |= uint32_t(data[i]) << (8 * i);
    return value;
}

std::string stringOf(const std::vector<uint8_t>& data) {
    const char* text = reinterpret_cast<const char*>(data.data());
    return std::string(text, strnlen(text, data.size()));
}

std::vector<std::string> stringsOf(const std::vector<uint8_t>& data) {
    std::vector<std::string> strings;
    size_t at = 0;
    while (at < data.size() && data[at] != 0) {
        const char* text = reinterpret_cast<const char*>(data.data()) + at;
        size_t length = strnlen(text, data.size() - at);
        strings.emplace_back(text, length);
        at += length + 1;
    }
    return strings;
}

std::string typeName(DWORD type) {
    switch (type) {
        case REG_NONE: return "REG_NONE";
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_QWORD: return "REG_QWORD";
        default: return "REG_" + std::to_string(type);
    }
}

std::string valueText(const zorvhost::HiveValue& value) {
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: return stringOf(value.data);
        case REG_DWORD: {
            if (value.data.size() != 4) return hexBytes(value.data);
            char text[32];
            std::snprintf(text, sizeof text, "0x%08x (%u)", dwordOf(value.data), dwordOf(value.data));
            return text;
        }
        case REG_MULTI_SZ: {
            std::string text;
            for (const std::string& item : stringsOf(value.data)) text += (text.empty() ? "" : " | ") + item;
            return text;
        }
        default: return hexBytes(value.data);
    }
}

Json valueJson(const zorvhost::HiveValue& value) {
    switch (value.type) {
        case REG_SZ:
        case REG_EXPAND_SZ: return Json::string(stringOf(value.data));
        case REG_DWORD:
            return value.data.size() == 4 ? Json::number(dwordOf(value.data)) : Json::string(hexBytes(value.data));
        case REG_MULTI_SZ: {
            Json items = Json::array();
            for (const std::string& item : stringsOf(value.data)) items.push(Json::string(item));
            return items;
        }
        default: return Json::string(hexBytes(value.data));
    }
}

// --------------------------------------------------------------------------- the stand-in

std::string hostRootOrFail() {
    std::string reason;
    std::string root = zorvhost::hostRoot(&reason);
    if (root.empty()) fail("the host root cannot be used: " + reason);
    return root;
}

// Runs `body` on the hive under its shared lock.
void readHive(const std::function<void(const zorvhost::Hive&)>& body) {
    std::string root = hostRootOrFail();
    LONG status = zorvhost::hiveTransaction(false, [&](zorvhost::Hive& hive, bool*) {
        body(hive);
        return ERROR_SUCCESS;
    });
    if (status == ERROR_BADDB) fail("the registry file " + root + "/registry.reg cannot be read: " + win32ErrorText(status));
    if (status != ERROR_SUCCESS) failWin32("the registry of " + root, DWORD(status));
}

struct ServiceInfo {
    std::string name;
    std::map<std::string, const zorvhost::HiveValue*> values;  // copies live in `hive` below
};

// The service names, as the keys spell them, in file order.
std::vector<std::string> serviceNames(const zorvhost::Hive& hive) {
    std::vector<std::string> names;
    std::string prefix = std::string(kServicesPath) + "\\";
    for (const zorvhost::HiveKey& key : hive.keys) {
        if (key.path.size() <= prefix.size() || !zorvhost::equalsIgnoreCase(key.path.substr(0, prefix.size()), prefix))
            continue;
        std::string name = key.path.substr(prefix.size());
        if (name.find('\\') != std::string::npos) continue;
        if (zorvhost::findValue(key, "Type") != nullptr) names.push_back(name);
    }
    return names;
}

class ServiceManager {
public:
    ServiceManager() {
        hostRootOrFail();
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager_ == nullptr) failWin32("open the service manager of " + hostRootOrFail(), GetLastError());
    }
    ~ServiceManager() { CloseServiceHandle(manager_); }
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // The open service, or a failure naming it.
    SC_HANDLE open(const std::string& name) {
        SC_HANDLE service = tryOpen(name);
        if (service == nullptr) failWin32("service " + name, GetLastError());
        return service;
    }
    SC_HANDLE tryOpen(const std::string& name) { return OpenServiceA(manager_, name.c_str(), SERVICE_ALL_ACCESS); }

private:
    SC_HANDLE manager_;
};

struct ServiceHandle {
    explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
    ~ServiceHandle() { CloseServiceHandle(handle); }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE handle;
};

bool isRunning(SC_HANDLE service) {
    SERVICE_STATUS status{};
    return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
}

// The pid the service manager recorded for a running service, 0 when there is none.
long recordedPid(const std::string& root, const std::string& name) {
    std::string path = zorvhost::pathBelowRoot(root, "run/" + name + ".pid");
    if (path.empty()) return 0;
    std::ifstream file(path);
    long pid = 0;
    file >> pid;
    return pid > 0 ? pid : 0;
}

std::string serviceTypeName(uint32_t type) {
    switch (type) {
        case 0x1: return "kernel driver";
        case 0x2: return "file system driver";
        case 0x10: return "own process";
        case 0x20: return "shared process";
        default: return "type " + std::to_string(type);
    }
}

std::string startTypeName(uint32_t start) {
    static const char* const names[] = {"boot", "system", "auto", "demand", "disabled"};
    return start < 5 ? names[start] : "start " + std::to_string(start);
}

// --------------------------------------------------------------------------- commands

int services(const Options& options) {
    const std::string root = hostRootOrFail();
    struct Row {
        std::string name, image, group;
        uint32_t type = 0, start = 0, tag = 0;
        bool hasStart = false, hasTag = false, deleting = false;
    };
    std::vector<Row> rows;
    readHive([&](const zorvhost::Hive& hive) {
        for (const std::string& name : serviceNames(hive)) {
            const zorvhost::HiveKey& key = *hive.findKey(std::string(kServicesPath) + "\\" + name);
            Row row;
            row.name = name;
            row.type = dwordOf(zorvhost::findValue(key, "Type")->data);
            if (const zorvhost::HiveValue* v = zorvhost::findValue(key, "Start")) row.start = dwordOf(v->data), row.hasStart = true;
            if (const zorvhost::HiveValue* v = zorvhost::findValue(key, "Tag")) row.tag = dwordOf(v->data), row.hasTag = true;
            if (const zorvhost::HiveValue* v = zorvhost::findValue(key, "ImagePath")) row.image = stringOf(v->data);
            if (const zorvhost::HiveValue* v = zorvhost::findValue(key, "Group")) row.group = stringOf(v->data);
            if (const zorvhost::HiveValue* v = zorvhost::findValue(key, "DeleteFlag")) row.deleting = dwordOf(v->data) != 0;
            rows.push_back(row);
        }
    });
    ServiceManager manager;
    Json list = Json::array();
    std::vector<std::vector<std::string>> table;
    for (const Row& row : rows) {
        // A service marked for deletion whose driver stopped meanwhile is gone once the
        // manager looks: it is not listed.
        SC_HANDLE service = manager.tryOpen(row.name);
        if (service == nullptr) continue;
        bool running = false;
        {
            ServiceHandle guard(service);
            running = isRunning(service);
        }
        long pid = running ? recordedPid(root, row.name) : 0;
        std::string state = running ? "running" : "stopped";
        if (row.deleting) state += ", marked for deletion";
        Json item = Json::object();
        item.set("name", Json::string(row.name))
            .set("type", Json::number(row.type))
            .set("start", row.hasStart ? Json::number(row.start) : Json::null())
            .set("state", Json::string(running ? "running" : "stopped"))
            .set("markedForDeletion", Json::boolean(row.deleting))
            .set("pid", pid ? Json::number(pid) : Json::null())
            .set("image", Json::string(row.image))
            .set("group", Json::string(row.group))
            .set("tag", row.hasTag ? Json::number(row.tag) : Json::null());
        list.push(std::move(item));
        table.push_back({row.name, serviceTypeName(row.type), row.hasStart ? startTypeName(row.start) : "-", state,
                         pid ? std::to_string(pid) : "-", row.image.empty() ? "-" : row.image,
                         row.group.empty() ? "-" : row.group, row.hasTag ? std::to_string(row.tag) : "-"});
    }
    if (options.json) {
        std::printf("%s\n", Json::object().set("root", Json::string(root)).set("services", std::move(list)).text().c_str());
    } else if (table.empty()) {
        std::printf("no services in %s\n", root.c_str());
    } else {
        printTable({"NAME", "TYPE", "START", "STATE", "PID", "IMAGE", "GROUP", "TAG"}, table);
    }
    return 0;
}

int query(const Options& options, const std::string& name) {
    {
        ServiceManager manager;
        ServiceHandle service(manager.open(name));  // fails with "no such service"
    }
    Json keys = Json::array();
    std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> sections;
    readHive([&](const zorvhost::Hive& hive) {
        std::string base = std::string(kServicesPath) + "\\" + name;
        for (const zorvhost::HiveKey& key : hive.keys) {
            if (!zorvhost::isAtOrBelow(key.path, base)) continue;
            std::string relative = key.path.size() > base.size() ? key.path.substr(base.size() + 1) : "";
            Json values = Json::array();
            std::vector<std::vector<std::string>> rows;
            for (const zorvhost::HiveValue& value : key.values) {
                std::string shownName = value.name.empty() ? "(default)" : value.name;
                values.push(Json::object()
                                .set("name", Json::string(value.name))
                                .set("type", Json::string(typeName(value.type)))
                                .set("data", valueJson(value)));
                rows.push_back({shownName, typeName(value.type), valueText(value)});
            }
            keys.push(Json::object().set("path", Json::string(key.path)).set("values", std::move(values)));
            sections.emplace_back(key.path, std::move(rows));
        }
    });
    if (options.json) {
        std::printf("%s\n", Json::object().set("service", Json::string(name)).set("keys", std::move(keys)).text().c_str());
        return 0;
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        std::printf("%s[HKEY_LOCAL_MACHINE\\%s]\n", i ? "\n" : "", sections[i].first.c_str());
        if (!sections[i].second.empty()) printTable({"NAME", "TYPE", "DATA"}, sections[i].second);
    }
    return 0;
}

bool parseDword(const std::string& text, uint32_t& value) {
    if (text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed > 0xffffffffull) return false;
    value = uint32_t(parsed);
    return true;
}

// "01,02,ff" or "0102ff" (or empty).
bool parseHex(const std::string& text, std::vector<uint8_t>& bytes) {
    std::string digits;
    for (char c : text)
        if (c != ',' && c != ' ') digits += c;
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], '\0'};
        char* end = nullptr;
        long byte = std::strtol(pair, &end, 16);
        if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        bytes.push_back(uint8_t(byte));
    }
    return true;
}

// The service need not exist yet: its Parameters may be written first, for the driver that
// zorv_init or `zorvctl start` starts once the service is created.
int set(const std::string& name, const std::string& path, const std::string& type,
        const std::vector<std::string>& data) {
    bool exists = false;
    {
        ServiceManager manager;
        SC_HANDLE service = manager.tryOpen(name);
        if (service == nullptr && GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
            failWin32("service " + name, GetLastError());
        exists = service != nullptr;
        if (service != nullptr) CloseServiceHandle(service);
    }
    size_t split = path.rfind('\\');
    std::string subKey = split == std::string::npos ? "" : path.substr(0, split);
    std::string valueName = split == std::string::npos ? path : path.substr(split + 1);
    if (valueName.empty()) fail("set: no value name in '" + path + "' (KEY\\VALUE, e.g. Parameters\\Forward)");

    DWORD regType = 0;
    std::vector<uint8_t> bytes;
    auto oneArgument = [&]() -> const std::string& {
        if (data.size() != 1) fail("set: " + type + " takes one DATA argument");
        return data[0];
    };
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
        regType = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
        const std::string& text = oneArgument();
        bytes.assign(text.begin(), text.end());
        bytes.push_back(0);
    } else if (type == "REG_DWORD") {
        regType = REG_DWORD;
        uint32_t value = 0;
        if (!parseDword(oneArgument(), value)) fail("set: '" + data[0] + "' is not a 32-bit number");
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
    } else if (type == "REG_BINARY") {
        regType = REG_BINARY;
        if (!parseHex(oneArgument(), bytes)) fail("set: '" + data[0] + "' is not hex bytes (01,02,ff)");
    } else if (type == "REG_MULTI_SZ") {
        regType = REG_MULTI_SZ;
        for (const std::string& item : data) {
            if (item.empty()) fail("set: REG_MULTI_SZ strings cannot be empty");
            bytes.insert(bytes.end(), item.begin(), item.end());
            bytes.push_back(0);
        }
        bytes.push_back(0);
    } else {
        fail("set: unknown type '" + type + "' (REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY, REG_MULTI_SZ)");
    }

    std::string keyPath = std::string(kServicesPath) + "\\" + name + (subKey.empty() ? "" : "\\" + subKey);
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) failWin32("set: key " + keyPath, DWORD(status));
    status = RegSetValueExA(key, valueName.c_str(), 0, regType, bytes.data(), DWORD(bytes.size()));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) failWin32("set: value " + valueName + " of " + keyPath, DWORD(status));
    std::printf("set %s\\%s%s\n", keyPath.c_str(), valueName.c_str(),
                exists ? "" : " (no such service yet: the value waits for it)");
    return 0;
}

std::string imageOf(const std::string& name) {
    std::string image;
    readHive([&](const zorvhost::Hive& hive) {
        const zorvhost::HiveKey* key = hive.findKey(std::string(kServicesPath) + "\\" + name);
        const zorvhost::HiveValue* value = key ? zorvhost::findValue(*key, "ImagePath") : nullptr;
        image = value ? stringOf(value->data) : "system32\\drivers\\" + name + ".sys";
    });
    return image;
}

int start(const std::string& name) {
    ServiceManager manager;
    ServiceHandle service(manager.open(name));
    if (!StartServiceA(service.handle, 0, nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            fail("start " + name + ": image " + imageOf(name) + " below " + hostRootOrFail() + ": " +
                 win32ErrorText(error));
        // A driver that could not start may have said why (what its service lacks).
        fail("start " + name + ": " + win32ErrorText(error) + platformFailureDetail(error, nullptr));
    }
    std::printf("started %s (pid %ld)\n", name.c_str(), recordedPid(hostRootOrFail(), name));
    return 0;
}

int stop(const std::string& name) {
    ServiceManager manager;
    ServiceHandle service(manager.open(name));
    SERVICE_STATUS status{};
    if (!ControlService(service.handle, SERVICE_CONTROL_STOP, &status)) failWin32("stop " + name, GetLastError());
    for (int waited = 0; isRunning(service.handle); waited += 20) {
        if (waited >= kStopWaitMs) fail("stop " + name + ": still running after " + std::to_string(kStopWaitMs / 1000) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("stopped %s\n", name.c_str());
    return 0;
}

// As zorv_unRegisterDriver: the tag leaves the load order, then the service is deleted.
int remove(const std::string& name) {
    ServiceManager manager;
    ServiceHandle service(manager.open(name));
    bool running = isRunning(service.handle);
    placeLoadOrderTag(name.c_str(), true);
    if (!DeleteService(service.handle)) failWin32("delete " + name, GetLastError());
    if (running)
        std::printf("%s marked for deletion; it goes once its driver stops (zorvctl stop %s)\n", name.c_str(), name.c_str());
    else
        std::printf("deleted %s\n", name.c_str());
    return 0;
}

int loadOrder(const Options& options) {
    hostRootOrFail();
    HKEY key = nullptr;
    std::vector<uint8_t> list;
    bool present = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGroupOrderPath, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExA(key, "PNP_TDI", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            list.resize(size);
            present = RegQueryValueExA(key, "PNP_TDI", nullptr, &type, list.data(), &size) == ERROR_SUCCESS;
            list.resize(size);
        }
        RegCloseKey(key);
    }
    std::map<uint32_t, std::vector<std::string>> owners;
    readHive([&](const zorvhost::Hive& hive) {
        for (const std::string& name : serviceNames(hive)) {
            const zorvhost::HiveValue* tag = zorvhost::findValue(*hive.findKey(std::string(kServicesPath) + "\\" + name), "Tag");
            if (tag != nullptr) owners[dwordOf(tag->data)].push_back(name);
        }
    });
    std::vector<uint32_t> tags;
    for (size_t at = 4; at + 4 <= list.size(); at += 4)
        tags.push_back(dwordOf(std::vector<uint8_t>(list.begin() + long(at), list.begin() + long(at) + 4)));
    uint32_t count = list.size() >= 4 ? dwordOf(list) : 0;

    if (options.json) {
        Json items = Json::array();
        for (size_t i = 0; i < tags.size(); ++i) {
            Json names = Json::array();
            for (const std::string& owner : owners[tags[i]]) names.push(Json::string(owner));
            items.push(Json::object().set("position", Json::number(int64_t(i) + 1)).set("tag", Json::number(tags[i])).set("owners", std::move(names)));
        }
        Json out = Json::object();
        out.set("present", Json::boolean(present)).set("count", present && list.size() >= 4 ? Json::number(count) : Json::null());
        out.set("tags", std::move(items));
        std::printf("%s\n", out.text().c_str());
        return 0;
    }
    if (!present) {
        std::printf("no load-order list: HKEY_LOCAL_MACHINE\\%s has no PNP_TDI value\n", kGroupOrderPath);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < tags.size(); ++i) {
        std::string names;
        for (const std::string& owner : owners[tags[i]]) names += (names.empty() ? "" : ", ") + owner;
        rows.push_back({std::to_string(i + 1), std::to_string(tags[i]), names.empty() ? "-" : names});
    }
    std::printf("PNP_TDI: %zu tags", tags.size());
    if (count != tags.size()) std::printf(" (its count word says %u)", count);
    std::printf("\n");
    if (!rows.empty()) printTable({"POSITION", "TAG", "SERVICE"}, rows);
    return 0;
}

// The inode of the socket listening at `path`, from the kernel's table of Unix sockets; 0
// when nobody listens there.
unsigned long listeningInode(const std::string& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, socketPath;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> socketPath;
        const unsigned long acceptConnections = 0x10000;  // __SO_ACCEPTCON: a listening socket
        if (socketPath == path && (std::strtoul(flags.c_str(), nullptr, 16) & acceptConnections) != 0)
            return std::strtoul(inode.c_str(), nullptr, 10);
    }
    return 0;
}

// The process holding the socket `inode` open, among those this user may look into.
long ownerOf(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    long owner = 0;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        while (dirent* fd = readdir(fds)) {
            char target[128];
            ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, size_t(n)) == wanted) owner = pid;
        }
        closedir(fds);
        if (owner) break;
    }
    closedir(proc);
    return owner;
}

// A device socket that the kernel's table of this network namespace does not list may still be
// served from another one (a path names the socket in every namespace): a connection tells,
// and its peer's credentials give the serving process. 0 when nobody accepts; -1 when someone
// does but the pid is not known here.
long servedElsewhere(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return 0;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    long pid = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ucred peer{};
        socklen_t length = sizeof peer;
        pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0 ? peer.pid : -1;
    }
    close(fd);
    return pid;
}

std::string processName(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

int devices(const Options& options) {
    const std::string root = hostRootOrFail();
    const std::string folder = root + "/devices";
    std::string reason;
    zorvhost::FolderState state = zorvhost::inspectFolder(folder, false, &reason);
    if (state == zorvhost::FolderState::Unsafe) fail("the device folder " + folder + " is not used: " + reason);
    std::vector<std::string> names;
    if (state == zorvhost::FolderState::Private) {
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) fail("the device folder " + folder + ": " + std::strerror(errno));
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());

    // Which service runs which pid, to name the server of a device.
    std::map<long, std::string> servicePids;
    readHive([&](const zorvhost::Hive& hive) {
        for (const std::string& name : serviceNames(hive))
            if (long pid = recordedPid(root, name)) servicePids[pid] = name;
    });

    Json list = Json::array();
    std::vector<std::vector<std::string>> rows;
    for (const std::string& name : names) {
        std::string path = folder + "/" + name;
        struct stat info {};
        bool socket = lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
        unsigned long inode = socket ? listeningInode(path) : 0;
        long pid = inode ? ownerOf(inode) : 0;
        const long elsewhere = socket && !inode ? servedElsewhere(path) : 0;
        if (elsewhere > 0) pid = elsewhere;
        const bool listening = inode != 0 || elsewhere != 0;
        std::string process = pid ? processName(pid) : "";
        auto service = servicePids.find(pid);
        std::string serviceName = pid && service != servicePids.end() ? service->second : "";
        std::string status = !socket         ? "not a socket"
                             : inode         ? "listening"
                             : elsewhere     ? "listening, in another network namespace"
                                             : "nobody listens (stale)";
        list.push(Json::object()
                      .set("device", Json::string("\\\\.\\" + name))
                      .set("listening", Json::boolean(listening))
                      .set("pid", pid ? Json::number(pid) : Json::null())
                      .set("process", pid ? Json::string(process) : Json::null())
                      .set("service", serviceName.empty() ? Json::null() : Json::string(serviceName))
                      .set("otherNetworkNamespace", Json::boolean(elsewhere != 0)));
        rows.push_back({"\\\\.\\" + name, status, pid ? std::to_string(pid) : "-", pid ? process : "-",
                        serviceName.empty() ? "-" : serviceName});
    }
    if (options.json) {
        std::printf("%s\n", Json::object().set("root", Json::string(root)).set("devices", std::move(list)).text().c_str());
    } else if (rows.empty()) {
        std::printf("no devices in %s\n", folder.c_str());
    } else {
        printTable({"DEVICE", "STATE", "PID", "PROCESS", "SERVICE"}, rows);
    }
    return 0;
}

// The host root in use, made (mode 0700) when it is missing: for scripts that put a driver
// image below it.
int root(const Options& options) {
    const std::string path = hostRootOrFail();
    if (options.json)
        std::printf("%s\n", Json::object().set("root", Json::string(path)).text().c_str());
    else
        std::printf("%s\n", path.c_str());
    return 0;
}

const char kUsage[] =
    "usage: zorvctl [--json] [--root=DIR] COMMAND\n"
    "  services                      each service: type, start, state, pid, image, group, tag\n"
    "  query NAME                    the service's keys and values, Parameters included\n"
    "  set NAME KEY\\VALUE TYPE DATA  set a value below the service key (Parameters\\Forward REG_SZ ...)\n"
    "                                TYPE: REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY (01,02,..),\n"
    "                                REG_MULTI_SZ (one DATA argument per string)\n"
    "  start NAME | stop NAME        start or stop the service's driver\n"
    "  delete NAME                   take its tag out of the load order and delete the service\n"
    "  loadorder                     the PNP_TDI load-order list with the service of each tag\n"
    "  devices                       the devices of the host root and the process serving each\n"
    "  root                          the host root in use (made, private, when missing)\n"
    "  --help | --version            this text, or the version\n"
    "The host root is --root, else $ZORV_HOST_ROOT, else $XDG_RUNTIME_DIR/zorv, else /tmp/zorv-<uid>.\n";

int usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "zorvctl: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

int run(const Options& options) {
    const std::vector<std::string>& a = options.args;
    const std::string& command = a[0];
    auto expect = [&](size_t count) {
        if (a.size() != count + 1) throw UsageError{command + " takes " + std::to_string(count) + " argument(s)"};
    };
    if (command == "services") return expect(0), services(options);
    if (command == "query") return expect(1), query(options, a[1]);
    if (command == "start") return expect(1), start(a[1]);
    if (command == "stop") return expect(1), stop(a[1]);
    if (command == "delete") return expect(1), remove(a[1]);
    if (command == "loadorder") return expect(0), loadOrder(options);
    if (command == "devices") return expect(0), devices(options);
    if (command == "root") return expect(0), root(options);
    if (command == "set") {
        if (a.size() < 5) throw UsageError{"set takes NAME KEY\\VALUE TYPE DATA"};
        return set(a[1], a[2], a[3], std::vector<std::string>(a.begin() + 4, a.end()));
    }
    throw UsageError{"unknown command '" + command + "'"};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options.args.empty()) {
            options.args.push_back(arg);
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg.rfind("--root=", 0) == 0) {
            setenv("ZORV_HOST_ROOT", arg.c_str() + 7, 1);
        } else if (arg == "-h" || arg == "--help" || arg == "--version") {
            char* asked[] = {argv[0], argv[i]};
            zorv_program_info(2, asked, "zorvctl", kUsage);
            return 0;
        } else if (arg.rfind("-", 0) == 0) {
            return usage("unknown option '" + arg + "'");
        } else {
            options.args.push_back(arg);
        }
    }
    if (options.args.empty()) return usage("");
    try {
        return run(options);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "zorvctl: %s\n", failure.message.c_str());
        return 1;
    } catch (const UsageError& error) {
        return usage(error.message);
    }
}
