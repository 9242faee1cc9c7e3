#include "double_link.h"

#include "double_control.h"

/* Win32, as documented (kernel32.dll). */
#define ZT_API __declspec(dllimport)
typedef unsigned long zt_dword;
ZT_API void* __stdcall CreateFileA(const char* name, zt_dword access, zt_dword share, void* security,
                                   zt_dword disposition, zt_dword flags, void* templateFile);
ZT_API int __stdcall DeviceIoControl(void* device, zt_dword code, void* in, zt_dword inSize, void* out,
                                     zt_dword outSize, zt_dword* returned, void* overlapped);
ZT_API int __stdcall CloseHandle(void* handle);
ZT_API void __stdcall Sleep(zt_dword ms);
ZT_API zt_dword __stdcall GetTickCount(void);
#define ZT_GENERIC_READ 0x80000000ul
#define ZT_GENERIC_WRITE 0x40000000ul
#define ZT_OPEN_EXISTING 3ul
#define ZT_INVALID_HANDLE ((void*)(long long)-1)

static void put32(unsigned char* at, unsigned value) {
    at[0] = (unsigned char)value;
    at[1] = (unsigned char)(value >> 8);
    at[2] = (unsigned char)(value >> 16);
    at[3] = (unsigned char)(value >> 24);
}
static unsigned get32(const unsigned char* at) {
    return (unsigned)at[0] | ((unsigned)at[1] << 8) | ((unsigned)at[2] << 16) | ((unsigned)at[3] << 24);
}

/* One control request; the count of bytes returned, or -1. */
static long control(double_link* link, unsigned code, void* in, unsigned inSize, void* out, unsigned outSize) {
    zt_dword returned = 0;
    if (!DeviceIoControl(link->control, code, in, inSize, out, outSize, &returned, 0)) return -1;
    return (long)returned;
}

int double_link_serve(double_link* link, const char* deviceName) {
    unsigned char answer[4];
    unsigned length = 0;
    link->serving = 0;
    link->control = CreateFileA("\\\\.\\" ZORV_DOUBLE_CONTROL_NAME, ZT_GENERIC_READ | ZT_GENERIC_WRITE, 0, 0,
                                ZT_OPEN_EXISTING, 0, 0);
    if (link->control == ZT_INVALID_HANDLE) return 0;
    while (deviceName[length]) length++;
    if (control(link, ZORV_DOUBLE_SERVE, (void*)deviceName, length, answer, 4) != 4) return 0;
    link->slot = get32(answer);
    link->serving = 1;
    return 1;
}

void double_link_close(double_link* link) {
    unsigned char in[4];
    if (link->serving) {
        put32(in, link->slot);
        control(link, ZORV_DOUBLE_UNSERVE, in, 4, 0, 0);
        link->serving = 0;
    }
    if (link->control != ZT_INVALID_HANDLE && link->control) CloseHandle(link->control);
    link->control = 0;
}

int double_link_queue(double_link* link, const unsigned char* batch, unsigned length) {
    static unsigned char in[12 + 65536];
    unsigned i;
    if (length > 65536) return 0;
    put32(in, link->slot);
    put32(in + 4, 0); /* the read reports the batch's own size */
    put32(in + 8, 0);
    for (i = 0; i < length; ++i) in[12 + i] = batch[i];
    return control(link, ZORV_DOUBLE_QUEUE_BATCH, in, 12 + length, 0, 0) >= 0;
}

static unsigned request_count(double_link* link) {
    unsigned char in[4], state[4 * ZORV_DOUBLE_STATE_FIELDS];
    put32(in, link->slot);
    if (control(link, ZORV_DOUBLE_STATE, in, 4, state, sizeof state) != (long)sizeof state) return 0;
    return get32(state + 4 * ZORV_DOUBLE_REQUEST_COUNT);
}

long double_link_await_write(double_link* link, unsigned code, unsigned long long id, unsigned char* payload,
                             unsigned room, unsigned limitMs) {
    static unsigned char out[ZORV_DOUBLE_REQUEST_HEADER + 16 + 8192];
    zt_dword start = GetTickCount();
    for (;;) {
        unsigned count = request_count(link), index;
        for (index = 0; index < count; ++index) {
            unsigned char in[8];
            unsigned length, i, size;
            unsigned long long writtenId;
            long got;
            put32(in, link->slot);
            put32(in + 4, index);
            got = control(link, ZORV_DOUBLE_REQUEST, in, 8, out, sizeof out);
            if (got < ZORV_DOUBLE_REQUEST_HEADER + 16 || get32(out) != ZORV_DOUBLE_KIND_WRITE) continue;
            length = get32(out + 16);
            if (length < 16 || (unsigned long)got < ZORV_DOUBLE_REQUEST_HEADER + (unsigned long)length) continue;
            writtenId = (unsigned long long)get32(out + ZORV_DOUBLE_REQUEST_HEADER + 4) |
                        ((unsigned long long)get32(out + ZORV_DOUBLE_REQUEST_HEADER + 8) << 32);
            if (get32(out + ZORV_DOUBLE_REQUEST_HEADER) != code || writtenId != id) continue;
            size = length - 16;
            for (i = 0; i < size && i < room; ++i) payload[i] = out[ZORV_DOUBLE_REQUEST_HEADER + 16 + i];
            return (long)size;
        }
        if (GetTickCount() - start > limitMs) return -1;
        Sleep(1);
    }
}

unsigned double_link_message(unsigned char* out, unsigned code, unsigned long long id, const void* payload,
                             unsigned length) {
    const unsigned char* bytes = (const unsigned char*)payload;
    unsigned i;
    put32(out, code);
    put32(out + 4, (unsigned)id);
    put32(out + 8, (unsigned)(id >> 32));
    put32(out + 12, length);
    for (i = 0; i < length; ++i) out[16 + i] = bytes[i];
    return 16 + length;
}

void double_link_sleep(unsigned ms) { Sleep(ms); }
