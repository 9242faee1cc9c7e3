/*
 * zorvapi — who owns a connection.
 *
 * For a TCP connection or UDP endpoint the library knows, the driver can tell which user and
 * which program own it: the owner's uid, process id, process name and executable path, as they
 * were when the driver intercepted the connection, so they stay known after the process has
 * exited. The driver answers a query of its own for it (docs/device-link.md); a driver that does
 * not know that query is told apart from one that does not know the connection.
 *
 * One function, the same for C and C++ (C99, and C++11 like zorvapi.h): zorvapi_queryOwner, and
 * in C++ the inline zorvapi::zorv_queryOwner. Not one of the nineteen functions of zorvapi.h.
 *
 * Threads: any thread, and from every callback (onTcpConnectRequest and onUdpConnectRequest
 * included, for the connection they ask about). It waits for the driver's answer; zorv_free cuts
 * the wait short.
 *
 * Rules: zorvnet also matches a rule's owner by uid and process name, through the rule's
 * reserved byte (zorvapi_ruleMatchUid, zorvapi_ruleMatchName below; docs/zorvnet.md).
 */
#ifndef ZORVAPI_OWNER_H
#define ZORVAPI_OWNER_H

#include <stddef.h>
#include <string.h>

#include "zorvapi_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the text fields, their terminating zero byte included. */
#define ZORVAPI_OWNER_NAME 64
#define ZORVAPI_OWNER_EXE 4096
/* uid when the driver does not know the owner's user. */
#define ZORVAPI_OWNER_NO_UID 0xFFFFFFFFu

#pragma pack(push, 1)

/* The owner of a connection (4168 bytes, little-endian). Each field is as known when the
   connection was intercepted; what was not known is empty (uid ZORVAPI_OWNER_NO_UID, processId
   0, an empty string). name and exe are zero-terminated byte strings as the system reported
   them (on Linux /proc/PID/comm, at most 15 bytes for a program, and the target of
   /proc/PID/exe, which ends in " (deleted)" when the file was removed): a program sets its own
   name, so only uid and exe say who it is. */
typedef struct zorvapi_owner {
    unsigned int uid;                      /* offset 0 */
    unsigned int processId;                /* offset 4: 0 not known */
    char name[ZORVAPI_OWNER_NAME];         /* offset 8 */
    char exe[ZORVAPI_OWNER_EXE];           /* offset 72 */
} zorvapi_owner;

#pragma pack(pop)

/*
 * Asks the driver who owns connection `id`: a TCP connection (isUdp 0) or a UDP endpoint
 * (isUdp non-zero) that the library knows, from its onTcpConnected or onUdpCreated (or its first
 * datagram) until its onTcpClosed or onUdpClosed, or whose connect request is being answered.
 *   OK           *owner filled
 *   NO_SUCH_ID   the library does not know the id (nothing asked)
 *   NOT_OPEN     the library is not open
 *   FAILED       null owner (nothing asked); the driver does not know the connection or answered
 *                with something else; the query was cut short by zorv_free; out of memory
 *   WRITE_ERROR  the driver does not know this query (it refused it as an unknown control code):
 *                asking again will not help
 * *owner is changed only on OK.
 */
ZORVAPI_C_API zorvapi_status zorvapi_queryOwner(unsigned long long id, int isUdp, zorvapi_owner* owner);

/*
 * Rules by owner, for zorvnet: bits of a rule's first reserved byte (offset 80), which other
 * drivers may refuse or ignore.
 *   ZORVAPI_RULE_OWNER_UID   processId (offset 4) holds a uid, matched exactly (0 is root), in
 *                            place of a process id
 *   ZORVAPI_RULE_OWNER_NAME  localAddress (offset 8, 16 bytes) holds a process name, zero-padded,
 *                            matched exactly against the owner's name; localMask must then be all
 *                            zero, and the local address is not compared
 * A connection whose owner is not known matches no rule that names one.
 */
#define ZORVAPI_RULE_OWNER_UID 0x01u
#define ZORVAPI_RULE_OWNER_NAME 0x02u
#define ZORVAPI_RULE_OWNER_NAME_MAX 15 /* bytes of a name a rule can carry */
#define ZORVAPI_RULE_OWNER_OFFSET 80

/* Makes `rule` match only the owner's uid. */
static inline void zorvapi_ruleMatchUid(zorvapi_rule* rule, unsigned int uid) {
    unsigned char* bytes = (unsigned char*)rule;
    memcpy(&rule->processId, &uid, sizeof uid);
    bytes[ZORVAPI_RULE_OWNER_OFFSET] |= ZORVAPI_RULE_OWNER_UID;
}

/* Makes `rule` match only owners named `name`. 0, or -1 when the name is empty or longer
   than ZORVAPI_RULE_OWNER_NAME_MAX bytes (the rule is then left as it was). */
static inline int zorvapi_ruleMatchName(zorvapi_rule* rule, const char* name) {
    unsigned char* bytes = (unsigned char*)rule;
    size_t length = name != NULL ? strlen(name) : 0;
    if (length == 0 || length > ZORVAPI_RULE_OWNER_NAME_MAX) return -1;
    memset(rule->localAddress, 0, sizeof rule->localAddress);
    memset(rule->localMask, 0, sizeof rule->localMask);
    memcpy(rule->localAddress, name, length);
    bytes[ZORVAPI_RULE_OWNER_OFFSET] |= ZORVAPI_RULE_OWNER_NAME;
    return 0;
}

#ifdef __cplusplus
}

#include "zorvapi.h"

namespace zorvapi {

typedef ::zorvapi_owner _ZORV_OWNER;

/* zorvapi_queryOwner in C++: the same function, the same results. */
inline _ZORV_STATUS zorv_queryOwner(unsigned long long id, bool isUdp, _ZORV_OWNER* owner) {
    return static_cast<_ZORV_STATUS>(::zorvapi_queryOwner(id, isUdp ? 1 : 0, owner));
}

/* The rule helpers for the C++ record (same layout as zorvapi_rule). */
inline void zorv_ruleMatchUid(_ZORV_RULE* rule, unsigned int uid) {
    ::zorvapi_ruleMatchUid(reinterpret_cast<zorvapi_rule*>(rule), uid);
}
inline bool zorv_ruleMatchName(_ZORV_RULE* rule, const char* name) {
    return ::zorvapi_ruleMatchName(reinterpret_cast<zorvapi_rule*>(rule), name) == 0;
}

}  // namespace zorvapi
#endif

#endif /* ZORVAPI_OWNER_H */
