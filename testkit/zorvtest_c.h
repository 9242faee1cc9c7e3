/*
 * zorvapi's test kit for C and for every language that binds C (the Python package's
 * zorvapi.testing loads it): the driver double of driver_double.h and the trace replay of
 * trace.h behind plain functions, in the shared library libzorvtest.so (Linux).
 *
 *   zorvtest_driver* driver = zorvtest_driver_new("Ctrlmydriver");  // after ZORV_HOST_ROOT is set
 *   zorvapi_init("mydriver", &handler);
 *   zorvtest_driver_queue_batch(driver, bytes, size);               // the driver's events
 *   zorvtest_driver_wait_for_requests(driver, 2, 10000);
 *   zorvtest_driver_request(driver, 1, &info, buffer, sizeof buffer);
 *   zorvapi_free();
 *   zorvtest_driver_delete(driver);
 *
 * The library does not depend on it, and it does not depend on the library: it speaks the
 * device link itself, so a program loads the two side by side. Every function may be called
 * from any thread while the library runs; a null driver is refused (0, false, nothing done).
 * Waits take a limit in milliseconds only to keep a broken test from hanging.
 * The event messages themselves are plain bytes (docs/messages.md): build them in the caller.
 */
#ifndef ZORVTEST_C_H
#define ZORVTEST_C_H

#include <stddef.h>

#define ZORVTEST_C_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zorvtest_driver zorvtest_driver;

/* Serves the device \\.\<deviceName> ("Ctrl" and the driver's name) in the current host root;
   null when the name is null or the device cannot be served. */
ZORVTEST_C_API zorvtest_driver* zorvtest_driver_new(const char* deviceName);
/* Stops serving, hangs up every connection and frees the double. Null: nothing. */
ZORVTEST_C_API void zorvtest_driver_delete(zorvtest_driver* driver);

/* Opens: the Win32 error every following open is answered with (0 allows it); connections open
   now; whether allowed opens that ask for the shared rings get them (1, the default) or stay on
   the socket (0). */
ZORVTEST_C_API void zorvtest_driver_set_open_answer(zorvtest_driver* driver, unsigned int error);
ZORVTEST_C_API size_t zorvtest_driver_open_connections(const zorvtest_driver* driver);
ZORVTEST_C_API void zorvtest_driver_offer_shared_rings(zorvtest_driver* driver, int on);

/* Reads: a queued batch answers the oldest waiting read or the next one. reported_count
   replaces the byte count the read reports when has_reported_count is nonzero. */
ZORVTEST_C_API int zorvtest_driver_queue_batch(zorvtest_driver* driver, const void* bytes, size_t size,
                                               int has_reported_count, unsigned int reported_count);
ZORVTEST_C_API void zorvtest_driver_set_reads_pend_first(zorvtest_driver* driver, int on);
ZORVTEST_C_API size_t zorvtest_driver_reads_received(const zorvtest_driver* driver);
ZORVTEST_C_API size_t zorvtest_driver_reads_waiting(const zorvtest_driver* driver);
ZORVTEST_C_API size_t zorvtest_driver_reads_cancelled(const zorvtest_driver* driver);
ZORVTEST_C_API int zorvtest_driver_wait_for_reads_waiting(zorvtest_driver* driver, size_t count, unsigned int limit_ms);
ZORVTEST_C_API int zorvtest_driver_wait_for_reads_received(zorvtest_driver* driver, size_t count, unsigned int limit_ms);

/* Requests (writes and device control requests) in the order they arrived. */
#define ZORVTEST_REQUEST_WRITE 0
#define ZORVTEST_REQUEST_IOCTL 1
typedef struct zorvtest_request_info {
    int kind;                 /* ZORVTEST_REQUEST_WRITE or ZORVTEST_REQUEST_IOCTL */
    unsigned int ioctl_code;  /* IOCTL: the control code */
    unsigned int output_size; /* IOCTL: the output buffer size the library gave */
    int cancelled;            /* it was pending and the library cancelled it */
    size_t size;              /* bytes written, or the control request's input bytes */
} zorvtest_request_info;
ZORVTEST_C_API size_t zorvtest_driver_request_count(const zorvtest_driver* driver);
ZORVTEST_C_API int zorvtest_driver_wait_for_requests(zorvtest_driver* driver, size_t count, unsigned int limit_ms);
/* Request `index`: fills *info and copies up to `capacity` of its bytes to `bytes` (which may
   be null with capacity 0 to learn the size first). 0 when there is no such request. */
