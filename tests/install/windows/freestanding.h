/* What a freestanding Microsoft-ABI program needs in place of a C runtime (there is none on
 * Linux): output through kernel32, the exit, and the byte loops the compiler may call. */
#ifndef ZORV_FREESTANDING_H
#define ZORV_FREESTANDING_H

#ifdef __cplusplus
extern "C" {
#endif

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

static inline void print(const char* text) {
    unsigned long length = 0, written = 0;
    while (text[length]) length++;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static inline void print_unsigned(unsigned long long value) {
    char digits[24];
    int at = 23;
    digits[at] = 0;
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    print(digits + at);
}

void* memset(void* to, int value, unsigned long long size) {
    unsigned char* bytes = (unsigned char*)to;
    while (size--) *bytes++ = (unsigned char)value;
    return to;
}
void* memcpy(void* to, const void* from, unsigned long long size) {
    unsigned char* out = (unsigned char*)to;
    const unsigned char* in = (const unsigned char*)from;
    while (size--) *out++ = *in++;
    return to;
}

#ifdef __cplusplus
}
#endif

#endif
