/* A served device's connections: opens and closes, reads answered with the queued batches,
 * writes and address queries recorded and answered as the test process set. */
#include "double.h"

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

void serveReads(Slot* slot, PLIST_ENTRY done) {
    while (!IsListEmpty(&slot->batches)) {
        PIRP irp = takeIrp(slot, QUEUE_READS, NULL);
        if (irp == NULL) return;
        completeRead(irp, CONTAINING_RECORD(RemoveHeadList(&slot->batches), Batch, link), done);
    }
}

/* Under the lock: the armed batches of the lastMoment list complete the oldest waiting reads
 * (`read`, when given, first: a read whose cancel routine runs), or join the queued batches
 * when no read waits. TRUE when `read` was completed so. */
BOOLEAN handOverArmed(Slot* slot, PIRP read, PLIST_ENTRY done) {
    BOOLEAN readTaken = FALSE;
    while (!IsListEmpty(&slot->lastMoment)) {
        Batch* batch = CONTAINING_RECORD(slot->lastMoment.Flink, Batch, link);
        PIRP irp;
        if (!batch->armed) break;
        RemoveHeadList(&slot->lastMoment);
        irp = read != NULL && !readTaken ? read : takeIrp(slot, QUEUE_READS, NULL);
        if (irp == NULL) {
            InsertTailList(&slot->batches, &batch->link);
            continue;
        }
        if (irp == read) readTaken = TRUE;
        completeRead(irp, batch, done);
    }
    return readTaken;
}

/* A request arrives: the armed batches are handed over first, their reads completed before
 * the request is looked at. */
static void handOverBefore(Slot* slot) {
    LIST_ENTRY done;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&gLock, &irql);
    handOverArmed(slot, NULL, &done);
    KeReleaseSpinLock(&gLock, irql);
    completeAll(&done);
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

void completeWrite(PIRP irp, const Rule* outcome, PLIST_ENTRY done) {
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

/* Under the lock: a write of `written`'s message code is answered, which arms the first batch
 * of the lastMoment list that waits for that code. */
static void armAfter(Slot* slot, const Record* written) {
    PLIST_ENTRY entry;
    ULONG code;
    if (written->size < 4) return;
    code = written->bytes[0] | (ULONG)written->bytes[1] << 8 | (ULONG)written->bytes[2] << 16 |
           (ULONG)written->bytes[3] << 24;
    for (entry = slot->lastMoment.Flink; entry != &slot->lastMoment; entry = entry->Flink) {
        Batch* held = CONTAINING_RECORD(entry, Batch, link);
        if (!held->armed && held->afterCode == code) {
            held->armed = 1;
            return;
        }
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
    handOverBefore(slot);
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
    if (rule.action != ZORV_DOUBLE_PEND) armAfter(slot, slot->records[index]);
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

/* The owner query, entered with the lock held (taken at `irql`), which it releases: the input's
 * header with the record's length, then the record, as much as the output holds. */
static NTSTATUS answerOwner(Slot* slot, PIRP irp, ULONG index, KIRQL irql) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR* buffer = irp->AssociatedIrp.SystemBuffer;
    OwnerAnswer* answer = &slot->standingOwner;
    OwnerAnswer* once = NULL;
    LIST_ENTRY done;
    NTSTATUS status;
    ULONG filled = QUERY_ADDRESS_OFFSET + OWNER_RECORD_BYTES, i;
    InitializeListHead(&done);
    if (!IsListEmpty(&slot->owners)) answer = once = CONTAINING_RECORD(RemoveHeadList(&slot->owners), OwnerAnswer, link);
    switch (answer->mode) {
    case ZORV_DOUBLE_FILL:
        if (filled > outSize) filled = outSize;
        for (i = inSize; i < QUERY_ADDRESS_OFFSET && i < outSize; ++i) buffer[i] = 0;
        for (i = 12; i < QUERY_ADDRESS_OFFSET && i < filled; ++i)
            buffer[i] = (UCHAR)(OWNER_RECORD_BYTES >> (8 * (i - 12)));
        for (i = QUERY_ADDRESS_OFFSET; i < filled; ++i) buffer[i] = answer->record[i - QUERY_ADDRESS_OFFSET];
        KeReleaseSpinLock(&gLock, irql);
        if (once != NULL) ExFreePoolWithTag(once, POOL_TAG);
        return finish(irp, STATUS_SUCCESS, filled);
    case ZORV_DOUBLE_FAIL:
        status = answer->status;
        KeReleaseSpinLock(&gLock, irql);
        if (once != NULL) ExFreePoolWithTag(once, POOL_TAG);
        return finish(irp, status, 0);
    default:
        if (!holdIrp(slot, irp, QUEUE_QUERIES, index)) {
            slot->records[index]->cancelled = 1;
            completeLater(&done, irp, STATUS_CANCELLED, 0);
        }
        KeReleaseSpinLock(&gLock, irql);
        if (once != NULL) ExFreePoolWithTag(once, POOL_TAG);
        completeAll(&done);
        return STATUS_PENDING;
    }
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
    handOverBefore(slot);
    InitializeListHead(&done);
    KeAcquireSpinLock(&gLock, &irql);
    /* Only buffered codes have their input in the system buffer. */
    index = record(slot, ZORV_DOUBLE_KIND_IOCTL, code, outSize, (code & 3) == METHOD_BUFFERED ? buffer : NULL,
                   (code & 3) == METHOD_BUFFERED ? inSize : 0);
    if (index == MAXULONG) {
        KeReleaseSpinLock(&gLock, irql);
        return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    if (code == QUERY_OWNER) return answerOwner(slot, irp, index, irql);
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

/* ------------------------------------------------------------------ connections */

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

NTSTATUS dispatchServed(PDEVICE_OBJECT device, PIRP irp) {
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
