// zorvdump: a filter that passes everything through and shows it. Every filtered TCP connection
// and UDP datagram goes to a pcapng capture (-w) that Wireshark and tshark open, and --live
// prints a line as each connection opens and closes.
//
//   zorvdump [-w FILE] [--live] [--filter=MATCH]... [--record=TRACE] <driver>
//
//   -w FILE, --write=FILE  the capture: synthesized IP headers with the connections' real
//                          addresses and ports, clean TCP streams, the owning process as a
//                          comment on each connection's first packet
//   --live                 one line per connection as it opens and closes: addresses, pid and
//                          program, and at the close the bytes each way (out: toward the peer)
//                          and how long it lasted
//   --filter=MATCH          only connections with an end at MATCH: a port (80), an address
//                          (127.0.0.1, ::1) or both (127.0.0.1:80, [::1]:80); repeat for more
//   --record=TRACE         also record the session for replay (docs/trace-format.md)
//   --tls-ca=DIR           decrypt TLS with the local CA in DIR (docs/tls.md): the capture keeps
//                          the client's ciphertext and carries the TLS secrets, so Wireshark
//                          and tshark show the plaintext with no key file of their own
//   --upstream-ca=FILE     with --tls-ca: verify servers against FILE, not the system's CAs
// At least one of -w, --live and --record. Captures and traces are made with mode 0600 and
// never through a symbolic link (createOutputFile in the test kit).
//
// Runs until SIGINT or SIGTERM; then every connection is released from filtering, so transfers
// in flight go on unwatched, and the capture is closed. Exit status 3 when the driver went away
// (the capture holds what came until then), 1 when the driver cannot be opened or a file could
// not be written.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "dump_filter.h"
#include "program_info.h"
#include "recording.h"
#ifdef ZORV_EXAMPLE_TLS
#include <zorvtls.h>
#endif

namespace {

const int kDriverGone = SIGUSR1;  // raised by the reader thread's end, unless the program frees

// The dump filter, told when the reader thread ends on its own: the driver went away.
class WatchedDumpFilter : public DumpFilter {
public:
    using DumpFilter::DumpFilter;
    void onThreadEnd() override {
        DumpFilter::onThreadEnd();
        if (!freeing) kill(getpid(), kDriverGone);  // only the main thread takes it
    }
    std::atomic<bool> freeing{false};
};

std::string usageText(const char* program) {
#ifdef ZORV_EXAMPLE_TLS
    const char* tlsOptions = "[--tls-ca=DIR [--upstream-ca=FILE]] ";
    const char* tlsLines =
        "  --tls-ca=DIR           decrypt TLS with the local CA in DIR; the capture carries the secrets\n"
        "  --upstream-ca=FILE     with --tls-ca: verify servers against FILE, not the system's CAs\n";
#else
    const char* tlsOptions = "";
    const char* tlsLines = "";
#endif
    return std::string("usage: ") + program + " [-w FILE] [--live] [--filter=MATCH]... [--record=TRACE] " +
           tlsOptions + "<driver>\n" +
           "  -w FILE, --write=FILE  write a pcapng capture (mode 0600)\n"
           "  --live                 one line as each connection opens and as it closes\n"
           "  --filter=MATCH         only connections with an end at MATCH: a port (80), an address\n"
           "                         (127.0.0.1, ::1) or both (127.0.0.1:80, [::1]:80); repeatable\n"
           "  --record=TRACE         record the session for replay in a test\n" +
           tlsLines +
           "  --help | --version     this text, or the version\n"
           "At least one of -w, --live and --record. Runs until Ctrl-C or SIGTERM.\n";
}

int usage(const char* program) {
    std::fputs(usageText(program).c_str(), stderr);
    return 2;
}

// The value of `--name=value`, or null when `arg` is not that option.
const char* valueOf(const char* arg, const char* name) {
    size_t length = std::strlen(name);
    return std::strncmp(arg, name, length) == 0 && arg[length] == '=' ? arg + length + 1 : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (zorv_program_info(argc, argv, "zorvdump", usageText(argv[0]).c_str())) return 0;
    std::string capturePath, tracePath, driver, tlsCa, upstreamCa;
    bool live = false;
    std::vector<EndpointMatch> matches;
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        if (std::strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
            capturePath = argv[++i];
        } else if ((value = valueOf(argv[i], "--write"))) {
            capturePath = value;
        } else if (std::strcmp(argv[i], "--live") == 0) {
            live = true;
        } else if ((value = valueOf(argv[i], "--filter"))) {
            EndpointMatch match;
            if (!match.parse(value)) {
                std::fprintf(stderr, "%s: not a port or address: %s\n", argv[0], value);
                return 2;
            }
            matches.push_back(match);
        } else if ((value = valueOf(argv[i], "--record"))) {
            tracePath = value;
#ifdef ZORV_EXAMPLE_TLS
        } else if ((value = valueOf(argv[i], "--tls-ca")) && *value) {
            tlsCa = value;
        } else if ((value = valueOf(argv[i], "--upstream-ca")) && *value) {
            upstreamCa = value;
#endif
        } else if (argv[i][0] == '-' || !driver.empty()) {
            return usage(argv[0]);
        } else {
            driver = argv[i];
        }
    }
    if (driver.empty() || (capturePath.empty() && !live && tracePath.empty()) || (!upstreamCa.empty() && tlsCa.empty()))
        return usage(argv[0]);

