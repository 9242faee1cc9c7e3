/* The control interface of the kernel-mode driver double (zorvdouble.sys), shared by the
 * driver and the test kit. The test process opens \\.\ZorvDoubleControl and sends these
 * buffered control codes; every field is a little-endian 32-bit value.
 *
 * A control handle owns the devices it serves: closing it (or the process ending) takes them
 * down. Error values are NTSTATUS codes, as the driver completes requests with them.
 */
#ifndef ZORV_DOUBLE_CONTROL_H
#define ZORV_DOUBLE_CONTROL_H

#define ZORV_DOUBLE_CONTROL_NAME "ZorvDoubleControl"
#define ZORV_DOUBLE_CONTROL_WNAME L"ZorvDoubleControl"
#define ZORV_DOUBLE_NAME_MAX 64
#define ZORV_DOUBLE_SLOTS 16

#define ZORV_DOUBLE_CODE(n) (0x00220000u | ((0x800u + (n)) << 2)) /* FILE_DEVICE_UNKNOWN, METHOD_BUFFERED */

/* in: name (1..64 chars, no terminator needed)                 out: u32 slot */
#define ZORV_DOUBLE_SERVE ZORV_DOUBLE_CODE(0)
/* in: slot */
#define ZORV_DOUBLE_UNSERVE ZORV_DOUBLE_CODE(1)
/* in: slot, status */
#define ZORV_DOUBLE_SET_OPEN_ANSWER ZORV_DOUBLE_CODE(2)
/* in: slot, reported (0/1), reportedCount, then the batch bytes */
#define ZORV_DOUBLE_QUEUE_BATCH ZORV_DOUBLE_CODE(3)
/* in: slot, afterCode, then the batch bytes: held until a write of afterCode has been answered,
 * then handed to the oldest waiting read just before the next request (or the cancel of a read) */
#define ZORV_DOUBLE_QUEUE_BATCH_AFTER_WRITE ZORV_DOUBLE_CODE(12)
/* in: slot, on */
#define ZORV_DOUBLE_READS_PEND_FIRST ZORV_DOUBLE_CODE(4)
/* in: slot, once (0 standing, 1 one-shot), action, count, status, pendingFirst */
#define ZORV_DOUBLE_WRITE_RULE ZORV_DOUBLE_CODE(5)
/* in: slot, action, count, status                              out: u32 released (0/1) */
#define ZORV_DOUBLE_RELEASE_WRITE ZORV_DOUBLE_CODE(6)
/* in: slot, mode, status, then 28 address bytes */
#define ZORV_DOUBLE_ADDRESS_ANSWER ZORV_DOUBLE_CODE(7)
/* in: as ZORV_DOUBLE_ADDRESS_ANSWER: a one-shot answer, used by the next query without one */
#define ZORV_DOUBLE_QUEUE_ADDRESS_ANSWER ZORV_DOUBLE_CODE(11)
/* in: slot, once (0 standing, 1 one-shot), mode, status, then the owner record (4168 bytes)
 * that a FILL answers after the query's header */
#define ZORV_DOUBLE_OWNER_ANSWER ZORV_DOUBLE_CODE(13)
/* in: slot */
#define ZORV_DOUBLE_DROP ZORV_DOUBLE_CODE(8)
/* in: slot                                                     out: struct of u32 below */
#define ZORV_DOUBLE_STATE ZORV_DOUBLE_CODE(9)
/* in: slot, index          out: kind, ioctlCode, outputSize, cancelled, length, bytes (as many as fit) */
#define ZORV_DOUBLE_REQUEST ZORV_DOUBLE_CODE(10)

/* Write actions and address modes, as the test kit numbers them. */
#define ZORV_DOUBLE_ACCEPT 0
#define ZORV_DOUBLE_ACCEPT_ZERO 1
#define ZORV_DOUBLE_FAIL 2
#define ZORV_DOUBLE_PEND 3

#define ZORV_DOUBLE_FILL 0
#define ZORV_DOUBLE_NO_BYTES 1
/* 2 fail, 3 pend, as for writes */

/* Fields of the ZORV_DOUBLE_STATE answer, in order. */
enum {
    ZORV_DOUBLE_OPEN_CONNECTIONS,
    ZORV_DOUBLE_READS_RECEIVED,
    ZORV_DOUBLE_READS_WAITING,
    ZORV_DOUBLE_READS_CANCELLED,
    ZORV_DOUBLE_REQUEST_COUNT,
    ZORV_DOUBLE_WRITES_PENDING,
    ZORV_DOUBLE_WRITES_CANCELLED,
    ZORV_DOUBLE_QUERIES_PENDING,
    ZORV_DOUBLE_STATE_FIELDS
};

#define ZORV_DOUBLE_REQUEST_HEADER 20 /* bytes before the recorded bytes */
#define ZORV_DOUBLE_KIND_WRITE 0
#define ZORV_DOUBLE_KIND_IOCTL 1

#endif
