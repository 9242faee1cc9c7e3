// Runs one of the example filters against a driver until SIGINT or SIGTERM, then prints what it
// counted.
//   zorv_passthrough [OPTIONS] <driver>
//   zorv_rewrite [OPTIONS] <driver> <word> <replacement>
// --record=TRACE  writes the session's batches and requests to TRACE (docs/trace-format.md)
// --reconnect     when the driver goes away, waits for it to come back and attaches again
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

#include "recording.h"
#include "rewrite/rewrite_filter.h"
#ifdef ZORV_EXAMPLE_TLS
#include <zorvtls.h>
#endif

namespace {

#ifdef ZORV_EXAMPLE_REWRITE
using Filter = RewriteFilter;
const char* const kArguments = "<driver> <word> <replacement>";
const size_t kArgumentCount = 3;
#else
using Filter = PassThroughFilter;
const char* const kArguments = "<driver>";
const size_t kArgumentCount = 1;
#endif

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
// is not the user's, ...) go to standard error. With ZORV_LOG set the library writes them there
// itself, at the level asked for.
void printReason(void* program, int, const char* message) {
    std::fprintf(stderr, "%s: %s\n", static_cast<const char*>(program), message);
}

void freeLibrary(Watched<Filter>& filter) {
    filter.freeing(true);
    zorvapi::zorv_free();
    filter.freeing(false);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
#ifdef ZORV_EXAMPLE_TLS
        std::fprintf(stderr, "usage: %s [--record=TRACE] [--reconnect] [--tls-ca=DIR [--upstream-ca=FILE]] %s\n",
                     argv[0], kArguments);
#else
        std::fprintf(stderr, "usage: %s [--record=TRACE] [--reconnect] %s\n", argv[0], kArguments);
#endif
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
        std::fprintf(stderr, "cannot record to %s\n", options.tracePath.c_str());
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
    if (zorvapi::zorv_init(device.c_str(), handler) != ZORV_STATUS_OK) {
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
        std::fprintf(stderr, "waiting for the driver %s to come back\n", driver.c_str());
        bool stop = false;
        while (!stop && zorvapi::zorv_init(device.c_str(), handler) != ZORV_STATUS_OK) {
            timespec pause{kReconnectPauseMs / 1000, 0};
            stop = sigtimedwait(&stopSignals, nullptr, &pause) > 0;
        }
        if (stop) break;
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
