/*
 * zorvapi — user-mode interface to a network-filtering driver.
 *
 * The driver reports TCP connections and UDP sockets and the data on them. The library reads
 * its event batches on one thread of its own (the reader thread) and turns every event into a
 * call of the application's ZORV_EventHandler. Through the functions below the application
 * answers: it posts data (as received, changed or new) in either direction, suspends and
 * resumes a connection, closes a TCP connection, releases connections from filtering, adds and
 * clears the driver's rules, and sets TCP socket options. The library can also install the
 * driver as a kernel service.
 *
 * Calling order
 *   - zorv_registerDriver, zorv_unRegisterDriver and zorv_setTCPTimeout work at any time.
 *   - zorv_init comes first for everything else. Until it has succeeded, and again after
 *     zorv_free, every connection, rule and filtering function returns ZORV_STATUS_NOT_OPEN
 *     and zorv_getConnCount returns 4294967293 (ZORV_STATUS_NOT_OPEN read as unsigned).
 *   - A further zorv_init while the library is open returns ZORV_STATUS_OK and changes
 *     nothing: the first handler stays in use.
 *   - zorv_free comes last; it may be called at any time and any number of times.
 *
 * Threads
 *   Every function may be called from any thread. All sixteen callbacks run on the reader
 *   thread, one at a time, with no library lock held, so a callback may call every function
 *   except zorv_free (see there).
 *
 * Records
 *   Every record below is byte-packed and little-endian; functions taking a record pointer
 *   accept unaligned pointers. Pointers handed to a callback are valid only for that call.
 *
 * Socket addresses
 *   An address slot is 28 bytes. Its first 16-bit field is the address family: 23 (IPv6)
 *   fills all 28 bytes as a Windows SOCKADDR_IN6; any other family (2, IPv4) fills the first
 *   16 bytes as a SOCKADDR_IN, the rest carries no meaning. Ports and addresses inside a slot
 *   are in network byte order, as in the socket API.
 *
 * Compilers and ABIs
 *   This header compiles as C++11. On Linux: GCC and clang (the Itanium C++ ABI the library is
 *   built with). On 64-bit Windows, zorvapi.dll serves C++ programs of both ABIs: MinGW-w64 GCC
 *   and clang with the GNU ABI link libzorvapi.dll.a; the Microsoft compiler, clang-cl and clang
 *   --target=x86_64-pc-windows-msvc link zorvapi.lib, which carries the functions under their
 *   Microsoft names. The library does not contain an exception of the Microsoft runtime: a
 *   handler of the Microsoft ABI must not let exceptions leave its callbacks (docs/windows.md).
 *   Every other compiler and language uses the C interface, zorvapi_c.h.
 */
#ifndef ZORVAPI_H
#define ZORVAPI_H

/* The library's version. The shared library, the CMake package and the pkg-config file carry
   the same number; a change of MAJOR breaks programs built against an earlier one. */
#define ZORVAPI_VERSION_MAJOR 0
#define ZORVAPI_VERSION_MINOR 1
#define ZORVAPI_VERSION_PATCH 0

#if defined(_WIN32)
#  if defined(ZORVAPI_BUILDING)
#    define ZORVAPI_API __declspec(dllexport)
#  else
#    define ZORVAPI_API __declspec(dllimport)
#  endif
#else
#  define ZORVAPI_API __attribute__((visibility("default")))
#endif

/* Result of every function that reports a status. */
enum _ZORV_STATUS : int {
    /* The call did what it was asked. For the posting functions: the data was accepted into
       the connection's queue, not that it already reached the driver. */
    ZORV_STATUS_OK = 0,
    /* Bad argument, memory exhausted, a device request that failed or was cut short by
       shutdown, or a failed service or device operation. */
    ZORV_STATUS_FAILED = -1,
    /* The connection id is not in the library's table of live connections. */
    ZORV_STATUS_NO_SUCH_ID = -2,
    /* The driver's control device is not open: zorv_init has not succeeded, or zorv_free ran. */
    ZORV_STATUS_NOT_OPEN = -3,
    /* The device refused a request at once (the write did not even start). */
    ZORV_STATUS_WRITE_ERROR = -4
};

