#include "config.h"

#include "cgroup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zorvnet {

namespace {

constexpr uint16_t WIN_AF_INET = 2;
constexpr uint16_t WIN_AF_INET6 = 23;

bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = std::strtoul(text.c_str(), nullptr, 10);
    return out <= max;
}

void putU16(unsigned char* at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value & 0xff);
    at[1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace

uint16_t Address::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

std::string Address::key() const {
    std::string key(1, static_cast<char>(family()));
    if (family() == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        key.append(reinterpret_cast<const char*>(&in->sin_addr), 4);
        key.append(reinterpret_cast<const char*>(&in->sin_port), 2);
    } else if (family() == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        key.append(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
        key.append(reinterpret_cast<const char*>(&in6->sin6_port), 2);
        key.append(reinterpret_cast<const char*>(&in6->sin6_scope_id), 4);
    }
    return key;
}

bool parseAddress(const std::string& text, Address& out) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned long portNumber = 0;
    if (!parseNumber(port, 65535, portNumber)) return false;
    out = Address{};
    if (text[0] != '[') {
        auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
        if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return false;
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(portNumber));
        out.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return false;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(portNumber));
        out.length = sizeof(sockaddr_in6);
    }
    return true;
}

std::string formatAddress(const Address& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, text,
                  sizeof text);
        return std::string(text) + ":" + std::to_string(address.port());
    }
    if (address.family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr,
                  text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(address.port());
    }
    return "?";
}

void addressToSlot(const Address& address, unsigned char slot[28]) {
    std::memset(slot, 0, 28);
    if (address.family() == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        putU16(slot, WIN_AF_INET);
        std::memcpy(slot + 2, &in->sin_port, 2);
        std::memcpy(slot + 4, &in->sin_addr, 4);
    } else if (address.family() == AF_INET6) {
        // SOCKADDR_IN6 and sockaddr_in6 agree on every field after the family.
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        putU16(slot, WIN_AF_INET6);
        std::memcpy(slot + 2, &in6->sin6_port, 2);
        std::memcpy(slot + 4, &in6->sin6_flowinfo, 4);
        std::memcpy(slot + 8, &in6->sin6_addr, 16);
        std::memcpy(slot + 24, &in6->sin6_scope_id, 4);
    }
}

bool slotToAddress(const unsigned char slot[28], Address& out) {
    uint16_t family = static_cast<uint16_t>(slot[0] | (slot[1] << 8));
    out = Address{};
    if (family == WIN_AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_port, slot + 2, 2);
        std::memcpy(&in->sin_addr, slot + 4, 4);
        out.length = sizeof(sockaddr_in);
        return true;
    }
    if (family == WIN_AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_port, slot + 2, 2);
        std::memcpy(&in6->sin6_flowinfo, slot + 4, 4);
        std::memcpy(&in6->sin6_addr, slot + 8, 16);
        std::memcpy(&in6->sin6_scope_id, slot + 24, 4);
        out.length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

bool parsePair(const std::string& text, ForwardPair& out) {
    out = ForwardPair{};
    if (text.compare(0, 4, "tcp:") == 0) {
        out.udp = false;
    } else if (text.compare(0, 4, "udp:") == 0) {
        out.udp = true;
    } else {
        return false;
    }
    size_t equals = text.find('=', 4);
    if (equals == std::string::npos) return false;
    return parseAddress(text.substr(4, equals - 4), out.listen) &&
           parseAddress(text.substr(equals + 1), out.upstream);
}

bool parsePairList(const std::string& text, std::vector<ForwardPair>& out) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(" \t,;", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            ForwardPair pair;
            if (!parsePair(text.substr(start, end - start), pair)) return false;
            out.push_back(pair);
        }
        start = end + 1;
    }
    return true;
}

namespace {

template <typename T>
bool parseList(const std::string& text, unsigned long max, bool zeroOk, std::vector<T>& out) {
    size_t start = 0;
    size_t before = out.size();
    while (start < text.size()) {
        size_t end = text.find_first_of(" \t,;", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            unsigned long number = 0;
            if (!parseNumber(text.substr(start, end - start), max, number) || (!zeroOk && number == 0)) return false;
            out.push_back(static_cast<T>(number));
        }
        start = end + 1;
    }
    return out.size() > before;
}

}  // namespace

bool parsePortList(const std::string& text, std::vector<uint16_t>& out) { return parseList(text, 65535, false, out); }

bool parseUidList(const std::string& text, std::vector<uint32_t>& out) { return parseList(text, 0xfffffffeUL, true, out); }

bool parseMark(const std::string& text, uint32_t& out) {
    std::string digits = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    unsigned long value = std::strtoul(digits.c_str(), nullptr, 16);
    if (value == 0 || value >= 0xffffffffUL) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool parseUnattached(const std::string& text, Unattached& out) {
    if (text == "hold")
        out = Unattached::Hold;
    else if (text == "pass")
        out = Unattached::Pass;
    else if (text == "reset")
        out = Unattached::Reset;
    else
        return false;
    return true;
}

bool parseCgroupList(const std::string& text, std::vector<std::string>& out, std::string& error) {
    size_t start = 0, before = out.size();
    while (start < text.size()) {
        size_t end = text.find_first_of(" \t,;", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            std::string path;
            if (!normalGroupPath(text.substr(start, end - start), path, error)) return false;
            out.push_back(path);
        }
        start = end + 1;
    }
    if (out.size() == before) error = "no cgroup path given";
    return out.size() > before;
}

namespace {

bool validDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Appends the words of a configuration file: the options and pairs of the command line,
// separated by spaces or line breaks, with `#` starting a comment that runs to the end of its line.
bool readConfigFile(const std::string& path, std::vector<std::string>& words, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line.substr(0, line.find('#')));
        for (std::string word; fields >> word;) {
            if (word.compare(0, 9, "--config=") == 0) {
                error = path + ": --config cannot be used in a configuration file";
                return false;
            }
            words.push_back(word);
        }
    }
    if (file.bad()) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

uint32_t defaultRelayThreads() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return uint32_t(std::clamp<long>(cores, 1, 4));
}

