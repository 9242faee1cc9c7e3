/*
 * zorvapi — the C interface.
 *
 * The same library as zorvapi.h, for C programs and for every language that binds C
 * (Python's ctypes, and the like). Each of the nineteen functions of the C++ interface is here
 * as a plain C function named zorvapi_<name>: zorv_init is zorvapi_init, zorv_tcpPostSend is
 * zorvapi_tcpPostSend, and so on. Arguments, results and the calling order are those of the
 * C++ functions (see zorvapi.h); the records have the same packed layouts.
 *
 * The application's callbacks are a zorvapi_handler: a struct of sixteen function pointers and
 * a context pointer that is handed back as the first argument of every call. A null function
 * pointer means the library does what a filter that ignores the event would do:
 *   - onTcpReceive, onTcpSend, onUdpReceive, onUdpSend: the data is passed on unchanged (posted
 *     with the matching zorvapi_*Post* function), so a handler that leaves all four null is a
 *     pass-through filter;
 *   - onTcpConnectRequest, onUdpConnectRequest: the request is answered as it came;
 *   - every other callback: nothing.
 *
 * It is one library state for both interfaces: zorvapi_init and zorv_init are the same init
 * and zorvapi_free and zorv_free the same free. A program uses one handler at a time, of either
 * kind; while the library is open, a further init through either interface returns
 * ZORVAPI_STATUS_OK and keeps the handler in use.
 *
 * Threads: every function may be called from any thread. All callbacks run on the library's
 * reader thread, one at a time, with no library lock held; a callback may call every function
 * except zorvapi_free.
 *
 * Compilers and ABIs: this header is C99 (and compiles as C++). The library exports these
 * functions with plain, unmangled names in the platform's standard C calling convention (on
 * 64-bit Windows the one x64 convention; on Linux the System V ABI), so any C compiler links
 * them: GCC and clang on Linux; MinGW-w64 GCC, clang and the Microsoft compiler on Windows.
 */
#ifndef ZORVAPI_C_H
#define ZORVAPI_C_H

#include <stddef.h>

#if defined(_WIN32)
#  if defined(ZORVAPI_BUILDING)
#    define ZORVAPI_C_API __declspec(dllexport)
#  else
#    define ZORVAPI_C_API __declspec(dllimport)
#  endif
#else
#  define ZORVAPI_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every function that reports a status (see zorvapi.h for each function's). */
typedef int zorvapi_status;
#define ZORVAPI_STATUS_OK 0            /* done (posting: accepted into the queue) */
#define ZORVAPI_STATUS_FAILED (-1)     /* bad argument, out of memory, the device request failed */
#define ZORVAPI_STATUS_NO_SUCH_ID (-2) /* the connection id is not known */
#define ZORVAPI_STATUS_NOT_OPEN (-3)   /* zorvapi_init has not succeeded, or zorvapi_free ran */
#define ZORVAPI_STATUS_WRITE_ERROR (-4) /* the device refused the request at once */

/* zorvapi_getConnCount while the library is not open: ZORVAPI_STATUS_NOT_OPEN as unsigned. */
#define ZORVAPI_NOT_OPEN_COUNT 4294967293u

/* Bits of filteringFlags (connections, connect requests) and of a rule's action. */
#define ZORVAPI_FILTER 0x2u     /* filtered through the library: its data reaches the handler */
#define ZORVAPI_BLOCK 0x4u      /* connect request answer and rule action: refuse */
#define ZORVAPI_NO_RELEASE 0x8u /* never released by zorvapi_tcpDisableFiltering */

#define ZORVAPI_DIRECTION_ANY 0
#define ZORVAPI_DIRECTION_OUT 1 /* the local side connected out (or sent first, UDP) */
#define ZORVAPI_DIRECTION_IN 2  /* the remote side connected in */

/* An address slot: 28 bytes, a Windows socket address. The first 16-bit field is the family:
   23 (IPv6) fills all 28 bytes as a SOCKADDR_IN6; 2 (IPv4) the first 16 as a SOCKADDR_IN.
   Ports and addresses are in network byte order. */