namespace zorvapi {

/* Bits of _ZORV_TCP_CONNECTION::filteringFlags, of the connect requests' answer and of a
   rule's action. */
enum {
    /* The connection is filtered through the library: its data reaches the handler. Only
       such connections are released from filtering and closed by the idle sweep. */
    ZORV_FILTER = 0x2,
    /* Connect request answer and rule action: refuse the connection. */
    ZORV_BLOCK = 0x4,
    /* The connection is never released from filtering by zorv_tcpDisableFiltering. */
    ZORV_NO_RELEASE = 0x8
};

/* Directions in the records below. */
enum {
    ZORV_DIRECTION_ANY = 0,
    ZORV_DIRECTION_OUT = 1, /* the local side connected out (or sent first, UDP) */
    ZORV_DIRECTION_IN = 2   /* the remote side connected in */
};

enum { ZORV_ADDRESS_SLOT = 28 };

#pragma pack(push, 1)

/* The driver's description of a TCP connection (67 bytes), delivered with onTcpConnected and
   onTcpClosed. The library reads filteringFlags; it refreshes localAddress from the driver's
   address query when the connection is reported. */
struct _ZORV_TCP_CONNECTION {
    unsigned int filteringFlags;                     /* offset 0: ZORV_FILTER, ZORV_NO_RELEASE */
    unsigned int processId;                          /* offset 4: owning process, 0 unknown */
    unsigned char direction;                         /* offset 8: ZORV_DIRECTION_* */
    unsigned short ipFamily;                         /* offset 9: 2 or 23 */
    unsigned char localAddress[ZORV_ADDRESS_SLOT];   /* offset 11 */
    unsigned char remoteAddress[ZORV_ADDRESS_SLOT];  /* offset 39 */
};

/* The driver's description of a UDP socket (34 bytes), delivered with onUdpCreated and
   onUdpClosed. For a socket the library first saw through a data event it is all zero but
   for ipFamily, the family of that event's remote address. */
struct _ZORV_UDP_ENDPOINT {
    unsigned int processId;                          /* offset 0 */
    unsigned short ipFamily;                         /* offset 4 */
    unsigned char localAddress[ZORV_ADDRESS_SLOT];   /* offset 6 */
};

/* A connection that asks to be made (onTcpConnectRequest, onUdpConnectRequest). The handler
   answers by changing the record in place: a changed remoteAddress redirects the connection,
   ZORV_BLOCK in filteringFlags refuses it, clearing ZORV_FILTER lets it pass unfiltered. */
struct _ZORV_TCP_CONNECT_REQUEST {
    unsigned int filteringFlags;                     /* offset 0: ZORV_FILTER, ZORV_BLOCK */
    unsigned int processId;                          /* offset 4 */
    unsigned char direction;                         /* offset 8 */
    unsigned short ipFamily;                         /* offset 9 */
    unsigned char localAddress[ZORV_ADDRESS_SLOT];   /* offset 11 */
    unsigned char remoteAddress[ZORV_ADDRESS_SLOT];  /* offset 39 */
};
typedef _ZORV_TCP_CONNECT_REQUEST _ZORV_UDP_CONNECT_REQUEST;

/* One filtering rule (83 bytes). The driver matches new connections against its rules in
   order; the first match decides with its action. A zero field matches anything. The library
   passes the record to the driver byte for byte. */
struct _ZORV_RULE {
    unsigned char protocol;             /* offset 0: 0 any, 6 TCP, 17 UDP */
    unsigned char direction;            /* offset 1: ZORV_DIRECTION_* */
    unsigned short ipFamily;            /* offset 2: 0 any, 2 IPv4, 23 IPv6 */
    unsigned int processId;             /* offset 4: 0 any */
    unsigned char localAddress[16];     /* offset 8: IPv4 in the first 4 bytes; network order */
    unsigned char localMask[16];        /* offset 24: all zero matches any address */
    unsigned short localPort;           /* offset 40: network order, 0 any */
    unsigned char remoteAddress[16];    /* offset 42 */
    unsigned char remoteMask[16];       /* offset 58 */
    unsigned short remotePort;          /* offset 74: network order, 0 any */
    unsigned int action;                /* offset 76: ZORV_FILTER, ZORV_BLOCK, or 0 to pass */
    unsigned char reserved[3];          /* offset 80: zero (zorvnet: owner bits, zorvapi_owner.h) */
};

/* Per-datagram options, in both directions. Followed by optionsLength option bytes. */
struct _ZORV_UDP_OPTIONS {
    unsigned int flags;                 /* offset 0: passed through unchanged */
    int optionsLength;                  /* offset 4: number of option bytes that follow */
    unsigned char options[1];           /* offset 8 */
};

#pragma pack(pop)

static_assert(sizeof(_ZORV_TCP_CONNECTION) == 67, "_ZORV_TCP_CONNECTION is 67 bytes");
static_assert(__builtin_offsetof(_ZORV_TCP_CONNECTION, processId) == 4, "layout");
static_assert(__builtin_offsetof(_ZORV_TCP_CONNECTION, direction) == 8, "layout");
static_assert(__builtin_offsetof(_ZORV_TCP_CONNECTION, ipFamily) == 9, "layout");
static_assert(__builtin_offsetof(_ZORV_TCP_CONNECTION, localAddress) == 11, "layout");
static_assert(__builtin_offsetof(_ZORV_TCP_CONNECTION, remoteAddress) == 39, "layout");
static_assert(sizeof(_ZORV_UDP_ENDPOINT) == 34, "_ZORV_UDP_ENDPOINT is 34 bytes");
static_assert(__builtin_offsetof(_ZORV_UDP_ENDPOINT, ipFamily) == 4, "layout");
static_assert(__builtin_offsetof(_ZORV_UDP_ENDPOINT, localAddress) == 6, "layout");
static_assert(sizeof(_ZORV_TCP_CONNECT_REQUEST) == 67, "connect request is 67 bytes");
static_assert(sizeof(_ZORV_RULE) == 83, "_ZORV_RULE is 83 bytes");
static_assert(__builtin_offsetof(_ZORV_RULE, localPort) == 40, "layout");
static_assert(__builtin_offsetof(_ZORV_RULE, remoteAddress) == 42, "layout");
static_assert(__builtin_offsetof(_ZORV_RULE, remotePort) == 74, "layout");
static_assert(__builtin_offsetof(_ZORV_RULE, action) == 76, "layout");
static_assert(__builtin_offsetof(_ZORV_UDP_OPTIONS, optionsLength) == 4, "layout");
static_assert(__builtin_offsetof(_ZORV_UDP_OPTIONS, options) == 8, "layout");

/*
 * The application's callbacks. Derive from it, implement all sixteen operations and pass the
 * object to zorv_init; it must stay valid until zorv_free has returned. The library never
 * destroys it. Every call is made on the reader thread with no library lock held. An exception
 * thrown from an event callback is caught and discarded by the library; the event counts as
 * handled.
 *
 * Record pointers are plain pointers, but only the connect requests are answers: the handler
 * may change *request in onTcpConnectRequest and onUdpConnectRequest, and must only read the
 * records of every other callback (connection, endpoint, options), which point into the
 * library's own copy or its read buffer.
 */
class ZORV_EventHandler {
public:
    /* The reader thread started, before its first read. May run while zorv_init is still
       returning on the calling thread; an export called here may wait until it has. */
    virtual void onThreadStart() = 0;
    /* The reader thread is about to end (zorv_free, or the device failed). */
    virtual void onThreadEnd() = 0;
    /* A TCP connection asks to be made. Change *request in place to answer; the record as
       left is sent back to the driver when the call returns. */
    virtual void onTcpConnectRequest(unsigned long long id, _ZORV_TCP_CONNECT_REQUEST* request) = 0;
    /* A TCP connection is established and now known to the library. */
    virtual void onTcpConnected(unsigned long long id, _ZORV_TCP_CONNECTION* connection) = 0;
    /* A known TCP connection closed, or the idle sweep closed it. Its id is no longer known. */
    virtual void onTcpClosed(unsigned long long id, _ZORV_TCP_CONNECTION* connection) = 0;
    /* Inbound data (toward the local application). Nothing reaches the application unless the
       handler posts it with zorv_tcpPostReceive, changed or not. len 0: end of stream. */
    virtual void onTcpReceive(unsigned long long id, const char* buf, int len) = 0;
    /* Outbound data (toward the peer). Post it with zorv_tcpPostSend. len 0: end of stream. */
    virtual void onTcpSend(unsigned long long id, const char* buf, int len) = 0;
    /* The driver can take more inbound data and the receive queue is empty. */
    virtual void onTcpCanReceive(unsigned long long id) = 0;
    /* The driver can take more outbound data and the send queue is empty. */
    virtual void onTcpCanSend(unsigned long long id) = 0;
    /* A UDP socket was created and is now known to the library. */
    virtual void onUdpCreated(unsigned long long id, _ZORV_UDP_ENDPOINT* endpoint) = 0;
    /* A UDP socket asks to connect; answer in place as for onTcpConnectRequest. */
    virtual void onUdpConnectRequest(unsigned long long id, _ZORV_UDP_CONNECT_REQUEST* request) = 0;
    /* A UDP socket closed. */
    virtual void onUdpClosed(unsigned long long id, _ZORV_UDP_ENDPOINT* endpoint) = 0;
    /* An inbound datagram from remoteAddress (a 28-byte slot). Post it with
       zorv_udpPostReceive to deliver it. */
    virtual void onUdpReceive(unsigned long long id, const unsigned char* remoteAddress,
                              const char* buf, int len, _ZORV_UDP_OPTIONS* options) = 0;
    /* An outbound datagram to remoteAddress. Post it with zorv_udpPostSend to send it. */
    virtual void onUdpSend(unsigned long long id, const unsigned char* remoteAddress,
                           const char* buf, int len, _ZORV_UDP_OPTIONS* options) = 0;
    /* The driver can take more inbound datagrams and the receive queue is empty. */
    virtual void onUdpCanReceive(unsigned long long id) = 0;
    /* The driver can take more outbound datagrams and the send queue is empty. */
    virtual void onUdpCanSend(unsigned long long id) = 0;

