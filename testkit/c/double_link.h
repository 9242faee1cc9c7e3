/* The test side of the kernel-mode driver double (zorvdouble.sys) for C programs and for
 * programs of any ABI, the Microsoft one included: it serves one device through the double's
 * control device (the protocol of double_control.h), queues event batches for the library to
 * read, and reads back what the library wrote. Plain C99 that needs no Windows headers and no
 * C runtime: the few kernel32 functions it calls are declared in double_link.c as the Win32
 * documentation gives them. Compile double_link.c into the test program (CMake:
 * zorvapi::double_link of find_package(zorvapi COMPONENTS testkit)). */
#ifndef DOUBLE_LINK_H
#define DOUBLE_LINK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct double_link {
    void* control; /* \\.\ZorvDoubleControl */
    unsigned slot;
    int serving;
} double_link;

/* Serves \\.\<deviceName>. 1 when the double serves it. */
int double_link_serve(double_link* link, const char* deviceName);
/* Stops serving and closes the control handle. */
void double_link_close(double_link* link);
/* Queues one batch for the library's next read. 1 when the double took it. */
int double_link_queue(double_link* link, const unsigned char* batch, unsigned length);
/* Waits (at most limitMs) for a write of message code for id and copies its payload into
   payload (room bytes). The payload's length, or -1 when none came. */
long double_link_await_write(double_link* link, unsigned code, unsigned long long id, unsigned char* payload,
                             unsigned room, unsigned limitMs);
/* Writes one message {code, id, length} + payload at out; returns its size. */
unsigned double_link_message(unsigned char* out, unsigned code, unsigned long long id, const void* payload,
                             unsigned length);
void double_link_sleep(unsigned ms);

#ifdef __cplusplus
}
#endif

#endif