#define ZORVAPI_ADDRESS_SLOT 28
#define ZORVAPI_AF_INET 2
#define ZORVAPI_AF_INET6 23

#pragma pack(push, 1)

/* A TCP connection (67 bytes), delivered with onTcpConnected and onTcpClosed. */
typedef struct zorvapi_tcp_connection {
    unsigned int filteringFlags;                       /* offset 0: ZORVAPI_FILTER, ZORVAPI_NO_RELEASE */
    unsigned int processId;                            /* offset 4: owning process, 0 unknown */
    unsigned char direction;                           /* offset 8: ZORVAPI_DIRECTION_* */
    unsigned short ipFamily;                           /* offset 9: 2 or 23 */
    unsigned char localAddress[ZORVAPI_ADDRESS_SLOT];  /* offset 11 */
    unsigned char remoteAddress[ZORVAPI_ADDRESS_SLOT]; /* offset 39 */
} zorvapi_tcp_connection;

/* A UDP socket (34 bytes), delivered with onUdpCreated and onUdpClosed. */
typedef struct zorvapi_udp_endpoint {
    unsigned int processId;                            /* offset 0 */
    unsigned short ipFamily;                           /* offset 4 */
    unsigned char localAddress[ZORVAPI_ADDRESS_SLOT];  /* offset 6 */
} zorvapi_udp_endpoint;

/* A TCP connection or UDP socket that asks to be made (67 bytes). The handler answers by
   changing it in place: a changed remoteAddress redirects it, ZORVAPI_BLOCK in filteringFlags
   refuses it, clearing ZORVAPI_FILTER lets it pass unfiltered. */
typedef struct zorvapi_connect_request {
    unsigned int filteringFlags;                       /* offset 0: ZORVAPI_FILTER, ZORVAPI_BLOCK */
    unsigned int processId;                            /* offset 4 */
    unsigned char direction;                           /* offset 8 */
    unsigned short ipFamily;                           /* offset 9 */
    unsigned char localAddress[ZORVAPI_ADDRESS_SLOT];  /* offset 11 */
    unsigned char remoteAddress[ZORVAPI_ADDRESS_SLOT]; /* offset 39 */
} zorvapi_connect_request;

/* One filtering rule (83 bytes); a zero field matches anything. */
typedef struct zorvapi_rule {
    unsigned char protocol;         /* offset 0: 0 any, 6 TCP, 17 UDP */
    unsigned char direction;        /* offset 1: ZORVAPI_DIRECTION_* */
    unsigned short ipFamily;        /* offset 2: 0 any, 2 IPv4, 23 IPv6 */
    unsigned int processId;         /* offset 4: 0 any */
    unsigned char localAddress[16]; /* offset 8: IPv4 in the first 4 bytes; network order */
    unsigned char localMask[16];    /* offset 24: all zero matches any address */
    unsigned short localPort;       /* offset 40: network order, 0 any */
    unsigned char remoteAddress[16]; /* offset 42 */
    unsigned char remoteMask[16];   /* offset 58 */
    unsigned short remotePort;      /* offset 74: network order, 0 any */
    unsigned int action;            /* offset 76: ZORVAPI_FILTER, ZORVAPI_BLOCK, or 0 to pass */
    unsigned char reserved[3];      /* offset 80: zero (zorvnet: owner bits, zorvapi_owner.h) */
} zorvapi_rule;

/* Per-datagram options, in both directions: optionsLength option bytes follow the header. */
typedef struct zorvapi_udp_options {
    unsigned int flags;             /* offset 0: passed through unchanged */
    int optionsLength;              /* offset 4 */
    unsigned char options[1];       /* offset 8 */
} zorvapi_udp_options;

#pragma pack(pop)