    /* Declared after the sixteen operations so that their slots stay 0 to 15. */
    virtual ~ZORV_EventHandler() {}
};

/*
 * Opens the control device "\\.\Ctrl<driverName>", installing and starting the driver service
 * once if the first open fails (not when it failed because another handle has the device open:
 * ERROR_SHARING_VIOLATION); sets up the connection tables and starts the reader thread.
 * OK, or FAILED: null or empty name, a name with '\' or '/', a name too long for the device
 * path, the device could not be opened, or a null handler (found only once the device has been
 * opened, which it then closes again). While open: OK, nothing changes.
 * In a process forked from the one that opened the library, the parent's session is forgotten
 * first (as zorv_free does there) and a session of the child's own is opened, on a device
 * connection of its own; the parent's goes on. Every other function there answers as for a
 * closed library until then, without touching the parent's device or locks.
 */
ZORVAPI_API _ZORV_STATUS zorv_init(const char* driverName, ZORV_EventHandler* handler);

/*
 * Stops the reader thread (after the callback that runs and the rest of its batch, and after
 * onThreadEnd), closes the device and forgets every connection without callbacks. Any thread;
 * any number of times. Called from a callback on the reader thread it does nothing and returns,
 * since it cannot wait for its own thread.
 * It returns only once the reader thread has ended. A driver that never answers (a stopped or
 * stuck process) cannot hold it: when the reader or a write of another thread has not ended 5
 * seconds after the stop, every request on the device is cancelled, and again every 5 seconds
 * while it waits, so it returns within about 5 seconds. A callback that never returns still
 * keeps zorv_free waiting, and so does a zorv_init of another thread until its own open ends.
 * In a process forked from the one that called zorv_init it only forgets the session, at once,
 * touching neither the parent's reader nor its device nor the locks a thread of the parent may
 * have held at the fork.
 */
ZORVAPI_API void zorv_free();

/*
 * Creates (or opens) and starts the kernel service driverName with the image
 * system32\drivers\<driverName>.sys, and places it in the load order right after the TDI
 * transport. OK when the service started; FAILED otherwise (a running service cannot be
 * started again; its load order is fixed all the same), and for a null, empty or too long
 * name or one containing '\' or '/', which touches nothing.
 */
ZORVAPI_API _ZORV_STATUS zorv_registerDriver(const char* driverName);

/*
 * Takes the service out of the load order and marks it for deletion (a running driver goes
 * on until it stops). OK when the service could be opened; FAILED otherwise.
 */
ZORVAPI_API _ZORV_STATUS zorv_unRegisterDriver(const char* driverName);

/*
 * Queues outbound (zorv_tcpPostSend) or inbound (zorv_tcpPostReceive) data on a TCP
 * connection, in messages of at most 8192 bytes, and writes the head of the queue. buf may be
 * null: len zero bytes are queued. len 0 queues an end of stream; an empty receive also marks
 * the connection closed. More than 16384 queued bytes suspend the connection until the driver
 * has taken them. OK (queued), NO_SUCH_ID, NOT_OPEN, FAILED (negative len, out of memory:
 * nothing queued).
 */
ZORVAPI_API _ZORV_STATUS zorv_tcpPostSend(unsigned long long id, const char* buf, int len);
ZORVAPI_API _ZORV_STATUS zorv_tcpPostReceive(unsigned long long id, const char* buf, int len);

/* Queues the close of a TCP connection toward the peer (an empty send). As zorv_tcpPostSend. */
ZORVAPI_API _ZORV_STATUS zorv_tcpClose(unsigned long long id);

/*
 * Suspends (suspended 1) or resumes (0) a TCP connection on the caller's behalf; only the
 * lowest bit counts. OK; NO_SUCH_ID; NOT_OPEN; or the driver's refusal (FAILED, WRITE_ERROR),
 * in which case the wish stays recorded and is carried out later.
 */
ZORVAPI_API _ZORV_STATUS zorv_tcpSetConnectionState(unsigned long long id, int suspended);

/*
 * Releases a filtered TCP connection from filtering once its queues are empty: from now on its
 * data passes through without callbacks. OK (also when there is nothing to release), NO_SUCH_ID,
 * NOT_OPEN, FAILED (out of memory).
 */
ZORVAPI_API _ZORV_STATUS zorv_tcpDisableFiltering(unsigned long long id);

/*
 * Asks the driver to set socket option optname to the optlen bytes at optval (at least 4).
 * OK; FAILED (null optval, optlen below 4, the driver did not accept the request, out of
 * memory); NO_SUCH_ID; NOT_OPEN; WRITE_ERROR (the driver refused the request at once, as a
 * driver does for an option it does not know).
 */
ZORVAPI_API _ZORV_STATUS zorv_tcpSetSockOpt(unsigned long long id, int optname, const char* optval,
                                            int optlen);

/*
 * Queues an outbound (zorv_udpPostSend) or inbound (zorv_udpPostReceive) datagram of at most
 * 131072 bytes for remoteAddress (a 28-byte slot; 16 bytes are read unless the family is 23),
 * with options (may be null), and writes the head of the queue. The library only reads
 * *options; the datagram is copied before the call returns. OK, NO_SUCH_ID, NOT_OPEN,
 * FAILED (null buf or remoteAddress, negative or too large sizes, data and options that make a
 * request larger than one write to the device carries: on Linux the device link's largest
 * datagram, docs/device-link.md; out of memory).
 */
ZORVAPI_API _ZORV_STATUS zorv_udpPostSend(unsigned long long id, const unsigned char* remoteAddress,
                                          const char* buf, int len, _ZORV_UDP_OPTIONS* options);
ZORVAPI_API _ZORV_STATUS zorv_udpPostReceive(unsigned long long id, const unsigned char* remoteAddress,
                                             const char* buf, int len, _ZORV_UDP_OPTIONS* options);

/* Suspends (1) or resumes (0) a UDP socket; as zorv_tcpSetConnectionState. */
ZORVAPI_API _ZORV_STATUS zorv_udpSetConnectionState(unsigned long long id, int suspended);

/* Releases a UDP socket from filtering at once. OK, NO_SUCH_ID, NOT_OPEN, or the driver's
   refusal; a released socket stays released either way. */
ZORVAPI_API _ZORV_STATUS zorv_udpDisableFiltering(unsigned long long id);

/* Sends one rule to the driver; placement non-zero and zero select the driver's two ways of
   adding it. The library only reads *rule. OK, FAILED (null rule, refused), NOT_OPEN,
   WRITE_ERROR. */
ZORVAPI_API _ZORV_STATUS zorv_addRule(_ZORV_RULE* rule, int placement);

/* Asks the driver to delete all rules. OK, FAILED, NOT_OPEN, WRITE_ERROR. */
ZORVAPI_API _ZORV_STATUS zorv_deleteRules();

/*
 * Deletes all rules, releases every filtered connection and waits, polling every 500 ms for at
 * most 30 seconds, until every filtered TCP connection is released. OK, FAILED (time ran out),
 * NOT_OPEN. Called from a callback it cannot complete pending releases while it waits.
 */
ZORVAPI_API _ZORV_STATUS zorv_disableFiltering();

/* Number of TCP connections the library knows; 4294967293 while the device is not open. */
ZORVAPI_API unsigned int zorv_getConnCount();

/* Sets the idle timeout of filtered TCP connections in milliseconds (0: never close idle
   connections; two hours at first) and returns the previous value. Works at any time. */
ZORVAPI_API unsigned int zorv_setTCPTimeout(unsigned int ms);

} // namespace zorvapi

