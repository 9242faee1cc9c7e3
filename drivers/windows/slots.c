/* Serving a device name in a slot (its device object and its link in \\DosDevices), dropping
 * its connections, and ending it. */
#include "double.h"

static void freeSlotState(Slot* slot) {
    ULONG i;
    while (!IsListEmpty(&slot->batches))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&slot->batches), Batch, link), POOL_TAG);
    while (!IsListEmpty(&slot->lastMoment))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&slot->lastMoment), Batch, link), POOL_TAG);
    while (!IsListEmpty(&slot->rules))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&slot->rules), Rule, link), POOL_TAG);
    while (!IsListEmpty(&slot->answers))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&slot->answers), Answer, link), POOL_TAG);
    while (!IsListEmpty(&slot->owners))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&slot->owners), OwnerAnswer, link), POOL_TAG);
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
    /* At first an owner nothing is known of: no uid, the rest zero. */
    RtlZeroMemory(&slot->standingOwner, sizeof slot->standingOwner);
    slot->standingOwner.mode = ZORV_DOUBLE_FILL;
    slot->standingOwner.record[0] = slot->standingOwner.record[1] = 0xFF;
    slot->standingOwner.record[2] = slot->standingOwner.record[3] = 0xFF;
    slot->connections = slot->readsReceived = slot->readsCancelled = slot->writesCancelled = 0;
    slot->readsWaiting = slot->writesPending = slot->queriesPending = 0;
}

/* Under the lock: every connection of the slot is gone. Later requests on its files fail. */
void dropSlot(Slot* slot, PLIST_ENTRY done) {
    ++slot->generation;
    slot->connections = 0;
    abortPending(slot, NULL, done);
}

NTSTATUS serve(PIRP irp, PFILE_OBJECT owner, const UCHAR* name, ULONG size, ULONG* slotOut) {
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
void unserve(Slot* slot) {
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
