/* The kernel-mode driver double: plays the filtering driver behind \\.\Ctrl<name> for the test
 * suite on Windows, as the test kit's driver double does over the device link on Linux.
 *
 * One control device (\\.\ZorvDoubleControl) lets the test process serve device names, queue
 * event batches, set the outcome of writes and address queries, release pending writes, drop
 * connections and read back every request in order. Each served name is a device of its own
 * with a symbolic link in \DosDevices; a file opened on it is one connection.
 *
 * Loaded under a service whose key holds the string value "ServeDevice", the image instead
 * serves that one name from the start, with no control device: a stand-in for the real driver
 * that a service start brings up.
 *
 * All state sits behind one spin lock. IRPs are completed only after it is released; those
 * that stay pending carry a cancel routine, and whoever clears the cancel routine first (the
 * double completing it, or the cancel routine) owns the IRP.
 */
#include <ntddk.h>

#include "double_control.h"

#define POOL_TAG 0x7276645Au /* "Zdvr" in a pool dump */
#define NT_FROM_WIN32(e) ((NTSTATUS)(0xC0070000u | ((e) & 0xFFFFu)))
#define QUERY_TCP_ADDRESS 0x220194u
#define QUERY_ADDRESS_OFFSET 16u
#define ADDRESS_BYTES 28u

/* Which list a pending IRP waits in (Tail.Overlay.DriverContext[1]). */
enum { QUEUE_READS = 1, QUEUE_WRITES = 2, QUEUE_QUERIES = 3 };

