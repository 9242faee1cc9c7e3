#include "rules.h"

#include <netinet/in.h>

#include <cstring>
#include <string>

namespace zorvnet {

namespace {

constexpr uint16_t WIN_AF_INET = 2;
constexpr uint16_t WIN_AF_INET6 = 23;

// The 16 address bytes a rule compares: IPv4 in the first 4, the rest zero.
void addressBytes(const Address& address, unsigned char out[16], uint16_t& portNetwork) {
    std::memset(out, 0, 16);
    portNetwork = 0;
    if (address.family() == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        std::memcpy(out, &in->sin_addr, 4);
        portNetwork = in->sin_port;
    } else if (address.family() == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        std::memcpy(out, &in6->sin6_addr, 16);
        portNetwork = in6->sin6_port;
    }
}

bool addressMatches(const unsigned char ruleAddress[16], const unsigned char mask[16],
                    uint16_t rulePort, const Address& address) {
    unsigned char bytes[16];
    uint16_t port = 0;
    addressBytes(address, bytes, port);
    for (int i = 0; i < 16; ++i)
        if ((bytes[i] & mask[i]) != (ruleAddress[i] & mask[i])) return false;
    return rulePort == 0 || rulePort == port;
}

// The owner a rule names, by uid or process name, against the candidate's; a rule that names
// none matches any.
bool ownerMatches(const zorvapi::_ZORV_RULE& rule, const Candidate& candidate) {
    const uint8_t owner = rule.reserved[0];
    if (owner & RULE_OWNER_UID) {
        if (!candidate.owner || candidate.owner->uid == OwnerInfo::NO_UID || candidate.owner->uid != rule.processId)
            return false;
    } else if (rule.processId != 0 && rule.processId != candidate.processId) {
        return false;  // an unknown owner (0) matches no rule that names one
    }
    if (owner & RULE_OWNER_NAME) {
        const char* name = reinterpret_cast<const char*>(rule.localAddress);
        size_t length = 0;
        while (length < sizeof rule.localAddress && name[length] != '\0') ++length;
        if (length == 0 || !candidate.owner || candidate.owner->name.compare(0, std::string::npos, name, length) != 0)
            return false;
    }
    return true;
}

}  // namespace

bool RuleSet::valid(const zorvapi::_ZORV_RULE& rule) {
    if (!(rule.reserved[0] & RULE_OWNER_NAME)) return true;
    for (unsigned char byte : rule.localMask)
        if (byte != 0) return false;
    return true;
}

bool RuleSet::add(const zorvapi::_ZORV_RULE& rule, bool placementFirst) {
    if (rules_.size() >= MAX_RULES) return false;
    if (placementFirst)
        rules_.insert(rules_.begin(), rule);
    else
        rules_.push_back(rule);
    return true;
}

Verdict RuleSet::match(const Candidate& candidate, uint32_t& flags) const {
    uint16_t family = candidate.remote.family() == AF_INET6 ? WIN_AF_INET6 : WIN_AF_INET;
    for (const zorvapi::_ZORV_RULE& rule : rules_) {
        if (rule.protocol != 0 && rule.protocol != candidate.protocol) continue;
        if (rule.direction != zorvapi::ZORV_DIRECTION_ANY && rule.direction != candidate.direction) continue;
        if (rule.ipFamily != 0 && rule.ipFamily != family) continue;
        if (!ownerMatches(rule, candidate)) continue;
        // A name rule's localAddress is the name: its mask is zero, so only the port counts.
        if (!addressMatches(rule.localAddress, rule.localMask, rule.localPort, candidate.local))
            continue;
        if (!addressMatches(rule.remoteAddress, rule.remoteMask, rule.remotePort, candidate.remote))
            continue;
        if (rule.action & zorvapi::ZORV_BLOCK) return Verdict::Block;
        if (rule.action & zorvapi::ZORV_FILTER) {
            flags = zorvapi::ZORV_FILTER | (rule.action & zorvapi::ZORV_NO_RELEASE);
            return Verdict::Filter;
        }
        return Verdict::Pass;
    }
    flags = zorvapi::ZORV_FILTER;
    return Verdict::Filter;
}

}  // namespace zorvnet
