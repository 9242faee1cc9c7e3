#include "service.h"

#include "platform/platform.h"

namespace zorvnet {

// Parameters values:
//   "Forward"       REG_SZ     pairs as on the command line, separated by spaces, commas or ';'
//   "UdpIdleMs"     REG_DWORD  idle timeout of UDP endpoints (optional)
//   "MaxConnections" REG_DWORD (optional)
bool loadServiceConfig(const std::string& name, Config& config, std::string& error) {
    config.deviceName = "Ctrl" + name;
    std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name + "\\Parameters";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        error = "no key HKEY_LOCAL_MACHINE\\" + path;
        return false;
    }
    char text[4096] = {};
    DWORD type = 0, size = sizeof text - 1;
    LSTATUS status = RegQueryValueExA(key, "Forward", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
    bool ok = status == ERROR_SUCCESS && type == REG_SZ;
    if (!ok) error = "no REG_SZ value \"Forward\" under " + path;
    if (ok) {
        text[size < sizeof text ? size : sizeof text - 1] = '\0';
        ok = parsePairList(text, config.pairs) && !config.pairs.empty();
        if (!ok) error = "bad \"Forward\" value: " + std::string(text);
    }
    const struct {
        const char* value;
        uint32_t* field;
    } numbers[] = {{"UdpIdleMs", &config.udpIdleMs}, {"MaxConnections", &config.maxConnections}};
    for (const auto& number : numbers) {
        DWORD value = 0, valueSize = sizeof value;
        if (ok && RegQueryValueExA(key, number.value, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &valueSize) ==
                      ERROR_SUCCESS) {
            if (type != REG_DWORD || value == 0) {
                error = std::string("bad \"") + number.value + "\" value";
                ok = false;
            } else {
                *number.field = value;
            }
        }
    }
    RegCloseKey(key);
    return ok;
}

}  // namespace zorvnet