typedef struct Batch {
    LIST_ENTRY link;
    ULONG reported;
    ULONG reportedCount;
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
    LIST_ENTRY batches, rules, answers, reads, writes, queries;
    Rule standing;
    Answer standingAnswer;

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

static KSPIN_LOCK gLock;
static Slot gSlots[ZORV_DOUBLE_SLOTS];
static PDEVICE_OBJECT gControl;
static PDRIVER_OBJECT gDriver;

static BOOLEAN isControl(PDEVICE_OBJECT device) { return device == gControl; }

static NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* IRPs taken off the lists under the lock are completed afterwards, from this list. */
static void completeLater(PLIST_ENTRY done, PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
}

static void completeAll(PLIST_ENTRY done) {
    while (!IsListEmpty(done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

static ULONG* pendingCounter(Slot* slot, ULONG_PTR queue) {
    if (queue == QUEUE_READS) return &slot->readsWaiting;
    if (queue == QUEUE_WRITES) return &slot->writesPending;
    return &slot->queriesPending;
}

static PLIST_ENTRY queueList(Slot* slot, ULONG_PTR queue) {
    if (queue == QUEUE_READS) return &slot->reads;
    if (queue == QUEUE_WRITES) return &slot->writes;
    return &slot->queries;
}

/* ------------------------------------------------------------------ pending IRPs */

static VOID cancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    Slot* slot = *(Slot**)device->DeviceExtension;
    ULONG_PTR queue = (ULONG_PTR)irp->Tail.Overlay.DriverContext[1];
    ULONG_PTR record = (ULONG_PTR)irp->Tail.Overlay.DriverContext[0];
    KIRQL irql;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&gLock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    --*pendingCounter(slot, queue);
    if (queue == QUEUE_READS) ++slot->readsCancelled;
    if (queue == QUEUE_WRITES) ++slot->writesCancelled;
    if (queue != QUEUE_READS && record < slot->recordCount) slot->records[record]->cancelled = 1;
    KeReleaseSpinLock(&gLock, irql);
    finish(irp, STATUS_CANCELLED, 0);
}

/* Under the lock. False when the IRP was cancelled before it could wait: the caller
 * completes it as cancelled. */
static BOOLEAN holdIrp(Slot* slot, PIRP irp, ULONG_PTR queue, ULONG_PTR record) {
    irp->Tail.Overlay.DriverContext[0] = (PVOID)record;
    irp->Tail.Overlay.DriverContext[1] = (PVOID)queue;
    IoMarkIrpPending(irp);
    InsertTailList(queueList(slot, queue), &irp->Tail.Overlay.ListEntry);
    ++*pendingCounter(slot, queue);
    IoSetCancelRoutine(irp, cancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        --*pendingCounter(slot, queue);
        return FALSE;
    }
    return TRUE;
}

/* Under the lock: the oldest IRP of a list whose cancel routine is not running, taken off. */
static PIRP takeIrp(Slot* slot, ULONG_PTR queue, PFILE_OBJECT file) {
    PLIST_ENTRY list = queueList(slot, queue);
    PLIST_ENTRY entry;
    for (entry = list->Flink; entry != list; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (file != NULL && IoGetCurrentIrpStackLocation(irp)->FileObject != file) continue;
        if (IoSetCancelRoutine(irp, NULL) == NULL) continue; /* its cancel routine owns it */
        RemoveEntryList(entry);
        --*pendingCounter(slot, queue);
        return irp;
    }
    return NULL;
}

/* Under the lock: every pending IRP of one file (or of all, file NULL) completes aborted. */
static void abortPending(Slot* slot, PFILE_OBJECT file, PLIST_ENTRY done) {
    ULONG_PTR queue;
    for (queue = QUEUE_READS; queue <= QUEUE_QUERIES; ++queue) {
        PIRP irp;
        while ((irp = takeIrp(slot, queue, file)) != NULL) completeLater(done, irp, STATUS_CANCELLED, 0);
    }
}

/* ------------------------------------------------------------------ reads */

static void completeRead(PIRP irp, Batch* batch, PLIST_ENTRY done) {
    ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    ULONG size = batch->size < room ? batch->size : room;
    ULONG reported = size;
    if (size != 0) RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, batch->bytes, size);
    /* A reported count can make the read shorter, never longer than what was delivered. */
    if (batch->reported && batch->reportedCount < size) reported = batch->reportedCount;
    ExFreePoolWithTag(batch, POOL_TAG);
    completeLater(done, irp, STATUS_SUCCESS, reported);
}

static void serveReads(Slot* slot, PLIST_ENTRY done) {
    while (!IsListEmpty(&slot->batches)) {
        PIRP irp = takeIrp(slot, QUEUE_READS, NULL);
        if (irp == NULL) return;
        completeRead(irp, CONTAINING_RECORD(RemoveHeadList(&slot->batches), Batch, link), done);
    }
}

/* ------------------------------------------------------------------ requests */

/* Under the lock. The index of the new record, or MAXULONG when memory ran out. */
static ULONG record(Slot* slot, ULONG kind, ULONG code, ULONG outputSize, const void* bytes, ULONG size) {
    Record* entry;
    if (slot->recordCount == slot->recordCapacity) {
        ULONG capacity = slot->recordCapacity == 0 ? 64 : slot->recordCapacity * 2;
        Record** grown = ExAllocatePoolWithTag(NonPagedPool, capacity * sizeof(Record*), POOL_TAG);
        if (grown == NULL) return MAXULONG;
        if (slot->recordCount != 0) RtlCopyMemory(grown, slot->records, slot->recordCount * sizeof(Record*));
        if (slot->records != NULL) ExFreePoolWithTag(slot->records, POOL_TAG);
        slot->records = grown;
        slot->recordCapacity = capacity;
    }
    entry = ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(Record, bytes) + size + 1, POOL_TAG);
    if (entry == NULL) return MAXULONG;
    entry->kind = kind;
    entry->ioctlCode = code;
    entry->outputSize = outputSize;
    entry->cancelled = 0;
    entry->size = size;
    if (size != 0) RtlCopyMemory(entry->bytes, bytes, size);
    slot->records[slot->recordCount] = entry;
    return slot->recordCount++;
}

static void completeWrite(PIRP irp, const Rule* outcome, PLIST_ENTRY done) {
    ULONG written = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    switch (outcome->action) {
    case ZORV_DOUBLE_ACCEPT_ZERO:
        completeLater(done, irp, STATUS_SUCCESS, 0);
        break;
    case ZORV_DOUBLE_FAIL:
        completeLater(done, irp, outcome->status, 0);
        break;
    default: /* accept, and a released pend */
        completeLater(done, irp, STATUS_SUCCESS, outcome->count != 0 ? outcome->count : written);
        break;
    }
}

static NTSTATUS dispatchWrite(Slot* slot, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG size = stack->Parameters.Write.Length;
    LIST_ENTRY done;
    KIRQL irql;
    Rule rule;
    ULONG index;
    NTSTATUS status = STATUS_PENDING;
    InitializeListHead(&done);
    KeAcquireSpinLock(&gLock, &irql);
    index = record(slot, ZORV_DOUBLE_KIND_WRITE, 0, 0, irp->AssociatedIrp.SystemBuffer, size);
    if (index == MAXULONG) {
        KeReleaseSpinLock(&gLock, irql);
        return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    rule = slot->standing;
    if (!IsListEmpty(&slot->rules)) {
        Rule* once = CONTAINING_RECORD(RemoveHeadList(&slot->rules), Rule, link);
        rule = *once;
        ExFreePoolWithTag(once, POOL_TAG);
    }
    if (rule.action == ZORV_DOUBLE_PEND) {
        if (!holdIrp(slot, irp, QUEUE_WRITES, index)) {
            ++slot->writesCancelled;
            slot->records[index]->cancelled = 1;
            completeLater(&done, irp, STATUS_CANCELLED, 0);
        }
    } else if (rule.pendingFirst) {
        IoMarkIrpPending(irp);
        completeWrite(irp, &rule, &done);
    } else {
        irp->IoStatus.Status = rule.action == ZORV_DOUBLE_FAIL ? rule.status : STATUS_SUCCESS;
        status = irp->IoStatus.Status;
        if (rule.action == ZORV_DOUBLE_FAIL || rule.action == ZORV_DOUBLE_ACCEPT_ZERO)
            irp->IoStatus.Information = 0;
        else
            irp->IoStatus.Information = rule.count != 0 ? rule.count : size;
    }
    KeReleaseSpinLock(&gLock, irql);
    if (status != STATUS_PENDING) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    completeAll(&done);
    return STATUS_PENDING;
}

static NTSTATUS dispatchRead(Slot* slot, PIRP irp) {
    LIST_ENTRY done;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&gLock, &irql);
    ++slot->readsReceived;
    if (!IsListEmpty(&slot->batches) && !slot->readsPendFirst) {
        Batch* batch = CONTAINING_RECORD(RemoveHeadList(&slot->batches), Batch, link);
        completeRead(irp, batch, &done);
        KeReleaseSpinLock(&gLock, irql);
        completeAll(&done);
        return STATUS_SUCCESS;
    }
    if (!holdIrp(slot, irp, QUEUE_READS, 0)) {
        ++slot->readsCancelled;
        completeLater(&done, irp, STATUS_CANCELLED, 0);
    } else {
        serveReads(slot, &done);
    }
    KeReleaseSpinLock(&gLock, irql);
    completeAll(&done);
    return STATUS_PENDING;
}

static NTSTATUS dispatchQuery(Slot* slot, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR* buffer = irp->AssociatedIrp.SystemBuffer;
    LIST_ENTRY done;
    KIRQL irql;
    ULONG index;
    Answer answer;
    InitializeListHead(&done);
    KeAcquireSpinLock(&gLock, &irql);
    /* Only buffered codes have their input in the system buffer. */
    index = record(slot, ZORV_DOUBLE_KIND_IOCTL, code, outSize, (code & 3) == METHOD_BUFFERED ? buffer : NULL,
                   (code & 3) == METHOD_BUFFERED ? inSize : 0);
    if (index == MAXULONG) {
        KeReleaseSpinLock(&gLock, irql);
        return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    if (code != QUERY_TCP_ADDRESS) {
        KeReleaseSpinLock(&gLock, irql);
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    answer = slot->standingAnswer;
    if (!IsListEmpty(&slot->answers)) {
        Answer* once = CONTAINING_RECORD(RemoveHeadList(&slot->answers), Answer, link);
        answer = *once;
        ExFreePoolWithTag(once, POOL_TAG);
    }
    switch (answer.mode) {
    case ZORV_DOUBLE_FILL: {
        /* The input's first 16 bytes come back, the address after them. The system buffer
         * holds max(input, output) bytes. */
        ULONG filled = QUERY_ADDRESS_OFFSET + ADDRESS_BYTES;
        ULONG i;
        if (filled > outSize) filled = outSize;
        for (i = inSize; i < QUERY_ADDRESS_OFFSET && i < outSize; ++i) buffer[i] = 0;
        for (i = QUERY_ADDRESS_OFFSET; i < filled; ++i) buffer[i] = answer.address[i - QUERY_ADDRESS_OFFSET];
        KeReleaseSpinLock(&gLock, irql);
        return finish(irp, STATUS_SUCCESS, filled);
    }
    case ZORV_DOUBLE_NO_BYTES:
        KeReleaseSpinLock(&gLock, irql);
        return finish(irp, STATUS_SUCCESS, 0);
    case ZORV_DOUBLE_FAIL: {
        NTSTATUS status = answer.status;
        KeReleaseSpinLock(&gLock, irql);
        return finish(irp, status, 0);
    }
    default:
        if (!holdIrp(slot, irp, QUEUE_QUERIES, index)) {
            slot->records[index]->cancelled = 1;
            completeLater(&done, irp, STATUS_CANCELLED, 0);
        }
        KeReleaseSpinLock(&gLock, irql);
        completeAll(&done);
        return STATUS_PENDING;
    }
}

/* ------------------------------------------------------------------ served devices */

static void freeSlotState(Slot* slot) {
    ULONG i;
    while (!IsListEmpty(&slot->batches))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&slot->batches), Batch, link), POOL_TAG);
    while (!IsListEmpty(&slot->rules))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&slot->rules), Rule, link), POOL_TAG);
    while (!IsListEmpty(&slot->answers))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&slot->answers), Answer, link), POOL_TAG);
    for (i = 0; i < slot->recordCount; ++i) ExFreePoolWithTag(slot->records[i], POOL_TAG);
    if (slot->records != NULL) ExFreePoolWithTag(slot->records, POOL_TAG);
    slot->records = NULL;
    slot->recordCount = slot->recordCapacity = 0;
}

