// Runs one of the example filters against a driver until SIGINT or SIGTERM, then prints what it
// counted.
//   zorv_passthrough [OPTIONS] <driver>
//   zorv_rewrite [OPTIONS] <driver> <word> <replacement>
// --record=TRACE  writes the session's batches and requests to TRACE (docs/trace-format.md)
// --reconnect     when the driver cannot be opened (missing, or in use by another program) or
//                 goes away, waits for it and attaches again
// --tls-ca=DIR    decrypts TLS with the local CA in DIR (made there on first use; clients are to
//                 trust DIR/ca.pem) and filters the plaintext (docs/tls.md)
// --upstream-ca=FILE  with --tls-ca: verifies servers against FILE instead of the system's CAs
//
// On SIGINT or SIGTERM every connection is released from filtering first, so transfers in
// flight go on unfiltered instead of being cut, then the library is freed. When the driver goes
// away (it stopped, or it dropped the library) the program says so and exits with status 3,
// unless --reconnect is given. Exit status 1: the driver cannot be opened, or the trace failed.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "program_info.h"
#include "recording.h"
#include "rewrite/rewrite_filter.h"
#ifdef ZORV_EXAMPLE_TLS
#include <zorvtls.h>
#endif

namespace {

#ifdef ZORV_EXAMPLE_REWRITE
using Filter = RewriteFilter;
const char* const kName = "zorv_rewrite";
const char* const kArguments = "<driver> <word> <replacement>";
const size_t kArgumentCount = 3;
#else
using Filter = PassThroughFilter;
const char* const kName = "zorv_passthrough";
const char* const kArguments = "<driver>";
const size_t kArgumentCount = 1;
#endif

std::string usageText(const char* program) {
#ifdef ZORV_EXAMPLE_TLS
    const char* tlsOptions = "[--tls-ca=DIR [--upstream-ca=FILE]] ";
    const char* tlsLines =
        "  --tls-ca=DIR        decrypt TLS with the local CA in DIR (made on first use; clients\n"
        "                      are to trust DIR/ca.pem) and filter the plaintext\n"
        "  --upstream-ca=FILE  with --tls-ca: verify servers against FILE, not the system's CAs\n";
#else
    const char* tlsOptions = "";
    const char* tlsLines = "";
#endif
    return std::string("usage: ") + program + " [--record=TRACE] [--reconnect] " + tlsOptions + kArguments +
           "\n"
           "  --record=TRACE      record the session for replay in a test\n"
           "  --reconnect         wait for the driver when it cannot be opened, is in use or goes\n"
           "                      away, and attach again\n" +
           tlsLines +
           "  --help | --version  this text, or the version\n"
           "Runs until Ctrl-C or SIGTERM, then releases every connection from filtering.\n";
}

const int kDriverGone = SIGUSR1;     // raised by the reader thread's onThreadEnd
const int kReconnectPauseMs = 1000;  // between attempts to attach again

struct Options {
    std::string tracePath;
    bool reconnect = false;
    std::string tlsCa, upstreamCa;
    std::vector<std::string> args;
};

// Options first or among the arguments; false (with a message) for anything unknown.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--record=", 0) == 0 && arg.size() > 9) {
            options.tracePath = arg.substr(9);
        } else if (arg == "--reconnect") {
            options.reconnect = true;
#ifdef ZORV_EXAMPLE_TLS
        } else if (arg.rfind("--tls-ca=", 0) == 0 && arg.size() > 9) {
            options.tlsCa = arg.substr(9);
        } else if (arg.rfind("--upstream-ca=", 0) == 0 && arg.size() > 14) {
            options.upstreamCa = arg.substr(14);
#endif
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], arg.c_str());
            return false;
        } else {
            options.args.push_back(arg);
        }
    }
    if (!options.upstreamCa.empty() && options.tlsCa.empty()) {
        std::fprintf(stderr, "%s: --upstream-ca needs --tls-ca\n", argv[0]);
        return false;
    }
    return options.args.size() == kArgumentCount;
}

