/* The control device (\\.\ZorvDoubleControl): the test process serves names, sets answers,
 * queues batches and reads back the requests; every field is a little-endian 32-bit value. */
#include "double.h"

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
        OwnerAnswer* owned = NULL;
        if (code == ZORV_DOUBLE_QUEUE_BATCH && inSize >= 12) {
            batch = ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(Batch, bytes) + (inSize - 12) + 1, POOL_TAG);
            if (batch == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            batch->reported = field(buffer, 4) != 0;
            batch->reportedCount = field(buffer, 8);
            batch->afterCode = 0;
            batch->armed = 0;
            batch->size = inSize - 12;
            RtlCopyMemory(batch->bytes, buffer + 12, batch->size);
        }
        if (code == ZORV_DOUBLE_QUEUE_BATCH_AFTER_WRITE && inSize >= 8) {
            batch = ExAllocatePoolWithTag(NonPagedPool, FIELD_OFFSET(Batch, bytes) + (inSize - 8) + 1, POOL_TAG);
            if (batch == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            batch->reported = 0;
            batch->reportedCount = 0;
            batch->afterCode = field(buffer, 4);
            batch->armed = 0;
            batch->size = inSize - 8;
            RtlCopyMemory(batch->bytes, buffer + 8, batch->size);
        }
        if (code == ZORV_DOUBLE_WRITE_RULE && inSize >= 24 && field(buffer, 4) != 0) {
            rule = ExAllocatePoolWithTag(NonPagedPool, sizeof *rule, POOL_TAG);
            if (rule == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        if (code == ZORV_DOUBLE_QUEUE_ADDRESS_ANSWER && inSize >= 12 + ADDRESS_BYTES) {
            answer = ExAllocatePoolWithTag(NonPagedPool, sizeof *answer, POOL_TAG);
            if (answer == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        if (code == ZORV_DOUBLE_OWNER_ANSWER && inSize >= 16 + OWNER_RECORD_BYTES && field(buffer, 4) != 0) {
            owned = ExAllocatePoolWithTag(NonPagedPool, sizeof *owned, POOL_TAG);
            if (owned == NULL) return finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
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
        } else if (code == ZORV_DOUBLE_QUEUE_BATCH_AFTER_WRITE && batch != NULL) {
            InsertTailList(&slot->lastMoment, &batch->link);
            batch = NULL;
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
        } else if (code == ZORV_DOUBLE_OWNER_ANSWER && inSize >= 16 + OWNER_RECORD_BYTES) {
            OwnerAnswer* target = owned != NULL ? owned : &slot->standingOwner;
            target->mode = field(buffer, 8);
            target->status = (NTSTATUS)field(buffer, 12);
            RtlCopyMemory(target->record, buffer + 16, OWNER_RECORD_BYTES);
            if (owned != NULL) InsertTailList(&slot->owners, &owned->link);
            owned = NULL;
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
        if (owned != NULL) ExFreePoolWithTag(owned, POOL_TAG);
    }
    completeAll(&done);
    return finish(irp, status, returned);
}

NTSTATUS dispatchControl(PIRP irp) {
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