static void resetSlot(Slot* slot) {
    freeSlotState(slot);
    slot->openAnswer = STATUS_SUCCESS;
    slot->readsPendFirst = FALSE;
    RtlZeroMemory(&slot->standing, sizeof slot->standing);
    RtlZeroMemory(&slot->standingAnswer, sizeof slot->standingAnswer);
    slot->standingAnswer.mode = ZORV_DOUBLE_FILL;
    slot->connections = slot->readsReceived = slot->readsCancelled = slot->writesCancelled = 0;
    slot->readsWaiting = slot->writesPending = slot->queriesPending = 0;
}

/* Under the lock: every connection of the slot is gone. Later requests on its files fail. */
static void dropSlot(Slot* slot, PLIST_ENTRY done) {
    ++slot->generation;
    slot->connections = 0;
    abortPending(slot, NULL, done);
}

static NTSTATUS serve(PIRP irp, PFILE_OBJECT owner, const UCHAR* name, ULONG size, ULONG* slotOut) {
    WCHAR deviceBuffer[16 + ZORV_DOUBLE_NAME_MAX];
    UNICODE_STRING deviceName;
    PDEVICE_OBJECT device;
    NTSTATUS status;
    Slot* slot = NULL;
    KIRQL irql;
    ULONG i;
    UNREFERENCED_PARAMETER(irp);
    if (size == 0 || size > ZORV_DOUBLE_NAME_MAX) return STATUS_OBJECT_NAME_INVALID;
    for (i = 0; i < size; ++i)
        if (name[i] <= ' ' || name[i] > '~' || name[i] == '\\' || name[i] == '/') return STATUS_OBJECT_NAME_INVALID;

    KeAcquireSpinLock(&gLock, &irql);
    for (i = 0; i < ZORV_DOUBLE_SLOTS; ++i) {
        if (!gSlots[i].inUse && gSlots[i].device == NULL) {
            slot = &gSlots[i];
            slot->inUse = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&gLock, irql);
    if (slot == NULL) return STATUS_INSUFFICIENT_RESOURCES;

    resetSlot(slot);
    if (gControl != NULL) {
        static const WCHAR prefix[] = L"\\Device\\ZorvDouble";
        ULONG n = sizeof prefix / sizeof prefix[0] - 1, at;
        for (at = 0; at < n; ++at) deviceBuffer[at] = prefix[at];
        deviceBuffer[at++] = (WCHAR)(L'A' + (slot - gSlots));
        deviceBuffer[at] = 0;
    } else {
        /* A served-at-load image: named after what it serves, so that several can coexist. */
        static const WCHAR prefix[] = L"\\Device\\";
        ULONG n = sizeof prefix / sizeof prefix[0] - 1, at;
        for (at = 0; at < n; ++at) deviceBuffer[at] = prefix[at];
        for (i = 0; i < size; ++i) deviceBuffer[at++] = (WCHAR)name[i];
        deviceBuffer[at] = 0;
    }
    RtlInitUnicodeString(&deviceName, deviceBuffer);
    {
        static const WCHAR prefix[] = L"\\DosDevices\\";
        ULONG n = sizeof prefix / sizeof prefix[0] - 1, at;
        for (at = 0; at < n; ++at) slot->linkBuffer[at] = prefix[at];
        for (i = 0; i < size; ++i) slot->linkBuffer[at++] = (WCHAR)name[i];
        slot->linkBuffer[at] = 0;
        RtlInitUnicodeString(&slot->link, slot->linkBuffer);
    }
    status = IoCreateDevice(gDriver, sizeof(Slot*), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE,
                            &device);
    if (!NT_SUCCESS(status)) {
        slot->inUse = FALSE;
        return status;
    }
    *(Slot**)device->DeviceExtension = slot;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    status = IoCreateSymbolicLink(&slot->link, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        slot->inUse = FALSE;
        return status;
    }
    KeAcquireSpinLock(&gLock, &irql);
    slot->device = device;
    slot->owner = owner;
    KeReleaseSpinLock(&gLock, irql);
    *slotOut = (ULONG)(slot - gSlots);
    return STATUS_SUCCESS;
}

/* The device and its link go; connections still open end as on a drop. The device object is
 * deleted at once (it lives on while files hold it), and the slot is free again: requests
 * that still arrive on the old device see that it is no longer the slot's and fail. */
static void unserve(Slot* slot) {
    LIST_ENTRY done;
    KIRQL irql;
    PDEVICE_OBJECT device;
    InitializeListHead(&done);
    IoDeleteSymbolicLink(&slot->link);
    KeAcquireSpinLock(&gLock, &irql);
    slot->inUse = FALSE;
    slot->owner = NULL;
    dropSlot(slot, &done);
    freeSlotState(slot);
    device = slot->device;
    slot->device = NULL;
    KeReleaseSpinLock(&gLock, irql);
    completeAll(&done);
    if (device != NULL) IoDeleteDevice(device);
}

/* The handle of a connection is gone: what is pending on its file ends, and it no longer
 * counts as open. Runs once per connection, from whichever of cleanup and close comes first. */
static void endConnection(Slot* slot, PDEVICE_OBJECT device, PFILE_OBJECT file, Connection* connection) {
    LIST_ENTRY done;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&gLock, &irql);
    if (!connection->closed) {
        abortPending(slot, file, &done);
        if (slot->device == device && connection->generation == slot->generation) --slot->connections;
        connection->closed = TRUE;
    }
    KeReleaseSpinLock(&gLock, irql);
    completeAll(&done);
}