// The filter, told when the reader thread ends. It ends in zorv_free too; only an end the
// program did not ask for means that the driver went away.
// With --tls-ca, the filter's TCP posts go through the interception component, and the
// connections it passes through untouched because they stay encrypted (pinned, unverified)
// are posted as they came, never rewritten.
template <class Base>
class Watched : public Base {
public:
    using Base::Base;
#ifdef ZORV_EXAMPLE_TLS
    zorvtls::ZorvTls* tls = nullptr;
    void untouched(unsigned long long id, bool on) {
        std::lock_guard<std::mutex> lock(untouchedMutex_);
        if (on) untouched_.insert(id);
        else untouched_.erase(id);
    }
    void onTcpReceive(unsigned long long id, const char* buf, int len) override {
        if (isUntouched(id)) {
            Base::bytesIn += static_cast<unsigned long long>(len);
            postReceive(id, buf, len);
            return;
        }
        Base::onTcpReceive(id, buf, len);
    }
    void onTcpClosed(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) override {
        untouched(id, false);
        Base::onTcpClosed(id, connection);
    }
#endif
    void onThreadEnd() override {
        Base::onThreadEnd();
        if (!freeing_) kill(getpid(), kDriverGone);  // only the main thread takes it
    }
    void freeing(bool on) { freeing_ = on; }

private:
#ifdef ZORV_EXAMPLE_TLS
    bool isUntouched(unsigned long long id) {
        std::lock_guard<std::mutex> lock(untouchedMutex_);
        return untouched_.count(id) != 0;
    }
    _ZORV_STATUS postSend(unsigned long long id, const char* buf, int len) override {
        return tls ? tls->tcpPostSend(id, buf, len) : Base::postSend(id, buf, len);
    }
    _ZORV_STATUS postReceive(unsigned long long id, const char* buf, int len) override {
        return tls ? tls->tcpPostReceive(id, buf, len) : Base::postReceive(id, buf, len);
    }
    std::mutex untouchedMutex_;
    std::set<unsigned long long> untouched_;
#endif
    std::atomic<bool> freeing_{false};
};

// The library's reasons for a failure (a wrong driver name, a missing image, a host root that
// is not the user's, the other program that has the device open, ...) go to standard error.
// While the program waits for the driver, a reason each attempt gives again is not repeated.
// With ZORV_LOG set the library writes them there itself, at the level asked for.
std::mutex reasonLock;  // the reader thread reports too
std::set<std::string> reasonsSaid;  // since the driver was last attached
bool waitingForDriver = false;

void printReason(void* program, int, const char* message) {
    std::lock_guard<std::mutex> hold(reasonLock);
    if (!reasonsSaid.insert(message).second && waitingForDriver) return;
    std::fprintf(stderr, "%s: %s\n", static_cast<const char*>(program), message);
}

// Between the first failed attempt to attach and the one that succeeds.
void waiting(bool on) {
    std::lock_guard<std::mutex> hold(reasonLock);
    waitingForDriver = on;
    if (!on) reasonsSaid.clear();
}

void freeLibrary(Watched<Filter>& filter) {
    filter.freeing(true);
    zorvapi::zorv_free();
    filter.freeing(false);
}

// Opens the driver. With `waitingLine` (--reconnect), when it cannot be opened yet (missing,
// gone, or its device open in another program), says that line once and tries again until it
// opens or a stop signal comes. False when it was not opened.
bool attach(const std::string& device, zorvapi::ZORV_EventHandler* handler, const std::string* waitingLine,
            const sigset_t& stopSignals) {
    if (zorvapi::zorv_init(device.c_str(), handler) == ZORV_STATUS_OK) return true;
    if (waitingLine == nullptr) return false;
    std::fprintf(stderr, "%s\n", waitingLine->c_str());
    waiting(true);
    bool opened = false;
    for (bool stop = false; !stop && !opened;) {
        timespec pause{kReconnectPauseMs / 1000, 0};
        stop = sigtimedwait(&stopSignals, nullptr, &pause) > 0;
        opened = !stop && zorvapi::zorv_init(device.c_str(), handler) == ZORV_STATUS_OK;
    }
    waiting(false);
    return opened;
}

}  // namespace

int main(int argc, char** argv) {
    if (zorv_program_info(argc, argv, kName, usageText(argv[0]).c_str())) return 0;
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fputs(usageText(argv[0]).c_str(), stderr);
        return 2;
    }
#ifdef ZORV_EXAMPLE_REWRITE
    Watched<Filter> filter(options.args[1], options.args[2]);
