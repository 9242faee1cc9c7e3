/* The kernel-mode driver double's state and the calls its parts share. All state sits behind
 * gLock. IRPs are completed only after it is released; those that stay pending carry a cancel
 * routine, and whoever clears the cancel routine first (the double completing it, or the
 * cancel routine) owns the IRP.
 */
#ifndef ZORV_DOUBLE_H
#define ZORV_DOUBLE_H

#include <ntddk.h>

#include "double_control.h"

#define POOL_TAG 0x7276645Au /* "Zdvr" in a pool dump */
#define NT_FROM_WIN32(e) ((NTSTATUS)(0xC0070000u | ((e) & 0xFFFFu)))
#define QUERY_TCP_ADDRESS 0x220194u
#define QUERY_ADDRESS_OFFSET 16u
#define ADDRESS_BYTES 28u
#define QUERY_OWNER 0x220198u
#define OWNER_RECORD_BYTES 4168u

/* Which list a pending IRP waits in (Tail.Overlay.DriverContext[1]). */
enum { QUEUE_READS = 1, QUEUE_WRITES = 2, QUEUE_QUERIES = 3 };

typedef struct Batch {
    LIST_ENTRY link;
    ULONG reported;
    ULONG reportedCount;
    ULONG afterCode, armed; /* a batch of the lastMoment list: armed once a write of afterCode was answered */
    ULONG size;
    UCHAR bytes[1];
} Batch;

typedef struct Rule {
    LIST_ENTRY link;
    ULONG action, count;
    NTSTATUS status;
    ULONG pendingFirst;
} Rule;

typedef struct Answer {
    LIST_ENTRY link;
    ULONG mode;
    NTSTATUS status;
    UCHAR address[ADDRESS_BYTES];
} Answer;

typedef struct OwnerAnswer {
    LIST_ENTRY link;
    ULONG mode;
    NTSTATUS status;
    UCHAR record[OWNER_RECORD_BYTES];
} OwnerAnswer;

typedef struct Record {
    ULONG kind, ioctlCode, outputSize, cancelled, size;
    UCHAR bytes[1];
} Record;

typedef struct Slot {
    BOOLEAN inUse;       /* serving: the device and its link exist */
    ULONG files;         /* files open on the current device, dropped ones too */
    ULONG generation;    /* bumped by every drop: files of an older one are gone */
    PFILE_OBJECT owner;  /* the control file that serves it */
    PDEVICE_OBJECT device;
    UNICODE_STRING link;
    WCHAR linkBuffer[16 + ZORV_DOUBLE_NAME_MAX];

    NTSTATUS openAnswer;
    BOOLEAN readsPendFirst;
    LIST_ENTRY batches, lastMoment, rules, answers, owners, reads, writes, queries;
    Rule standing;
    Answer standingAnswer;
    OwnerAnswer standingOwner;

    ULONG connections, readsReceived, readsCancelled, writesCancelled;
    ULONG readsWaiting, writesPending, queriesPending;
    Record** records;
    ULONG recordCount, recordCapacity;
} Slot;

/* A connection: the FsContext of a file opened on a served device. */
typedef struct Connection {
    Slot* slot;
    ULONG generation;
    BOOLEAN closed;  /* its handle was closed (cleanup ran) */
} Connection;

extern KSPIN_LOCK gLock;
extern Slot gSlots[ZORV_DOUBLE_SLOTS];
extern PDEVICE_OBJECT gControl; /* NULL in an image that serves one name from its load */
extern PDRIVER_OBJECT gDriver;

/* pending.c: completing IRPs, and those that wait in a slot's lists. */
NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information);
void completeLater(PLIST_ENTRY done, PIRP irp, NTSTATUS status, ULONG_PTR information);
void completeAll(PLIST_ENTRY done);
BOOLEAN holdIrp(Slot* slot, PIRP irp, ULONG_PTR queue, ULONG_PTR record);
PIRP takeIrp(Slot* slot, ULONG_PTR queue, PFILE_OBJECT file);
void abortPending(Slot* slot, PFILE_OBJECT file, PLIST_ENTRY done);

/* served.c: the requests of a served device's connections. */
void serveReads(Slot* slot, PLIST_ENTRY done);
BOOLEAN handOverArmed(Slot* slot, PIRP read, PLIST_ENTRY done);
void completeWrite(PIRP irp, const Rule* outcome, PLIST_ENTRY done);
NTSTATUS dispatchServed(PDEVICE_OBJECT device, PIRP irp);

/* slots.c: serving a name, and ending it. */
NTSTATUS serve(PIRP irp, PFILE_OBJECT owner, const UCHAR* name, ULONG size, ULONG* slotOut);
void unserve(Slot* slot);
void dropSlot(Slot* slot, PLIST_ENTRY done);

/* control.c: the control device's requests. */
NTSTATUS dispatchControl(PIRP irp);

#endif