/* Layout checks that hold in C99 as in C++: an array of negative size fails to compile. */
#define ZORVAPI_C_CHECK(name, condition) typedef char zorvapi_check_##name[(condition) ? 1 : -1]
ZORVAPI_C_CHECK(tcp_connection_size, sizeof(zorvapi_tcp_connection) == 67);
ZORVAPI_C_CHECK(tcp_connection_local, offsetof(zorvapi_tcp_connection, localAddress) == 11);
ZORVAPI_C_CHECK(tcp_connection_remote, offsetof(zorvapi_tcp_connection, remoteAddress) == 39);
ZORVAPI_C_CHECK(udp_endpoint_size, sizeof(zorvapi_udp_endpoint) == 34);
ZORVAPI_C_CHECK(udp_endpoint_local, offsetof(zorvapi_udp_endpoint, localAddress) == 6);
ZORVAPI_C_CHECK(connect_request_size, sizeof(zorvapi_connect_request) == 67);
ZORVAPI_C_CHECK(connect_request_remote, offsetof(zorvapi_connect_request, remoteAddress) == 39);
ZORVAPI_C_CHECK(rule_size, sizeof(zorvapi_rule) == 83);
ZORVAPI_C_CHECK(rule_remote_port, offsetof(zorvapi_rule, remotePort) == 74);
ZORVAPI_C_CHECK(rule_action, offsetof(zorvapi_rule, action) == 76);
ZORVAPI_C_CHECK(udp_options_bytes, offsetof(zorvapi_udp_options, options) == 8);
#undef ZORVAPI_C_CHECK

/*
 * The callbacks. Every pointer argument is valid only for the length of the call. Records
 * passed as const are the library's to keep: the handler reads them only. A connect request is
 * the one record the handler changes, to answer it.
 */
typedef struct zorvapi_handler {
    /* Handed back unchanged as the first argument of every callback. */
    void* context;

    /* The reader thread started, before its first read; it is about to end. */
    void (*onThreadStart)(void* context);
    void (*onThreadEnd)(void* context);
    /* A TCP connection asks to be made; the request as left is the answer. */
    void (*onTcpConnectRequest)(void* context, unsigned long long id, zorvapi_connect_request* request);
    /* A TCP connection is established and known; it closed (its id is no longer known). */
    void (*onTcpConnected)(void* context, unsigned long long id, const zorvapi_tcp_connection* connection);
    void (*onTcpClosed)(void* context, unsigned long long id, const zorvapi_tcp_connection* connection);
    /* Inbound (toward the local application) and outbound (toward the peer) data. Nothing
       arrives unless the handler posts it (zorvapi_tcpPostReceive, zorvapi_tcpPostSend),
       changed or not. len 0 is the end of that direction's stream. */
    void (*onTcpReceive)(void* context, unsigned long long id, const char* buf, int len);
    void (*onTcpSend)(void* context, unsigned long long id, const char* buf, int len);
    /* The driver takes more data and the queue of that direction is empty. */
    void (*onTcpCanReceive)(void* context, unsigned long long id);
    void (*onTcpCanSend)(void* context, unsigned long long id);
    /* A UDP socket was created, asks to connect (answer in place), closed. */
    void (*onUdpCreated)(void* context, unsigned long long id, const zorvapi_udp_endpoint* endpoint);
    void (*onUdpConnectRequest)(void* context, unsigned long long id, zorvapi_connect_request* request);
    void (*onUdpClosed)(void* context, unsigned long long id, const zorvapi_udp_endpoint* endpoint);
    /* An inbound datagram from, or an outbound one to, remoteAddress (a 28-byte slot). Post it
       with zorvapi_udpPostReceive / zorvapi_udpPostSend to deliver it. */
    void (*onUdpReceive)(void* context, unsigned long long id, const unsigned char* remoteAddress,
                         const char* buf, int len, const zorvapi_udp_options* options);
    void (*onUdpSend)(void* context, unsigned long long id, const unsigned char* remoteAddress,
                      const char* buf, int len, const zorvapi_udp_options* options);
    /* The driver takes more datagrams and the queue of that direction is empty. */
    void (*onUdpCanReceive)(void* context, unsigned long long id);
    void (*onUdpCanSend)(void* context, unsigned long long id);
} zorvapi_handler;

/* Opens the driver's control device and starts the reader thread (zorv_init). The library
   copies *handler: the struct need not outlive the call, but its context must stay valid until
   zorvapi_free has returned. A null handler fails, as for zorv_init. */
