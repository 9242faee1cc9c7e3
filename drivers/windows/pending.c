/* Completing IRPs, and the IRPs that wait in a slot's lists for a batch, a release or a
 * cancel. */
#include "double.h"

NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* IRPs taken off the lists under the lock are completed afterwards, from this list. */
void completeLater(PLIST_ENTRY done, PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
}

void completeAll(PLIST_ENTRY done) {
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

static VOID cancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    Slot* slot = *(Slot**)device->DeviceExtension;
    ULONG_PTR queue = (ULONG_PTR)irp->Tail.Overlay.DriverContext[1];
    ULONG_PTR record = (ULONG_PTR)irp->Tail.Overlay.DriverContext[0];
    LIST_ENTRY done;
    KIRQL irql;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    InitializeListHead(&done);
    KeAcquireSpinLock(&gLock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    --*pendingCounter(slot, queue);
    /* A batch armed for the last moment completes the read the cancel is after: it was on its
     * way before the cancel came. */
    if (queue == QUEUE_READS && handOverArmed(slot, irp, &done)) {
        KeReleaseSpinLock(&gLock, irql);
        completeAll(&done);
        return;
    }
    if (queue == QUEUE_READS) ++slot->readsCancelled;
    if (queue == QUEUE_WRITES) ++slot->writesCancelled;
    if (queue != QUEUE_READS && record < slot->recordCount) slot->records[record]->cancelled = 1;
    KeReleaseSpinLock(&gLock, irql);
    completeAll(&done);
    finish(irp, STATUS_CANCELLED, 0);
}

/* Under the lock. False when the IRP was cancelled before it could wait: the caller
 * completes it as cancelled. */
BOOLEAN holdIrp(Slot* slot, PIRP irp, ULONG_PTR queue, ULONG_PTR record) {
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
PIRP takeIrp(Slot* slot, ULONG_PTR queue, PFILE_OBJECT file) {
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
void abortPending(Slot* slot, PFILE_OBJECT file, PLIST_ENTRY done) {
    ULONG_PTR queue;
    for (queue = QUEUE_READS; queue <= QUEUE_QUERIES; ++queue) {
        PIRP irp;
        while ((irp = takeIrp(slot, queue, file)) != NULL) completeLater(done, irp, STATUS_CANCELLED, 0);
    }
}
