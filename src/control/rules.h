// Requests the library hands to the driver without acting on them: rules and socket options.
// The exports zorv_addRule, zorv_deleteRules and zorv_tcpSetSockOpt are declared in zorvapi.h.
#pragma once

#include <cstdint>

// The add-rule request: header and the 83-byte rule.
constexpr uint32_t RULE_SIZE = 83;
// The socket-option payload before the option bytes: entity, instance, class, type, id, size.
constexpr uint32_t SOCKOPT_FIXED_PAYLOAD = 24;
// The payload counts 3 bytes after the option bytes.
constexpr uint32_t SOCKOPT_TRAILER = 3;