uint32_t connectionCeiling(uint64_t descriptors, size_t listeners, uint32_t relays) {
    relays = std::max<uint32_t>(relays, 1);
    // standard streams, loop, device, listeners; then the other relays'
    const uint64_t reserved = 16 + 8 + uint64_t(listeners) * relays + 8 * uint64_t(relays - 1);
    if (descriptors <= reserved + 2) return 1;
    return uint32_t(std::min<uint64_t>((descriptors - reserved) / 2, 0xffffffffu));
}

bool parseCommandLine(const std::vector<std::string>& commandLine, Config& config, std::string& error) {
    // --config=FILE stands for the words of FILE, in its place.
    std::vector<std::string> args;
    for (const std::string& arg : commandLine) {
        if (arg.compare(0, 9, "--config=") != 0)
            args.push_back(arg);
        else if (!readConfigFile(arg.substr(9), args, error))
            return false;
    }
    for (const std::string& arg : args) {
        unsigned long number = 0;
        if (arg == "--print-addresses") {
            config.printAddresses = true;
        } else if (arg.compare(0, 7, "--name=") == 0) {
            config.deviceName = "Ctrl" + arg.substr(7);
            if (!validDeviceName(config.deviceName)) {
                error = "bad driver name: " + arg.substr(7);
                return false;
            }
        } else if (arg.compare(0, 14, "--udp-idle-ms=") == 0) {
            if (!parseNumber(arg.substr(14), 0xffffffffUL, number) || number == 0) {
                error = "bad --udp-idle-ms value";
                return false;
            }
            config.udpIdleMs = static_cast<uint32_t>(number);
        } else if (arg.compare(0, 15, "--busy-poll-us=") == 0) {
            if (!parseNumber(arg.substr(15), Config::MAX_BUSY_POLL_US, number)) {
                error = "bad --busy-poll-us value (0 to " + std::to_string(Config::MAX_BUSY_POLL_US) + ")";
                return false;
            }
            config.busyPollUs = static_cast<uint32_t>(number);
        } else if (arg.compare(0, 15, "--shared-rings=") == 0) {
            if (!parseNumber(arg.substr(15), 1, number)) {
                error = "bad --shared-rings value (0 or 1)";
                return false;
            }
            config.sharedRings = number == 1;
        } else if (arg.compare(0, 16, "--posted-writes=") == 0) {
            if (!parseNumber(arg.substr(16), 1, number)) {
                error = "bad --posted-writes value (0 or 1)";
                return false;
            }
            config.postedWrites = number == 1;
        } else if (arg.compare(0, 16, "--relay-threads=") == 0) {
            if (!parseNumber(arg.substr(16), Config::MAX_RELAY_THREADS, number) || number == 0) {
                error = "bad --relay-threads value (1 to " + std::to_string(Config::MAX_RELAY_THREADS) + ")";
                return false;
            }
            config.relayThreads = static_cast<uint32_t>(number);
        } else if (arg.compare(0, 18, "--max-connections=") == 0) {
            if (!parseNumber(arg.substr(18), 1000000, number) || number == 0) {
                error = "bad --max-connections value";
                return false;
            }
            config.maxConnections = static_cast<uint32_t>(number);
        } else if (arg == "--transparent") {
            config.transparent.enabled = true;
        } else if (arg.compare(0, 10, "--inbound=") == 0) {
            if (!parsePortList(arg.substr(10), config.transparent.inboundPorts)) {
                error = "bad --inbound value: " + arg.substr(10);
                return false;
            }
        } else if (arg.compare(0, 14, "--exclude-uid=") == 0) {
            if (!parseUidList(arg.substr(14), config.transparent.excludeUids)) {
                error = "bad --exclude-uid value: " + arg.substr(14);
                return false;
            }
        } else if (arg.compare(0, 9, "--cgroup=") == 0) {
            // One path per option: a path may hold a space or a comma.
            std::string path;
            if (!normalGroupPath(arg.substr(9), path, error)) return false;
            config.transparent.cgroups.push_back(path);
        } else if (arg.compare(0, 13, "--unattached=") == 0) {
            if (!parseUnattached(arg.substr(13), config.unattached)) {
                error = "bad --unattached value: " + arg.substr(13) + " (hold, pass or reset)";
                return false;
            }
        } else if (arg.compare(0, 7, "--mark=") == 0) {
            if (!parseMark(arg.substr(7), config.transparent.mark)) {
                error = "bad --mark value: " + arg.substr(7);
                return false;
            }
        } else {
            ForwardPair pair;
            if (!parsePair(arg, pair)) {
                error = "bad forwarding pair: " + arg;
                return false;
            }
            config.pairs.push_back(pair);
        }
    }
    bool transparentOptions = !config.transparent.inboundPorts.empty() || !config.transparent.excludeUids.empty() ||
                              !config.transparent.cgroups.empty() ||
                              config.transparent.mark != TransparentConfig::DEFAULT_MARK;
    if (transparentOptions && !config.transparent.enabled) {
        error = "--inbound, --exclude-uid, --cgroup and --mark need --transparent";
        return false;
    }
    if (config.pairs.empty() && !config.transparent.enabled) {
        error = "no forwarding pair given";
        return false;
    }
    return true;
}

}  // namespace zorvnet