ZORVAPI_C_API zorvapi_status zorvapi_init(const char* driverName, const zorvapi_handler* handler);
/* Stops the reader thread, closes the device, forgets every connection (zorv_free). */
ZORVAPI_C_API void zorvapi_free(void);

ZORVAPI_C_API zorvapi_status zorvapi_registerDriver(const char* driverName);
ZORVAPI_C_API zorvapi_status zorvapi_unRegisterDriver(const char* driverName);

ZORVAPI_C_API zorvapi_status zorvapi_tcpPostSend(unsigned long long id, const char* buf, int len);
ZORVAPI_C_API zorvapi_status zorvapi_tcpPostReceive(unsigned long long id, const char* buf, int len);
ZORVAPI_C_API zorvapi_status zorvapi_tcpClose(unsigned long long id);
ZORVAPI_C_API zorvapi_status zorvapi_tcpSetConnectionState(unsigned long long id, int suspended);
ZORVAPI_C_API zorvapi_status zorvapi_tcpDisableFiltering(unsigned long long id);
ZORVAPI_C_API zorvapi_status zorvapi_tcpSetSockOpt(unsigned long long id, int optname, const char* optval,
                                                   int optlen);

ZORVAPI_C_API zorvapi_status zorvapi_udpPostSend(unsigned long long id, const unsigned char* remoteAddress,
                                                 const char* buf, int len, const zorvapi_udp_options* options);
ZORVAPI_C_API zorvapi_status zorvapi_udpPostReceive(unsigned long long id, const unsigned char* remoteAddress,
                                                    const char* buf, int len,
                                                    const zorvapi_udp_options* options);
ZORVAPI_C_API zorvapi_status zorvapi_udpSetConnectionState(unsigned long long id, int suspended);
ZORVAPI_C_API zorvapi_status zorvapi_udpDisableFiltering(unsigned long long id);

ZORVAPI_C_API zorvapi_status zorvapi_addRule(const zorvapi_rule* rule, int placement);
ZORVAPI_C_API zorvapi_status zorvapi_deleteRules(void);
ZORVAPI_C_API zorvapi_status zorvapi_disableFiltering(void);

ZORVAPI_C_API unsigned int zorvapi_getConnCount(void);
ZORVAPI_C_API unsigned int zorvapi_setTCPTimeout(unsigned int ms);

/*
 * Diagnostics: why a step failed, with its Win32 error and the name it concerns, for example
 * "open \\.\Ctrlzorvnett: file not found (2), no device /tmp/zorv-1000/devices/Ctrlzorvnett".
 * Off by default; they change no result and no callback. Levels, most severe first:
 *   1 error    a step failed and so did the call (or the reader thread ended)
 *   2 warning  a step failed and the call went on another way (the first open of the device)
 *   3 info     what the library did on its own (created, started or removed a service)
 *   4 debug    more detail
 * zorvapi_setLogHandler(handler, context, level) sets the one function that receives the
 * messages of `level` and the more severe ones (level 0 or a null handler: none), replacing
 * the previous one. The handler is called on the thread whose call failed (the reader thread for
 * its own failures), possibly with the library's lock held: it may call
 * zorvapi_getConnCount or zorvapi_setTCPTimeout but none of the other functions; `message` is
 * valid for the call. Setting a new handler while a message is on its way may let that message
 * reach the previous one.
 * With ZORV_LOG=error|warning|info|debug (or 1 to 4) in the environment, messages up to that
 * level are also written to standard error ("zorvapi: error: ..."); ZORV_LOG is read once.
 */
#define ZORVAPI_LOG_OFF 0
#define ZORVAPI_LOG_ERROR 1
#define ZORVAPI_LOG_WARNING 2
#define ZORVAPI_LOG_INFO 3
#define ZORVAPI_LOG_DEBUG 4
typedef void (*zorvapi_log_handler)(void* context, int level, const char* message);
ZORVAPI_C_API void zorvapi_setLogHandler(zorvapi_log_handler handler, void* context, int level);

#ifdef __cplusplus
}
#endif

#endif /* ZORVAPI_C_H */
