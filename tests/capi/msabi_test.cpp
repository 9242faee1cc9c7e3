// A C++ program built with the Microsoft ABI (clang --target=x86_64-pc-windows-msvc, linked
// with lld-link against zorvapi.lib), freestanding: no C or C++ runtime, no system headers. It
// implements ZORV_EventHandler, and every one of the sixteen operations checks that it was
// called for its own event with that event's arguments; it answers and posts data back through
// the C++ functions under their Microsoft names, and frees the library. Run under Wine against
// the kernel-mode driver double; the exit code is the count of failed checks.
#include "zorvapi.h"

#include "double_link.h"

using size_t = decltype(sizeof 0);

extern "C" {
// Win32, as documented (kernel32.dll).
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned code);

// What the compiler may call without a runtime: the slot filler of an abstract class's own
// table, and the byte loops it may turn into calls.
int _purecall() { ExitProcess(100); }
void* memset(void* to, int value, size_t size) {
    unsigned char* bytes = static_cast<unsigned char*>(to);
    while (size--) *bytes++ = static_cast<unsigned char>(value);
    return to;
}
void* memcpy(void* to, const void* from, size_t size) {
    unsigned char* out = static_cast<unsigned char*>(to);
    const unsigned char* in = static_cast<const unsigned char*>(from);
    while (size--) *out++ = *in++;
    return to;
}
}
// The deleting destructor of a class with a virtual destructor refers to them; nothing is deleted.
void operator delete(void*) {}
void operator delete(void*, size_t) {}

namespace {

using namespace zorvapi;

void print(const char* text) {
    unsigned long length = 0, written = 0;
    while (text[length]) length++;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, length, &written, nullptr);
}

int failures = 0;
void check(bool condition, const char* what) {
    if (condition) return;
    failures++;
    print("check failed: ");
    print(what);
    print("\n");
}