    zorvcapture::PcapngWriter pcapng;
    std::string why;
    if (!capturePath.empty() && !pcapng.open(capturePath, "zorvdump", &why)) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], capturePath.c_str(), why.c_str());
        return 1;
    }
    zorvcapture::Capture capture(pcapng);
    WatchedDumpFilter filter(capturePath.empty() ? nullptr : &capture, live ? stdout : nullptr, matches);

    // The signals stay blocked in every thread (the library's start with this mask) and are
    // taken by the main thread alone, with sigwaitinfo, so none is missed.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, kDriverGone);
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    // The library's reasons for a failure (with ZORV_LOG set it writes them itself).
    if (std::getenv("ZORV_LOG") == nullptr)
        zorvapi::zorv_setLogHandler(
            [](void* program, int, const char* message) {
                std::fprintf(stderr, "%s: %s\n", static_cast<const char*>(program), message);
            },
            argv[0], zorvapi::ZORV_LOG_ERROR);
    SessionRecording recording;
    std::string device = recording.start(driver, tracePath);
    if (device.empty()) {
        std::fprintf(stderr, "%s: cannot record: %s\n", argv[0], recording.failure().c_str());
        return 1;
    }
    zorvapi::ZORV_EventHandler* handler = &filter;
#ifdef ZORV_EXAMPLE_TLS
    std::unique_ptr<zorvtls::ZorvTls> tls;
    if (!tlsCa.empty()) {
        zorvtls::Options options;
        options.caFolder = tlsCa;
        options.upstreamCaFile = upstreamCa;
        // The component calls these one at a time with the filter's own callbacks (for a
        // decrypted connection on its crypto thread), so the capture needs no lock of its own.
        if (!capturePath.empty()) {
            options.keyLog = [&filter](const std::string& line) { filter.tlsSecret(line); };
            options.clientWire = [&filter](unsigned long long id, bool outbound, const char* data, size_t size) {
                filter.tlsWire(id, outbound, data, size);
            };
        }
        options.notify = [program = argv[0]](const zorvtls::Event& e) {
            using zorvtls::Notice;
            if (e.notice == Notice::ClientRejected || e.notice == Notice::UpstreamRefused || e.notice == Notice::Failed)
                std::fprintf(stderr, "%s: tls %s: %s\n", program, e.serverName.c_str(), e.detail.c_str());
        };
        std::string error;
        tls = zorvtls::ZorvTls::create(&filter, options, &error);
        if (!tls) {
            std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
            return 1;
        }
        zorvtls::ZorvTls* component = tls.get();
        filter.postThrough([component](unsigned long long id, const char* buf, int len, bool send) {
            return send ? component->tcpPostSend(id, buf, len) : component->tcpPostReceive(id, buf, len);
        });
        handler = component;
        std::fprintf(stderr, "zorvdump: decrypting TLS; clients are to trust %s\n", tls->caCertificatePath().c_str());
    }
#endif
    if (zorvapi::zorv_init(device.c_str(), handler) != ZORV_STATUS_OK) {
        std::fprintf(stderr, "%s: cannot open the driver %s\n", argv[0], driver.c_str());
        return 1;
    }
    std::fprintf(stderr, "zorvdump: filtering through %s; stop with Ctrl-C\n", driver.c_str());
    int signal;
    while ((signal = sigwaitinfo(&waited, nullptr)) < 0) {  // EINTR
    }
    if (signal == kDriverGone)
        std::fprintf(stderr, "zorvdump: the driver %s went away\n", driver.c_str());
#ifdef ZORV_EXAMPLE_TLS
    else if (tls)
        tls->disableFiltering();  // decrypted connections go on being relayed, the rest unwatched
#endif
    else
        zorvapi::zorv_disableFiltering();  // connections in flight go on without the filter
    filter.freeing = true;
    zorvapi::zorv_free();
    filter.closeRemaining();  // the reader has ended: its state is this thread's now
    recording.stop();
    bool written = pcapng.close();
    std::fprintf(stderr, "zorvdump: %llu tcp connections, %llu udp sockets, %llu bytes in, %llu bytes out\n",
                 filter.tcpConnections.load(), filter.udpSockets.load(), filter.bytesIn.load(), filter.bytesOut.load());
    if (!written) std::fprintf(stderr, "%s: the capture %s is incomplete\n", argv[0], capturePath.c_str());
    if (!recording.ok()) std::fprintf(stderr, "%s: the trace %s is incomplete\n", argv[0], tracePath.c_str());
    if (!written || !recording.ok()) return 1;
    return signal == kDriverGone ? 3 : 0;
}