#else
    Watched<Filter> filter;
#endif
    const std::string driver = options.args[0];

    // The signals stay blocked in every thread (the library's start with this mask) and are
    // taken by the main thread alone, with sigwaitinfo, so none is missed.
    sigset_t stopSignals, waited;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    waited = stopSignals;
    sigaddset(&waited, kDriverGone);
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);

    if (std::getenv("ZORV_LOG") == nullptr) zorvapi::zorv_setLogHandler(printReason, argv[0], zorvapi::ZORV_LOG_ERROR);

    SessionRecording recording;
    std::string device = recording.start(driver, options.tracePath);
    if (device.empty()) {
        std::fprintf(stderr, "%s: cannot record: %s\n", argv[0], recording.failure().c_str());
        return 1;
    }
    zorvapi::ZORV_EventHandler* handler = &filter;
#ifdef ZORV_EXAMPLE_TLS
    std::unique_ptr<zorvtls::ZorvTls> tls;
    if (!options.tlsCa.empty()) {
        zorvtls::Options tlsOptions;
        tlsOptions.caFolder = options.tlsCa;
        tlsOptions.upstreamCaFile = options.upstreamCa;
        tlsOptions.notify = [&filter, program = argv[0]](const zorvtls::Event& e) {
            using zorvtls::Notice;
            bool encrypted = e.notice == Notice::PassedPinned || e.notice == Notice::PassedUnverified;
            if (encrypted) filter.untouched(e.id, true);
            if (e.notice == Notice::ClientRejected || e.notice == Notice::UpstreamRefused ||
                e.notice == Notice::UpstreamUnverified || e.notice == Notice::Failed)
                std::fprintf(stderr, "%s: tls %s: %s\n", program, e.serverName.c_str(), e.detail.c_str());
        };
        std::string error;
        tls = zorvtls::ZorvTls::create(&filter, tlsOptions, &error);
        if (!tls) {
            std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
            return 1;
        }
        filter.tls = tls.get();
        handler = tls.get();
        std::printf("decrypting TLS; clients are to trust %s\n", tls->caCertificatePath().c_str());
    }
#endif
    const std::string notYet = "waiting until the driver " + driver + " can be opened",
                      comeBack = "waiting for the driver " + driver + " to come back";
    if (!attach(device, handler, options.reconnect ? &notYet : nullptr, stopSignals)) {
        recording.stop();
        if (options.reconnect) return 0;  // stopped while waiting
        std::fprintf(stderr, "cannot open the driver %s\n", driver.c_str());
        return 1;
    }
    std::printf("filtering through %s; stop with Ctrl-C\n", driver.c_str());
    std::fflush(stdout);

    int status = 0;
    for (;;) {
        int signal = sigwaitinfo(&waited, nullptr);
        if (signal < 0) continue;  // EINTR
        if (signal != kDriverGone) {
            // Release first: connections in flight go on without the filter.
            std::printf("stopping: releasing every connection from filtering\n");
            std::fflush(stdout);
#ifdef ZORV_EXAMPLE_TLS
            if (tls) {
                // Decrypted connections cannot go back to the driver: they go on being relayed.
                tls->disableFiltering();
            } else
#endif
            if (zorvapi::zorv_disableFiltering() != ZORV_STATUS_OK)
                std::fprintf(stderr, "not every connection could be released; the rest are cut\n");
            freeLibrary(filter);
            break;
        }
        std::fprintf(stderr, "the driver %s went away\n", driver.c_str());  // the reason is above
        freeLibrary(filter);
        if (!options.reconnect) {
            status = 3;
            break;
        }
        if (!attach(device, handler, &comeBack, stopSignals)) break;  // stopped while waiting
        std::printf("filtering through %s again\n", driver.c_str());
        std::fflush(stdout);
    }
    recording.stop();
    std::printf("tcp connections %llu, udp sockets %llu, bytes in %llu, bytes out %llu\n",
                filter.tcpConnections.load(), filter.udpSockets.load(), filter.bytesIn.load(),
                filter.bytesOut.load());
    if (!recording.ok()) {
        std::fprintf(stderr, "the trace %s is incomplete\n", options.tracePath.c_str());
        return 1;
    }
    return status;
}