static NTSTATUS dispatchServed(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Slot* slot = *(Slot**)device->DeviceExtension;
    Connection* connection = stack->FileObject != NULL ? stack->FileObject->FsContext : NULL;
    LIST_ENTRY done;
    KIRQL irql;
    BOOLEAN live;
    InitializeListHead(&done);

    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
        NTSTATUS answer;
        Connection* fresh = ExAllocatePoolWithTag(NonPagedPool, sizeof *fresh, POOL_TAG);
        if (fresh == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        KeAcquireSpinLock(&gLock, &irql);
        answer = slot->inUse && slot->device == device ? slot->openAnswer : STATUS_OBJECT_NAME_NOT_FOUND;
        if (NT_SUCCESS(answer)) {
            fresh->slot = slot;
            fresh->generation = slot->generation;
            fresh->closed = FALSE;
            stack->FileObject->FsContext = fresh;
            ++slot->files;
            ++slot->connections;
        }
        KeReleaseSpinLock(&gLock, irql);
        if (!NT_SUCCESS(answer)) ExFreePoolWithTag(fresh, POOL_TAG);
        return finish(irp, answer, 0);
    }
    case IRP_MJ_CLEANUP:
        if (connection != NULL) endConnection(slot, device, stack->FileObject, connection);
        return finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
        if (connection != NULL) {
            /* Wine 8.0 sends no IRP_MJ_CLEANUP: the close then ends the connection itself. */
            endConnection(slot, device, stack->FileObject, connection);
            KeAcquireSpinLock(&gLock, &irql);
            if (slot->device == device) --slot->files;
            KeReleaseSpinLock(&gLock, irql);
            stack->FileObject->FsContext = NULL;
            ExFreePoolWithTag(connection, POOL_TAG);
        }
        return finish(irp, STATUS_SUCCESS, 0);
    default:
        break;
    }

    KeAcquireSpinLock(&gLock, &irql);
    live = connection != NULL && !connection->closed && slot->inUse && slot->device == device &&
           connection->generation == slot->generation;
    KeReleaseSpinLock(&gLock, irql);
    if (!live) return finish(irp, NT_FROM_WIN32(1167 /* ERROR_DEVICE_NOT_CONNECTED */), 0);
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
        return dispatchRead(slot, irp);
    case IRP_MJ_WRITE:
        return dispatchWrite(slot, irp);
    case IRP_MJ_DEVICE_CONTROL:
        return dispatchQuery(slot, irp);
    default:
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

