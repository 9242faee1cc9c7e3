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
 * This file holds the entry points; double.h the state the parts share.
 */
#include "double.h"

KSPIN_LOCK gLock;
Slot gSlots[ZORV_DOUBLE_SLOTS];
PDEVICE_OBJECT gControl;
PDRIVER_OBJECT gDriver;

static NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
    if (device == gControl) return dispatchControl(irp);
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
        InitializeListHead(&slot->lastMoment);
        InitializeListHead(&slot->rules);
        InitializeListHead(&slot->answers);
        InitializeListHead(&slot->owners);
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
