// The filtering rules the library hands the driver, and how a new connection is matched
// against them.
#pragma once

#include <zorvapi.h>

#include <cstdint>
#include <vector>

#include "config.h"
#include "owner.h"

namespace zorvnet {

enum class Verdict { Filter, Pass, Block };

// What a new connection or UDP endpoint is matched with. A forward pair's connection was made
// outward by its client (ZORV_DIRECTION_OUT) and its owner process is unknown (0); intercepted
// ones know both.
struct Candidate {
    uint8_t protocol;  // 6 TCP, 17 UDP
    Address local;     // the local program's side
    Address remote;    // the other side
    uint32_t processId = 0;
    uint8_t direction = zorvapi::ZORV_DIRECTION_OUT;
    const OwnerInfo* owner = nullptr;  // uid and name, when looked up
};

// Rules by owner: bits of a rule's first reserved byte (offset 80). OWNER_UID: processId holds
// a uid, matched exactly; OWNER_NAME: localAddress holds a process name (zero-padded, up to 16
// bytes), matched exactly, and the local address is not compared (localMask must be zero).
constexpr uint8_t RULE_OWNER_UID = 0x01;
constexpr uint8_t RULE_OWNER_NAME = 0x02;

class RuleSet {
public:
    static constexpr size_t MAX_RULES = 1024;

    // placementFirst: MSG_ADD_RULE_1 puts the rule before all others, MSG_ADD_RULE_0 after.
    // False when the set is full.
    bool add(const zorvapi::_ZORV_RULE& rule, bool placementFirst);
    // Whether the rule can be matched as it says: a name rule with a local mask cannot.
    static bool valid(const zorvapi::_ZORV_RULE& rule);
    void clear() { rules_.clear(); }
    size_t size() const { return rules_.size(); }

    // The first matching rule decides; no match filters. `flags` receives the filtering
    // flags a filtered match asks for (ZORV_FILTER, plus ZORV_NO_RELEASE when the rule has it).
    Verdict match(const Candidate& candidate, uint32_t& flags) const;

private:
    std::vector<zorvapi::_ZORV_RULE> rules_;
};

}  // namespace zorvnet