/* ------------------------------------------------------------------ the control device */

static ULONG field(const UCHAR* in, ULONG at) {
    return (ULONG)in[at] | ((ULONG)in[at + 1] << 8) | ((ULONG)in[at + 2] << 16) | ((ULONG)in[at + 3] << 24);
}

static void putField(UCHAR* out, ULONG at, ULONG value) {
    out[at] = (UCHAR)value;
    out[at + 1] = (UCHAR)(value >> 8);
    out[at + 2] = (UCHAR)(value >> 16);
    out[at + 3] = (UCHAR)(value >> 24);
}

/* Under the lock: the slot a control request names, when this control file serves it. */
static Slot* ownedSlot(PFILE_OBJECT owner, const UCHAR* in, ULONG inSize) {
    ULONG index;
    if (inSize < 4) return NULL;
    index = field(in, 0);
    if (index >= ZORV_DOUBLE_SLOTS || !gSlots[index].inUse || gSlots[index].owner != owner) return NULL;
    return &gSlots[index];
}

static NTSTATUS dispatchControlRequest(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR* buffer = irp->AssociatedIrp.SystemBuffer;
    PFILE_OBJECT owner = stack->FileObject;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR returned = 0;
    LIST_ENTRY done;
    KIRQL irql;
    Slot* slot;
    InitializeListHead(&done);

    if (code == ZORV_DOUBLE_SERVE) {
        ULONG index = 0;
        if (outSize < 4) return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
        status = serve(irp, owner, buffer, inSize, &index);
        if (NT_SUCCESS(status)) putField(buffer, 0, index);
        return finish(irp, status, NT_SUCCESS(status) ? 4 : 0);
    }
    if (code == ZORV_DOUBLE_UNSERVE) {
        KeAcquireSpinLock(&gLock, &irql);
        slot = ownedSlot(owner, buffer, inSize);
        KeReleaseSpinLock(&gLock, irql);
        if (slot == NULL) return finish(irp, STATUS_INVALID_PARAMETER, 0);
        unserve(slot);
        return finish(irp, STATUS_SUCCESS, 0);
    }

    /* The memory a request needs is taken before the lock. */
    {
        Batch* batch = NULL;
        Rule* rule = NULL;
        Answer* answer = NULL;
        if (code == ZORV_DOUBLE_QUEUE_BATCH && inSize >= 12) {
            batch = ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(Batch, bytes) + (inSize - 12) + 1, POOL_TAG);
            if (batch == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            batch->reported = field(buffer, 4) != 0;
            batch->reportedCount = field(buffer, 8);
            batch->size = inSize - 12;
            RtlCopyMemory(batch->bytes, buffer + 12, batch->size);
        }
        if (code == ZORV_DOUBLE_WRITE_RULE && inSize >= 24 && field(buffer, 4) != 0) {
            rule = ExAllocatePoolWithTag(NonPagedPool, sizeof *rule, POOL_TAG);
            if (rule == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        if (code == ZORV_DOUBLE_QUEUE_ADDRESS_ANSWER && inSize >= 12 + ADDRESS_BYTES) {
            answer = ExAllocatePoolWithTag(NonPagedPool, sizeof *answer, POOL_TAG);
            if (answer == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }

        KeAcquireSpinLock(&gLock, &irql);
        slot = ownedSlot(owner, buffer, inSize);
        if (slot == NULL) {
            status = STATUS_INVALID_PARAMETER;
        } else if (code == ZORV_DOUBLE_SET_OPEN_ANSWER && inSize >= 8) {
            slot->openAnswer = (NTSTATUS)field(buffer, 4);
        } else if (code == ZORV_DOUBLE_QUEUE_BATCH && batch != NULL) {
            InsertTailList(&slot->batches, &batch->link);
            batch = NULL;
            serveReads(slot, &done);
        } else if (code == ZORV_DOUBLE_READS_PEND_FIRST && inSize >= 8) {
            slot->readsPendFirst = field(buffer, 4) != 0;
        } else if (code == ZORV_DOUBLE_WRITE_RULE && inSize >= 24) {
            Rule* target = rule != NULL ? rule : &slot->standing;
            target->action = field(buffer, 8);
            target->count = field(buffer, 12);
            target->status = (NTSTATUS)field(buffer, 16);
            target->pendingFirst = field(buffer, 20);
            if (rule != NULL) InsertTailList(&slot->rules, &rule->link);
            rule = NULL;
        } else if (code == ZORV_DOUBLE_RELEASE_WRITE && inSize >= 16 && outSize >= 4) {
            PIRP write = takeIrp(slot, QUEUE_WRITES, NULL);
            if (write != NULL) {
                Rule outcome;
                outcome.action = field(buffer, 4);
                outcome.count = field(buffer, 8);
                outcome.status = (NTSTATUS)field(buffer, 12);
                outcome.pendingFirst = 0;
                completeWrite(write, &outcome, &done);
            }
            putField(buffer, 0, write != NULL);
            returned = 4;
        } else if ((code == ZORV_DOUBLE_ADDRESS_ANSWER || code == ZORV_DOUBLE_QUEUE_ADDRESS_ANSWER) &&
                   inSize >= 12 + ADDRESS_BYTES) {
            Answer* target = answer != NULL ? answer : &slot->standingAnswer;
            target->mode = field(buffer, 4);
            target->status = (NTSTATUS)field(buffer, 8);
            RtlCopyMemory(target->address, buffer + 12, ADDRESS_BYTES);
            if (answer != NULL) InsertTailList(&slot->answers, &answer->link);
            answer = NULL;
        } else if (code == ZORV_DOUBLE_DROP) {
            dropSlot(slot, &done);
        } else if (code == ZORV_DOUBLE_STATE && outSize >= 4 * ZORV_DOUBLE_STATE_FIELDS) {
            putField(buffer, 4 * ZORV_DOUBLE_OPEN_CONNECTIONS, slot->connections);
            putField(buffer, 4 * ZORV_DOUBLE_READS_RECEIVED, slot->readsReceived);
            putField(buffer, 4 * ZORV_DOUBLE_READS_WAITING, slot->readsWaiting);
            putField(buffer, 4 * ZORV_DOUBLE_READS_CANCELLED, slot->readsCancelled);
            putField(buffer, 4 * ZORV_DOUBLE_REQUEST_COUNT, slot->recordCount);
            putField(buffer, 4 * ZORV_DOUBLE_WRITES_PENDING, slot->writesPending);
            putField(buffer, 4 * ZORV_DOUBLE_WRITES_CANCELLED, slot->writesCancelled);
            putField(buffer, 4 * ZORV_DOUBLE_QUERIES_PENDING, slot->queriesPending);
            returned = 4 * ZORV_DOUBLE_STATE_FIELDS;
        } else if (code == ZORV_DOUBLE_REQUEST && inSize >= 8 && outSize >= ZORV_DOUBLE_REQUEST_HEADER &&
                   field(buffer, 4) < slot->recordCount) {
            const Record* entry = slot->records[field(buffer, 4)];
            ULONG room = outSize - ZORV_DOUBLE_REQUEST_HEADER;
            ULONG copied = entry->size < room ? entry->size : room;
            putField(buffer, 0, entry->kind);
            putField(buffer, 4, entry->ioctlCode);
            putField(buffer, 8, entry->outputSize);
            putField(buffer, 12, entry->cancelled);
            putField(buffer, 16, entry->size);
            if (copied != 0) RtlCopyMemory(buffer + ZORV_DOUBLE_REQUEST_HEADER, entry->bytes, copied);
            returned = ZORV_DOUBLE_REQUEST_HEADER + copied;
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
        KeReleaseSpinLock(&gLock, irql);
        if (batch != NULL) ExFreePoolWithTag(batch, POOL_TAG);
        if (rule != NULL) ExFreePoolWithTag(rule, POOL_TAG);
        if (answer != NULL) ExFreePoolWithTag(answer, POOL_TAG);
    }
    completeAll(&done);
    return finish(irp, status, returned);
}

static NTSTATUS dispatchControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        return finish(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: {
        /* The test process let go of its control handle: what it served goes too (on close as
         * well, as Wine 8.0 sends no cleanup; the second of the two finds nothing left). */
        ULONG i;
        for (i = 0; i < ZORV_DOUBLE_SLOTS; ++i) {
            KIRQL irql;
            BOOLEAN mine;
            KeAcquireSpinLock(&gLock, &irql);
            mine = gSlots[i].inUse && gSlots[i].owner == stack->FileObject;
            KeReleaseSpinLock(&gLock, irql);
            if (mine) unserve(&gSlots[i]);
        }
        return finish(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MJ_DEVICE_CONTROL:
        return dispatchControlRequest(irp);
    default:
        return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
    if (isControl(device)) return dispatchControl(irp);
    return dispatchServed(device, irp);
}

static UNICODE_STRING gControlLink;

static VOID unload(PDRIVER_OBJECT driver) {
    ULONG i;
    UNREFERENCED_PARAMETER(driver);
    for (i = 0; i < ZORV_DOUBLE_SLOTS; ++i)
        if (gSlots[i].inUse) unserve(&gSlots[i]);
    if (gControl == NULL) return;
    IoDeleteSymbolicLink(&gControlLink);
    IoDeleteDevice(gControl);
}

/* The "ServeDevice" value of the service key as a device name in ASCII; FALSE when there is
 * none or it is not a name the double serves. */
static BOOLEAN readServeName(PUNICODE_STRING registryPath, UCHAR* name, ULONG* size) {
    OBJECT_ATTRIBUTES attributes;
    UNICODE_STRING valueName;
    HANDLE key;
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 2 * (ZORV_DOUBLE_NAME_MAX + 1)];
    } value;
    ULONG length = 0, i, chars;
    NTSTATUS status;
    if (registryPath == NULL) return FALSE;
    InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return FALSE;
    RtlInitUnicodeString(&valueName, L"ServeDevice");
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &value, sizeof value, &length);
    ZwClose(key);
    if (!NT_SUCCESS(status) || value.info.Type != REG_SZ) return FALSE;
    chars = value.info.DataLength / 2;
    for (i = 0; i < chars && i < ZORV_DOUBLE_NAME_MAX; ++i) {
        WCHAR c = ((const WCHAR*)value.info.Data)[i];
        if (c == 0) break;
        if (c > 0x7F) return FALSE;
        name[i] = (UCHAR)c;
    }
    if (i < chars && ((const WCHAR*)value.info.Data)[i] != 0) return FALSE; /* too long */
    *size = i;
    return i != 0;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    UNICODE_STRING name;
    NTSTATUS status;
    ULONG i;
    UCHAR serveName[ZORV_DOUBLE_NAME_MAX];
    ULONG serveSize = 0, servedSlot;
    KeInitializeSpinLock(&gLock);
    gDriver = driver;
    for (i = 0; i < ZORV_DOUBLE_SLOTS; ++i) {
        Slot* slot = &gSlots[i];
        RtlZeroMemory(slot, sizeof *slot);
        InitializeListHead(&slot->batches);
        InitializeListHead(&slot->rules);
        InitializeListHead(&slot->answers);
        InitializeListHead(&slot->reads);
        InitializeListHead(&slot->writes);
        InitializeListHead(&slot->queries);
    }
    for (i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = dispatch;
    driver->DriverUnload = unload;
    if (readServeName(registryPath, serveName, &serveSize)) return serve(NULL, NULL, serveName, serveSize, &servedSlot);

    RtlInitUnicodeString(&name, L"\\Device\\" ZORV_DOUBLE_CONTROL_WNAME);
    RtlInitUnicodeString(&gControlLink, L"\\DosDevices\\" ZORV_DOUBLE_CONTROL_WNAME);
    status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &gControl);
    if (!NT_SUCCESS(status)) return status;
    gControl->Flags |= DO_BUFFERED_IO;
    gControl->Flags &= ~DO_DEVICE_INITIALIZING;
    status = IoCreateSymbolicLink(&gControlLink, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(gControl);
        gControl = NULL;
        return status;
    }
    return STATUS_SUCCESS;
}