ZORVTEST_C_API int zorvtest_driver_request(const zorvtest_driver* driver, size_t index, zorvtest_request_info* info,
                                           void* bytes, size_t capacity);

/* Write outcomes, as WriteRule in driver_double.h: the standing rule for every write without a
   one-shot rule, one-shot rules used up one per write. */
#define ZORVTEST_WRITE_ACCEPT 0      /* complete with `count` bytes, or all of them for 0 */
#define ZORVTEST_WRITE_ACCEPT_ZERO 1 /* complete with 0 bytes */
#define ZORVTEST_WRITE_FAIL 2        /* complete at once with `error` */
#define ZORVTEST_WRITE_PEND 3        /* stay pending until released or cancelled */
/* 0 for an unknown action. pending_first: answer PENDING first (ACCEPT, ACCEPT_ZERO). */
ZORVTEST_C_API int zorvtest_driver_set_write_rule(zorvtest_driver* driver, int action, unsigned int count,
                                                  unsigned int error, int pending_first);
ZORVTEST_C_API int zorvtest_driver_queue_write_rule(zorvtest_driver* driver, int action, unsigned int count,
                                                    unsigned int error, int pending_first);
ZORVTEST_C_API size_t zorvtest_driver_writes_pending(const zorvtest_driver* driver);
ZORVTEST_C_API int zorvtest_driver_wait_for_writes_pending(zorvtest_driver* driver, size_t count, unsigned int limit_ms);
/* Completes the oldest pending write as the action says (PEND counts as ACCEPT); 0 when none
   is pending or the action is unknown. */
ZORVTEST_C_API int zorvtest_driver_release_write(zorvtest_driver* driver, int action, unsigned int count,
                                                 unsigned int error);
ZORVTEST_C_API size_t zorvtest_driver_writes_cancelled(const zorvtest_driver* driver);

/* Address queries, as AddressAnswer in driver_double.h. address: a 28-byte slot (FILL; null
   for zeros). */
#define ZORVTEST_ADDRESS_FILL 0
#define ZORVTEST_ADDRESS_NO_BYTES 1
#define ZORVTEST_ADDRESS_FAIL 2
#define ZORVTEST_ADDRESS_PEND 3
ZORVTEST_C_API int zorvtest_driver_set_address_answer(zorvtest_driver* driver, int mode,
                                                      const unsigned char* address, unsigned int error);
ZORVTEST_C_API int zorvtest_driver_queue_address_answer(zorvtest_driver* driver, int mode,
                                                        const unsigned char* address, unsigned int error);
ZORVTEST_C_API size_t zorvtest_driver_queries_pending(const zorvtest_driver* driver);
ZORVTEST_C_API int zorvtest_driver_wait_for_queries_pending(zorvtest_driver* driver, size_t count, unsigned int limit_ms);

/* Owner queries, as OwnerAnswer in driver_double.h: FILL answers an owner with these fields
   (name and exe cut to fit their fields; null for empty; uid 0xFFFFFFFF for none), FAIL
   completes with `error` (1: a driver that does not know the query), PEND stays pending. */
#define ZORVTEST_OWNER_FILL 0
#define ZORVTEST_OWNER_FAIL 2
#define ZORVTEST_OWNER_PEND 3
ZORVTEST_C_API int zorvtest_driver_set_owner_answer(zorvtest_driver* driver, int mode, unsigned int uid,
                                                    unsigned int pid, const char* name, const char* exe,
                                                    unsigned int error);
ZORVTEST_C_API int zorvtest_driver_queue_owner_answer(zorvtest_driver* driver, int mode, unsigned int uid,
                                                      unsigned int pid, const char* name, const char* exe,
                                                      unsigned int error);

/* The driver goes away: every connection is dropped (the device stays, new opens are served). */
ZORVTEST_C_API void zorvtest_driver_drop_connections(zorvtest_driver* driver);

/* Plays the first session of the trace file at `path` (docs/trace-format.md) to a library
   already opened on `driver`, as replayTrace in trace.h; at_end(context), when not null, runs
   once the library has handled the last batch. 1: every request came again byte for byte;
   0: they differ; -1: the file could not be read. A message (the first difference, or why the
   file could not be read) goes to `message`, cut to `capacity` and always terminated when
   capacity is not 0. */
typedef void (*zorvtest_at_end)(void* context);
ZORVTEST_C_API int zorvtest_replay_trace(zorvtest_driver* driver, const char* path, unsigned int limit_ms,
                                         zorvtest_at_end at_end, void* context, char* message, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* ZORVTEST_C_H */
