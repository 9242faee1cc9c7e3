// The interception component's stream state: a script of connection events (both directions'
// bytes, ends, closes) and of the application's posts, releases and suspensions on a few
// connections, with the library not open so that every post is refused as it would be on a
// closed device. Checks that no sequence crashes, leaks or hangs it.
#include <fuzzer/FuzzedDataProvider.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <zorvtls.h>

namespace {

// Drives one long-lived interception component with scripted events and echoes its data callbacks
// straight back into it. LLVMFuzzerInitialize builds the component once, on a temporary folder,
// and gives the handler a pointer to it; each input then runs between onThreadStart and
// onThreadEnd on that same component. Data the component hands to the handler re-enters it as a
// post in the same direction, from inside the callback, while the script also posts from outside.
// The other callbacks do nothing.
class Application : public zorvapi::ZORV_EventHandler {
public:
    // Null until create has returned, because create itself needs the handler's address. The two
    // data callbacks use it unchecked, so it must be set before the first event.
    zorvtls::ZorvTls* tls = nullptr;
    void onThreadStart() override {}
    void onThreadEnd() override {}
    void onTcpConnectRequest(unsigned long long, zorvapi::_ZORV_TCP_CONNECT_REQUEST*) override {}
    void onTcpConnected(unsigned long long, zorvapi::_ZORV_TCP_CONNECTION*) override {}
    void onTcpClosed(unsigned long long, zorvapi::_ZORV_TCP_CONNECTION*) override {}
    void onTcpReceive(unsigned long long id, const char* buf, int len) override { tls->tcpPostReceive(id, buf, len); }
    void onTcpSend(unsigned long long id, const char* buf, int len) override { tls->tcpPostSend(id, buf, len); }
    void onTcpCanReceive(unsigned long long) override {}
    void onTcpCanSend(unsigned long long) override {}
    void onUdpCreated(unsigned long long, zorvapi::_ZORV_UDP_ENDPOINT*) override {}
    void onUdpConnectRequest(unsigned long long, zorvapi::_ZORV_UDP_CONNECT_REQUEST*) override {}
    void onUdpClosed(unsigned long long, zorvapi::_ZORV_UDP_ENDPOINT*) override {}
    void onUdpReceive(unsigned long long, const unsigned char*, const char*, int, zorvapi::_ZORV_UDP_OPTIONS*) override {}
    void onUdpSend(unsigned long long, const unsigned char*, const char*, int, zorvapi::_ZORV_UDP_OPTIONS*) override {}
    void onUdpCanReceive(unsigned long long) override {}
    void onUdpCanSend(unsigned long long) override {}
};

Application application;
std::unique_ptr<zorvtls::ZorvTls> component;
std::string folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A writable array, since mkdtemp puts the chosen name in place of the X's.
    char name[] = "/tmp/zorvtls-fuzz-XXXXXX";
    if (!mkdtemp(name)) abort();
    folder = name;
    zorvtls::Options options;
    options.caFolder = folder + "/ca";
    options.passUnverified = true;
    options.keyLog = [](const std::string&) {};
    std::string error;
    component = zorvtls::ZorvTls::create(&application, options, &error);
    if (!component) abort();
    application.tls = component.get();
    // Registered after the globals were constructed, so it runs before their destructors, while
    // component and folder are still valid. The component goes first, so that it is gone before
    // its folder is.
    atexit([] {
        component.reset();
        std::filesystem::remove_all(folder);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    zorvtls::ZorvTls& tls = *component;
    tls.onThreadStart();  // a fresh session: no connection of the previous input is known
    // Picking the id takes a byte as long as one is left, so the loop ends even where a case reads
    // nothing. Exhausted input yields the lowest value: a last lone byte picks the id, then case 0
    // runs with no filter flag, process 0 and family 23.
    while (in.remaining_bytes() > 0) {
        // Just three ids, so that steps often meet on one connection. Nothing makes a connect come
        // first: data or a close may name an id that was not connected, and a connect may repeat.
        unsigned long long id = in.ConsumeIntegralInRange<unsigned>(1, 3);
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: {
            zorvapi::_ZORV_TCP_CONNECTION c{};
            c.filteringFlags = in.ConsumeBool() ? zorvapi::ZORV_FILTER : 0;
            c.processId = in.ConsumeIntegral<uint8_t>();
            c.ipFamily = in.ConsumeBool() ? 2 : 23;
            c.remoteAddress[0] = static_cast<unsigned char>(c.ipFamily);
            // May be shorter than 27 bytes when the input runs out, so its own size bounds the
            // copy; with 5 bytes left, bytes 1 to 5 are filled and the rest stay zero.
            std::string address = in.ConsumeBytesAsString(27);
            std::memcpy(c.remoteAddress + 1, address.data(), address.size());
            tls.onTcpConnected(id, &c);
            break;
        }
        case 1:
        case 2: {
            std::string bytes = in.ConsumeRandomLengthString(4096);
            tls.onTcpSend(id, bytes.data(), int(bytes.size()));
            break;
        }
        case 3:
        case 4: {
            std::string bytes = in.ConsumeRandomLengthString(4096);
            tls.onTcpReceive(id, bytes.data(), int(bytes.size()));
            break;
        }
        case 5:
            // Without a connection record, the id is all the component gets.
            tls.onTcpClosed(id, nullptr);
            break;
        case 6: {
            std::string bytes = in.ConsumeRandomLengthString(256);
            if (in.ConsumeBool()) tls.tcpPostSend(id, bytes.data(), int(bytes.size()));
            else tls.tcpPostReceive(id, bytes.data(), int(bytes.size()));
            break;
        }
        case 7:
            tls.tcpDisableFiltering(id);
            break;
        case 8:
            tls.tcpSetConnectionState(id, in.ConsumeBool());
            break;
        case 9:
            tls.onTcpCanSend(id);
            tls.onTcpCanReceive(id);
            break;
        }
    }
    tls.onThreadEnd();  // waits for the crypto threads: every input is run to its end
    return 0;
}