bool same(const void* a, const void* b, unsigned size) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (unsigned i = 0; i < size; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

const unsigned long long TCP_ID = 5, UDP_ID = 6;
const unsigned short REDIRECT_PORT = 8080;

// Each operation sets its slot's bit when it was called with its own event's arguments.
class Handler : public ZORV_EventHandler {
public:
    volatile unsigned slots = 0;

    void onThreadStart() override { slots |= 1u << 0; }
    void onThreadEnd() override { slots |= 1u << 1; }
    void onTcpConnectRequest(unsigned long long id, _ZORV_TCP_CONNECT_REQUEST* request) override {
        if (id != TCP_ID || request->filteringFlags != ZORV_FILTER) return;
        request->remoteAddress[2] = REDIRECT_PORT >> 8;  // redirect: the port, in network order
        request->remoteAddress[3] = REDIRECT_PORT & 0xFF;
        slots |= 1u << 2;
    }
    void onTcpConnected(unsigned long long id, _ZORV_TCP_CONNECTION* connection) override {
        if (id == TCP_ID && connection->processId == 1234) slots |= 1u << 3;
    }
    void onTcpClosed(unsigned long long id, _ZORV_TCP_CONNECTION* connection) override {
        if (id == TCP_ID && connection->processId == 1234) slots |= 1u << 4;
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        if (id == TCP_ID && len == 5 && same(buf, "world", 5)) slots |= 1u << 5;
        zorv_tcpPostReceive(id, buf, len);
    }
    void onTcpSend(unsigned long long id, const char* buf, int len) override {
        if (id != TCP_ID || len != 5 || !same(buf, "hello", 5)) return;
        char upper[5];
        for (int i = 0; i < 5; ++i) upper[i] = static_cast<char>(buf[i] - 'a' + 'A');
        if (zorv_tcpPostSend(id, upper, 5) == ZORV_STATUS_OK) slots |= 1u << 6;
    }
    void onTcpCanReceive(unsigned long long id) override {
        if (id == TCP_ID) slots |= 1u << 7;
    }
    void onTcpCanSend(unsigned long long id) override {
        if (id == TCP_ID) slots |= 1u << 8;
    }
    void onUdpCreated(unsigned long long id, _ZORV_UDP_ENDPOINT* endpoint) override {
        if (id == UDP_ID && endpoint->processId == 4321) slots |= 1u << 9;
    }
    void onUdpConnectRequest(unsigned long long id, _ZORV_UDP_CONNECT_REQUEST* request) override {
        if (id != UDP_ID) return;
        request->filteringFlags |= ZORV_BLOCK;
        slots |= 1u << 10;
    }
    void onUdpClosed(unsigned long long id, _ZORV_UDP_ENDPOINT* endpoint) override {
        if (id == UDP_ID && endpoint->processId == 4321) slots |= 1u << 11;
    }
    void onUdpReceive(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                      _ZORV_UDP_OPTIONS* options) override {
        if (id == UDP_ID && remoteAddress[3] == 53 && len == 2 && same(buf, "in", 2) && options->optionsLength == 0)
            slots |= 1u << 12;
        zorv_udpPostReceive(id, remoteAddress, buf, len, options);
    }
    void onUdpSend(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                   _ZORV_UDP_OPTIONS* options) override {
        if (id == UDP_ID && remoteAddress[3] == 53 && len == 3 && same(buf, "out", 3) && options->optionsLength == 0)
            slots |= 1u << 13;
        zorv_udpPostSend(id, remoteAddress, buf, len, options);
    }
    void onUdpCanReceive(unsigned long long id) override {
        if (id == UDP_ID) slots |= 1u << 14;
    }
    void onUdpCanSend(unsigned long long id) override {
        if (id == UDP_ID) slots |= 1u << 15;
    }
};

enum : unsigned {
    TCP_CONNECTED = 0, TCP_CLOSED = 1, TCP_RECEIVE = 2, TCP_SEND = 3, TCP_CAN_RECEIVE = 4, TCP_CAN_SEND = 5,
    UDP_CREATED = 8, UDP_CLOSED = 9, UDP_RECEIVE = 10, UDP_SEND = 11, UDP_CAN_RECEIVE = 12, UDP_CAN_SEND = 13,
    TCP_CONNECT_REQUEST = 19, UDP_CONNECT_REQUEST = 20,
};

// A UDP data event's payload: an options header of 8 zero bytes, the address slot, the data.
unsigned datagram(unsigned char* out, const char* data, unsigned length) {
    memset(out, 0, 8 + ZORV_ADDRESS_SLOT);
    out[8] = 2;  // IPv4, port 53
    out[11] = 53;
    memcpy(out + 8 + ZORV_ADDRESS_SLOT, data, length);
    return 8 + ZORV_ADDRESS_SLOT + length;
}

unsigned char batch[4096], answer[8192], payload[128];

int run() {
    Handler handler;  // on the stack: a static one would need the runtime's atexit
    double_link link{};
    if (!double_link_serve(&link, "Ctrlmsabi")) {
        print("the driver double does not serve (is zorvdouble running?)\n");
        return 1;
    }
    check(zorv_getConnCount() == 4294967293u, "not open before zorv_init");
    check(zorv_setTCPTimeout(7200000) == 7200000, "the default idle timeout");
    check(zorv_registerDriver(nullptr) == ZORV_STATUS_FAILED, "zorv_registerDriver without a name");
    check(zorv_unRegisterDriver(nullptr) == ZORV_STATUS_FAILED, "zorv_unRegisterDriver without a name");
    check(zorv_init("msabi", &handler) == ZORV_STATUS_OK, "zorv_init");

    // The functions this run has no event for, each with arguments that give a known answer.
    const unsigned long long unknown = 999;
    const int option = 1;
    check(zorv_tcpClose(unknown) == ZORV_STATUS_NO_SUCH_ID, "zorv_tcpClose");
    check(zorv_tcpSetConnectionState(unknown, 1) == ZORV_STATUS_NO_SUCH_ID, "zorv_tcpSetConnectionState");
    check(zorv_tcpDisableFiltering(unknown) == ZORV_STATUS_NO_SUCH_ID, "zorv_tcpDisableFiltering");
    check(zorv_tcpSetSockOpt(unknown, 1, reinterpret_cast<const char*>(&option), 4) == ZORV_STATUS_NO_SUCH_ID,
          "zorv_tcpSetSockOpt");
    check(zorv_udpSetConnectionState(unknown, 1) == ZORV_STATUS_NO_SUCH_ID, "zorv_udpSetConnectionState");
    check(zorv_udpDisableFiltering(unknown) == ZORV_STATUS_NO_SUCH_ID, "zorv_udpDisableFiltering");
    check(zorv_addRule(nullptr, 0) == ZORV_STATUS_FAILED, "zorv_addRule without a rule");
    check(zorv_deleteRules() == ZORV_STATUS_OK, "zorv_deleteRules");
    check(zorv_disableFiltering() == ZORV_STATUS_OK, "zorv_disableFiltering");

    _ZORV_TCP_CONNECT_REQUEST request{};
    request.filteringFlags = ZORV_FILTER;
    request.ipFamily = 2;
    request.remoteAddress[0] = 2;
    request.remoteAddress[3] = 80;
    _ZORV_TCP_CONNECTION connection{};
    connection.filteringFlags = ZORV_FILTER;
    connection.processId = 1234;
    _ZORV_UDP_ENDPOINT endpoint{};
    endpoint.processId = 4321;
    unsigned size = 0, length;
    size += double_link_message(batch + size, TCP_CONNECT_REQUEST, TCP_ID, &request, sizeof request);
    size += double_link_message(batch + size, TCP_CONNECTED, TCP_ID, &connection, sizeof connection);
    size += double_link_message(batch + size, TCP_SEND, TCP_ID, "hello", 5);
    size += double_link_message(batch + size, TCP_RECEIVE, TCP_ID, "world", 5);
    size += double_link_message(batch + size, TCP_CAN_RECEIVE, TCP_ID, nullptr, 0);
    size += double_link_message(batch + size, TCP_CAN_SEND, TCP_ID, nullptr, 0);
    size += double_link_message(batch + size, UDP_CREATED, UDP_ID, &endpoint, sizeof endpoint);
    size += double_link_message(batch + size, UDP_CONNECT_REQUEST, UDP_ID, &request, sizeof request);
    length = datagram(payload, "out", 3);
    size += double_link_message(batch + size, UDP_SEND, UDP_ID, payload, length);
    length = datagram(payload, "in", 2);
    size += double_link_message(batch + size, UDP_RECEIVE, UDP_ID, payload, length);
    size += double_link_message(batch + size, UDP_CAN_RECEIVE, UDP_ID, nullptr, 0);
    size += double_link_message(batch + size, UDP_CAN_SEND, UDP_ID, nullptr, 0);
    size += double_link_message(batch + size, UDP_CLOSED, UDP_ID, &endpoint, sizeof endpoint);
    size += double_link_message(batch + size, TCP_CLOSED, TCP_ID, &connection, sizeof connection);
    check(double_link_queue(&link, batch, size) != 0, "the double takes the batch");

    const unsigned limit = 10000;
    long got = double_link_await_write(&link, TCP_CONNECT_REQUEST, TCP_ID, answer, sizeof answer, limit);
    check(got == 67 && answer[39 + 2] == (REDIRECT_PORT >> 8) && answer[39 + 3] == (REDIRECT_PORT & 0xFF),
          "the TCP connect answer carries the redirect");
    got = double_link_await_write(&link, UDP_CONNECT_REQUEST, UDP_ID, answer, sizeof answer, limit);
    check(got == 67 && (answer[0] & ZORV_BLOCK) != 0, "the UDP connect answer blocks");
    got = double_link_await_write(&link, TCP_SEND, TCP_ID, answer, sizeof answer, limit);
    check(got == 5 && same(answer, "HELLO", 5), "the changed data is posted toward the peer");
    got = double_link_await_write(&link, TCP_RECEIVE, TCP_ID, answer, sizeof answer, limit);
    check(got == 5 && same(answer, "world", 5), "the data is posted toward the application");
    got = double_link_await_write(&link, UDP_SEND, UDP_ID, answer, sizeof answer, limit);
    check(got == 8 + ZORV_ADDRESS_SLOT + 3 && same(answer + 8 + ZORV_ADDRESS_SLOT, "out", 3), "the datagram out");
    got = double_link_await_write(&link, UDP_RECEIVE, UDP_ID, answer, sizeof answer, limit);
    check(got == 8 + ZORV_ADDRESS_SLOT + 2 && same(answer + 8 + ZORV_ADDRESS_SLOT, "in", 2), "the datagram in");
    // The closed events are the batch's last: once both were seen, every callback has run.
    for (unsigned waited = 0; (handler.slots & 0x0810u) != 0x0810u && waited < limit; ++waited) double_link_sleep(1);

    zorv_free();
    check(zorv_getConnCount() == 4294967293u, "not open after zorv_free");
    check(handler.slots == 0xFFFFu, "each of the sixteen operations was called for its own event");
    double_link_close(&link);
    print(failures ? "some checks failed\n" : "all checks passed\n");
    return failures;
}

}  // namespace

extern "C" void start() { ExitProcess(static_cast<unsigned>(run())); }
