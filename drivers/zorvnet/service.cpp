#include "service.h"

#include "platform/platform.h"

namespace zorvnet {

// Parameters values:
//   "Forward"       REG_SZ     pairs as on the command line, separated by spaces, commas or ';'
//   "UdpIdleMs"     REG_DWORD  idle timeout of UDP endpoints (optional)
//   "MaxConnections" REG_DWORD (optional)
//   "BusyPollUs"    REG_DWORD  0 to 10000 (optional)
//   "SharedRings"   REG_DWORD  0 or 1 (optional)
//   "PostedWrites"  REG_DWORD  0 or 1 (optional)
//   "Mode"          REG_SZ     "forward" (the default) or "transparent"; then "Forward" is optional
//   "InboundPorts"  REG_SZ     transparent mode: inbound TCP ports, as --inbound=
//   "ExcludeUids"   REG_SZ     transparent mode: uids never intercepted, as --exclude-uid=
//   "Mark"          REG_DWORD  transparent mode: zorvnet's own mark, as --mark=
//   "Cgroups"       REG_SZ     transparent mode: the cgroups intercepted, as --cgroup= (separated
//                              by spaces, commas or ';')
//   "Unattached"    REG_SZ     "hold" (the default), "pass" or "reset", as --unattached=
namespace {

// A REG_SZ value: 1 read, 0 absent, -1 present but not a string.
int readString(HKEY key, const char* name, std::string& out) {
    char text[4096] = {};
    DWORD type = 0, size = sizeof text - 1;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) != ERROR_SUCCESS) return 0;
    if (type != REG_SZ) return -1;
    text[size < sizeof text ? size : sizeof text - 1] = '\0';
    out = text;
    return 1;
}

bool loadTransparent(HKEY key, const std::string& path, TransparentConfig& transparent, std::string& error) {
    std::string text;
    int mode = readString(key, "Mode", text);
    if (mode < 0 || (mode > 0 && text != "transparent" && text != "forward")) {
        error = "bad \"Mode\" value under " + path + " (forward or transparent)";
        return false;
    }
    transparent.enabled = mode > 0 && text == "transparent";
    if (!transparent.enabled) return true;
    const struct {
        const char* value;
        bool (*parse)(const std::string&, TransparentConfig&);
    } lists[] = {
        {"InboundPorts", [](const std::string& t, TransparentConfig& c) { return parsePortList(t, c.inboundPorts); }},
        {"ExcludeUids", [](const std::string& t, TransparentConfig& c) { return parseUidList(t, c.excludeUids); }},
    };
    for (const auto& list : lists) {
        int found = readString(key, list.value, text);
        if (found < 0 || (found > 0 && text.find_first_not_of(" \t,;") != std::string::npos && !list.parse(text, transparent))) {
            error = std::string("bad \"") + list.value + "\" value under " + path;
            return false;
        }
    }
    int groups = readString(key, "Cgroups", text);
    std::string reason;
    if (groups < 0 || (groups > 0 && text.find_first_not_of(" \t,;") != std::string::npos &&
                       !parseCgroupList(text, transparent.cgroups, reason))) {
        error = "bad \"Cgroups\" value under " + path + (reason.empty() ? "" : ": " + reason);
        return false;
    }
    DWORD mark = 0, size = sizeof mark, type = 0;
    if (RegQueryValueExA(key, "Mark", nullptr, &type, reinterpret_cast<LPBYTE>(&mark), &size) == ERROR_SUCCESS) {
        if (type != REG_DWORD || mark == 0 || mark == 0xffffffffu) {
            error = "bad \"Mark\" value under " + path;
            return false;
        }
        transparent.mark = mark;
    }
    return true;
}

}  // namespace

bool loadServiceConfig(const std::string& name, Config& config, std::string& error) {
    config.deviceName = "Ctrl" + name;
    std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name + "\\Parameters";
    HKEY key = nullptr;
    // What a service without forwarding pairs lacks, and how to give it (zorvctl set).
    const std::string needs = "set Parameters\\Forward (REG_SZ, pairs such as tcp:127.0.0.1:8080=127.0.0.1:80) "
                              "or Parameters\\Mode to transparent";
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        error = "no forwarding pairs and no transparent mode: no key HKEY_LOCAL_MACHINE\\" + path + "; " + needs;
        return false;
    }
    bool ok = loadTransparent(key, path, config.transparent, error);
    std::string text;
    int unattached = ok ? readString(key, "Unattached", text) : 0;
    if (unattached < 0 || (unattached > 0 && !parseUnattached(text, config.unattached))) {
        error = "bad \"Unattached\" value under " + path + " (hold, pass or reset)";
        ok = false;
    }
    int forward = ok ? readString(key, "Forward", text) : 0;
    if (ok && forward <= 0 && !(forward == 0 && config.transparent.enabled)) {
        error = forward < 0 ? "the \"Forward\" value under " + path + " is not REG_SZ; " + needs
                            : "no forwarding pairs and no transparent mode under " + path + "; " + needs;
        ok = false;
    }
    if (ok && forward > 0) {
        ok = parsePairList(text, config.pairs) && (!config.pairs.empty() || config.transparent.enabled);
        if (!ok) error = "bad \"Forward\" value: " + text;
    }
    DWORD type = 0;
    uint32_t sharedRings = config.sharedRings ? 1 : 0, postedWrites = config.postedWrites ? 1 : 0;
    const struct {
        const char* value;
        uint32_t* field;
        uint32_t low, high;
    } numbers[] = {{"UdpIdleMs", &config.udpIdleMs, 1, 0xffffffffu},
                   {"MaxConnections", &config.maxConnections, 1, 0xffffffffu},
                   {"BusyPollUs", &config.busyPollUs, 0, Config::MAX_BUSY_POLL_US},
                   {"SharedRings", &sharedRings, 0, 1},
                   {"PostedWrites", &postedWrites, 0, 1},
                   {"RelayThreads", &config.relayThreads, 1, Config::MAX_RELAY_THREADS}};
    for (const auto& number : numbers) {
        DWORD value = 0, valueSize = sizeof value;
        if (ok && RegQueryValueExA(key, number.value, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &valueSize) ==
                      ERROR_SUCCESS) {
            if (type != REG_DWORD || value < number.low || value > number.high) {
                error = std::string("bad \"") + number.value + "\" value";
                ok = false;
            } else {
                *number.field = value;
            }
        }
    }
    config.sharedRings = sharedRings == 1;
    config.postedWrites = postedWrites == 1;
    RegCloseKey(key);
    return ok;
}

}  // namespace zorvnet