/* The diagnostic channel's one export, shared with the C interface (zorvapi_c.h). */
extern "C" ZORVAPI_API void zorvapi_setLogHandler(void (*handler)(void* context, int level, const char* message),
                                                  void* context, int level);

namespace zorvapi {

/*
 * Diagnostics: why a step failed, with its Win32 error and the name it concerns, for example
 * "open \\.\Ctrlzorvnett: file not found (2)". Off by default; they change no result and no
 * callback. Not one of the nineteen functions: a function of its own, the same in C
 * (zorvapi_setLogHandler). Levels, most severe first:
 *   ZORV_LOG_ERROR    a step failed and so did the call (or the reader thread ended)
 *   ZORV_LOG_WARNING  a step failed and the call went on another way
 *   ZORV_LOG_INFO     what the library did on its own (created, started or removed a service)
 *   ZORV_LOG_DEBUG    more detail
 * zorv_setLogHandler sets the one function that receives the messages of `level` and the more
 * severe ones (ZORV_LOG_OFF or a null handler: none), replacing the previous one. It is called
 * on the thread whose call failed (the reader thread for its own failures), possibly with the
 * library's lock held: it may call zorv_getConnCount or zorv_setTCPTimeout but no other
 * function; `message` is valid for the call; an exception it throws is dropped.
 * With ZORV_LOG=error|warning|info|debug (or 1 to 4) in the environment, messages up to that
 * level are also written to standard error ("zorvapi: error: ..."). ZORV_LOG is read once.
 */
enum { ZORV_LOG_OFF = 0, ZORV_LOG_ERROR = 1, ZORV_LOG_WARNING = 2, ZORV_LOG_INFO = 3, ZORV_LOG_DEBUG = 4 };
typedef void (*ZORV_LogHandler)(void* context, int level, const char* message);
inline void zorv_setLogHandler(ZORV_LogHandler handler, void* context, int level) {
    ::zorvapi_setLogHandler(handler, context, level);
}

} // namespace zorvapi

#endif /* ZORVAPI_H */
