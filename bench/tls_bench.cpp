// TLS interception against socat terminating and re-encrypting the same connections
// (OPENSSL-LISTEN to OPENSSL), same certificate type (P-256) and the same TLS 1.3 cipher on
// every leg: bulk MB/s with 1 and 16 connections, new connections per second, and the time to
// first byte each adds to a direct connection. Clients and the upstream server are OpenSSL in
// this process in both runs; every ratio is taken within one repetition.
//
//   zorv_bench_tls [repetitions]      prints a markdown section for BENCHMARKS.md
//   zorv_bench_tls --only=FIGURE [repetitions]
//                                     only FIGURE (bulk1, bulk16, connections) through the
//                                     component, one line per repetition: for profiling
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sched.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include <zorvtls.h>

#include "e2e.h"

namespace {

using namespace e2e;
using Seconds = std::chrono::duration<double>;

std::string folder;
std::string file(const std::string& name) { return folder + "/" + name; }
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool makeCertificates() {
    auto leaf = [](const std::string& name, const std::string& cn) {
        std::ofstream(file(name + ".ext")) << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:"
                                           << cn << "\nauthorityKeyIdentifier=keyid\n";
        return sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn + " -keyout " +
                  file(name + "-key.pem") + " -out " + file(name + ".csr")) &&
               sh("openssl x509 -req -in " + file(name + ".csr") + " -CA " + file("ca.pem") + " -CAkey " +
                  file("ca-key.pem") + " -CAcreateserial -days 2 -extfile " + file(name + ".ext") + " -out " +
                  file(name + ".pem"));
    };
    return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca "
              "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout " +
              file("ca-key.pem") + " -out " + file("ca.pem")) &&
           leaf("server", "bench.example") && leaf("socat", "bench.example");
}

// The upstream: reads "N\n", sends N bytes, close_notify.
class Upstream {
public:
    Upstream() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, file("server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, file("server-key.pem").c_str(), SSL_FILETYPE_PEM);
        server_ = std::make_unique<TcpServer>([this](int fd, const std::atomic<bool>&) { serve(fd); });
    }
    ~Upstream() {
        server_.reset();
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return server_->port(); }

private:
    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char c;
            while (SSL_read(ssl, &c, 1) == 1 && c != '\n') request += c;
            size_t left = std::strtoull(request.c_str(), nullptr, 10);
            static const std::string block(65536, 'z');
            while (left > 0) {
                int n = SSL_write(ssl, block.data(), int(std::min(left, block.size())));
                if (n <= 0) break;
                left -= size_t(n);
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    SSL_CTX* ctx_;
    std::unique_ptr<TcpServer> server_;
};

// One request of `bytes` through port, trusting `ca`; the time to the first byte, or -1.
double fetch(SSL_CTX* ctx, uint16_t port, size_t bytes) {
    auto start = Clock::now();
    int fd = connectTcp(port);
    if (fd < 0) return -1;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "bench.example");
    SSL_set1_host(ssl, "bench.example");
    double first = -1;
    size_t got = 0;
    if (SSL_connect(ssl) == 1) {
        std::string request = std::to_string(bytes) + "\n";
        SSL_write(ssl, request.data(), int(request.size()));
        static thread_local std::vector<char> buffer(1 << 20);
        for (int n; got < bytes && (n = SSL_read(ssl, buffer.data(), int(buffer.size()))) > 0;) {
            if (got == 0) first = Seconds(Clock::now() - start).count();
            got += size_t(n);
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
    return got == bytes ? first : -1;
}

SSL_CTX* clientContext(const std::string& ca) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // every connection a full handshake
    return ctx;
}

// ---- what each thread did during a figure: its time on a core (schedstat) over the figure's

std::atomic<long> readerTid{0};  // the library's reader thread, seen at the first connection
pid_t driverPid = 0;

// Seconds on a core so far of every thread of this process and of zorvnet, by "pid/tid", with
// the thread's name.
struct ThreadTime {
    std::string name;
    double cpu = 0;
};
std::map<std::string, ThreadTime> threadTimes() {
    std::map<std::string, ThreadTime> out;
    for (pid_t pid : {getpid(), driverPid}) {
        if (pid <= 0) continue;
        std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(tasks, ignored)) {
            std::ifstream schedstat(entry.path() / "schedstat"), comm(entry.path() / "comm");
            unsigned long long onCpu = 0;
            ThreadTime t;
            if (!(schedstat >> onCpu) || !std::getline(comm, t.name)) continue;
            t.cpu = double(onCpu) / 1e9;
            out[std::to_string(pid) + "/" + entry.path().filename().string()] = t;
        }
    }
    // This process's own total, the threads that ended among it (the clients, the server's).
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i)
        if (i >= 11) ticks += std::strtoull(field.c_str(), nullptr, 10);
    out["total"] = ThreadTime{"", double(ticks) / double(sysconf(_SC_CLK_TCK))};
    return out;
}

// Shares of one core during a figure (1 = busy the whole time), by role.
struct Shares {
    double reader = 0, cryptoBusiest = 0, crypto = 0, threadCount = 0, zorvnetLoop = 0, zorvnetLink = 0, peers = 0;
};
Shares sharesOver(const std::map<std::string, ThreadTime>& before, const std::map<std::string, ThreadTime>& after,
                  double seconds) {
    Shares s;
    const std::string self = std::to_string(getpid()) + "/", reader = self + std::to_string(readerTid.load());
    for (const auto& [key, t] : after) {
        auto was = before.find(key);
        double share = (t.cpu - (was == before.end() ? 0 : was->second.cpu)) / seconds;
        if (key == "total") {
            s.peers += share;
        } else if (key == reader) {
            s.peers -= share;
            s.reader = share;
        } else if (t.name == "zorvtls-crypto") {
            s.peers -= share;
            s.crypto += share;
            s.threadCount += 1;
            s.cryptoBusiest = std::max(s.cryptoBusiest, share);
        } else if (key.rfind(self, 0) != 0) {
            (t.name == "zorvnet-link" ? s.zorvnetLink : s.zorvnetLoop) += share;
        }
    }
    s.peers = std::max(0.0, s.peers);  // the total counts in ticks, the threads in nanoseconds
    return s;
}

struct Figures {
    double bulk1 = 0, bulk16 = 0, connectionsPerSecond = 0, ttfb = 0;
    Shares bulk1Threads, bulk16Threads, connectionsThreads;
};

enum Only { All, Bulk1, Bulk16, Connections };

// Runs `figure`, and what each thread did meanwhile into *shares.
template <class Figure>
double watched(Shares* shares, Figure figure) {
    auto before = threadTimes();
    auto start = Clock::now();
    double value = figure();
    double seconds = Seconds(Clock::now() - start).count();
    *shares = sharesOver(before, threadTimes(), seconds);
    return value;
}

Figures measure(uint16_t port, const std::string& ca, Only only = All) {
    Figures f;
    SSL_CTX* ctx = clientContext(ca);
    auto bulk = [&](int connections, size_t each) {
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        auto start = Clock::now();
        for (int i = 0; i < connections; ++i)
            threads.emplace_back([&] { ok += fetch(ctx, port, each) >= 0; });
        for (std::thread& t : threads) t.join();
        double seconds = Seconds(Clock::now() - start).count();
        return ok == connections ? double(each) * connections / seconds / 1e6 : 0.0;
    };
    if (only == All || only == Bulk1) f.bulk1 = watched(&f.bulk1Threads, [&] { return bulk(1, 256u << 20); });
    if (only == All || only == Bulk16) f.bulk16 = watched(&f.bulk16Threads, [&] { return bulk(16, 32u << 20); });
    if (only == All || only == Connections) f.connectionsPerSecond = watched(&f.connectionsThreads, [&] {
        const int threads = 8, each = 50;
        std::vector<std::thread> workers;
        std::atomic<int> ok{0};
        auto start = Clock::now();
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&] {
                for (int j = 0; j < each; ++j) ok += fetch(ctx, port, 1) >= 0;
            });
        for (std::thread& t : workers) t.join();
        return ok / Seconds(Clock::now() - start).count();
    });
    if (only == All) {
        std::vector<double> firsts;
        for (int i = 0; i < 60; ++i) firsts.push_back(fetch(ctx, port, 1));
        std::sort(firsts.begin(), firsts.end());
        f.ttfb = firsts[firsts.size() / 2];
    }
    SSL_CTX_free(ctx);
    return f;
}

// A pass-through filter behind the component.
class Plain : public PassThroughFilter {
public:
    zorvtls::ZorvTls* tls = nullptr;
    void onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* c) override {
        long expected = 0;
        readerTid.compare_exchange_strong(expected, long(syscall(SYS_gettid)));
        PassThroughFilter::onTcpConnected(id, c);
    }

protected:
    _ZORV_STATUS postSend(unsigned long long id, const char* buf, int len) override { return tls->tcpPostSend(id, buf, len); }
    _ZORV_STATUS postReceive(unsigned long long id, const char* buf, int len) override {
        return tls->tcpPostReceive(id, buf, len);
    }
};

// The port process `pid` listens on, as bench/listening-port reads it back from the socket;
// 0 when it holds none within its bound.
uint16_t listeningPort(pid_t pid) {
    std::string command = "'" + std::string(LISTENING_PORT) + "' " + std::to_string(pid);
    FILE* answer = popen(command.c_str(), "r");
    if (!answer) return 0;
    unsigned port = 0;
    if (std::fscanf(answer, "%u", &port) != 1 || port > 65535) port = 0;
    pclose(answer);
    return uint16_t(port);
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    file >> one;
    return one.empty() ? "unknown" : one;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Only only = All;
    if (argc > 1 && std::strncmp(argv[1], "--only=", 7) == 0) {
        std::string figure = argv[1] + 7;
        only = figure == "bulk1" ? Bulk1 : figure == "bulk16" ? Bulk16 : figure == "connections" ? Connections : All;
        if (only == All) {
            std::fprintf(stderr, "%s: no figure %s (bulk1, bulk16, connections)\n", argv[0], figure.c_str());
            return 2;
        }
        --argc;
        ++argv;
    }
    int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    signal(SIGPIPE, SIG_IGN);
    char name[] = "/tmp/zorvtls-bench-XXXXXX";
    if (!mkdtemp(name)) return 1;
    folder = name;
    if (!makeCertificates()) {
        std::fprintf(stderr, "the openssl command made no certificates\n");
        return 1;
    }
    Upstream upstream;

    // socat on a port the kernel chooses, read back from the socket it listens on.
    std::string listen = "OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,backlog=4096,cert=" + file("socat.pem") +
                         ",key=" + file("socat-key.pem") + ",verify=0";
    std::string connect = "OPENSSL:127.0.0.1:" + std::to_string(upstream.port()) + ",cafile=" + file("ca.pem") +
                          ",verify=1,commonname=bench.example,snihost=bench.example";
    pid_t socat = fork();
    if (socat == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execlp("socat", "socat", listen.c_str(), connect.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    uint16_t socatPort = socat > 0 ? listeningPort(socat) : 0;
    if (socatPort == 0) {
        std::fprintf(stderr, "socat could not listen\n");
        if (socat > 0) {
            kill(socat, SIGTERM);
            waitpid(socat, nullptr, 0);
        }
        return 1;
    }

    Installation installation(tcpPair(0, upstream.port()));
    Plain filter;
    // With `decrypt` off the component passes every connection through untouched: the same TLS
    // bytes through zorvnet and the library, with no crypto of ours, the ceiling of the path.
    static std::atomic<bool> decrypt{true};
    zorvtls::Options options;
    options.inspect = [](unsigned long long, const zorvapi::_ZORV_TCP_CONNECTION&) { return decrypt.load(); };
    options.caFolder = file("zorvtls-ca");
    options.upstreamCaFile = file("ca.pem");
    std::string error;
    auto tls = zorvtls::ZorvTls::create(&filter, options, &error);
    if (!tls || zorvapi::zorv_init("zorvnet", tls.get()) != ZORV_STATUS_OK) {
        std::fprintf(stderr, "cannot start: %s\n", error.c_str());
        return 1;
    }
    filter.tls = tls.get();
    uint16_t zorvPort = installation.listenPort();
    driverPid = installation.driverPid();
    if (only != All) {
        for (int r = 0; r < repetitions; ++r) {
            Figures f = measure(zorvPort, file("zorvtls-ca/ca.pem"), only);
            std::printf("%s %.1f\n", only == Connections ? "connections/s" : "MB/s",
                        only == Bulk1 ? f.bulk1 : only == Bulk16 ? f.bulk16 : f.connectionsPerSecond);
            std::fflush(stdout);
        }
        zorvapi::zorv_free();
        kill(socat, SIGTERM);
        waitpid(socat, nullptr, 0);
        std::filesystem::remove_all(folder);
        return 0;
    }

    std::vector<double> bulk1, bulk16, cps, ttfb;
    std::vector<Figures> z, s, d, p;
    for (int r = 0; r < repetitions; ++r) {
        Figures direct = measure(upstream.port(), file("ca.pem"));
        Figures viaSocat = measure(socatPort, file("ca.pem"));
        Figures viaZorv = measure(zorvPort, file("zorvtls-ca/ca.pem"));
        decrypt = false;
        p.push_back(measure(zorvPort, file("ca.pem")));
        decrypt = true;
        z.push_back(viaZorv);
        s.push_back(viaSocat);
        d.push_back(direct);
        bulk1.push_back(viaZorv.bulk1 / viaSocat.bulk1);
        bulk16.push_back(viaZorv.bulk16 / viaSocat.bulk16);
        cps.push_back(viaZorv.connectionsPerSecond / viaSocat.connectionsPerSecond);
        ttfb.push_back((viaZorv.ttfb - direct.ttfb) / (viaSocat.ttfb - direct.ttfb));
    }
    auto med = [](const std::vector<Figures>& v, double Figures::*field) {
        std::vector<double> x;
        for (const Figures& f : v) x.push_back(f.*field);
        return median(x);
    };
    auto range = [](const std::vector<double>& v) {
        char text[64];
        auto [low, high] = std::minmax_element(v.begin(), v.end());
        std::snprintf(text, sizeof text, "%.2f (%.2f to %.2f)", median(v), *low, *high);
        return std::string(text);
    };
    std::string cores;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) cores += (cores.empty() ? "" : ",") + std::to_string(cpu);
    size_t crypto = size_t(z.front().bulk1Threads.threadCount);

    std::printf("## TLS interception against socat\n\n");
    std::printf(
        "`zorv_bench_tls %d` (`bench/tls_bench.cpp`, run by `scripts/bench` with every process of the run pinned to "
        "the same cores, %s: the benchmark's clients and server, socat and its children, zorvnet and the component): "
        "TLS 1.3 clients and a TLS 1.3 upstream server of OpenSSL's in the benchmark process, P-256 certificates "
        "everywhere, the same cipher on every leg. The same requests go direct to the server, through `socat "
        "OPENSSL-LISTEN:...,fork OPENSSL:...` (terminating and re-encrypting, verifying the server), through "
        "zorvnet's forwarding pair with `zorvapi_tls` decrypting on its %zu crypto threads and a pass-through filter "
        "behind it, and through the same zorvnet with the component passing every connection through undecrypted "
        "(the same TLS bytes through zorvnet and the library: the ceiling of that path). Bulk: 256 MiB down one "
        "connection, 32 MiB down each of 16 at once. New connections: 8 clients making 50 full handshakes each (no "
        "resumption), a request of one byte each. Time to first byte: the median of 60 sequential requests from "
        "`connect` to the first byte of the answer; its ratio is of the time each adds to the direct request. The "
        "four paths are measured one after the other within each of %d repetitions; every ratio is taken within "
        "one repetition, shown as the median and, in brackets, the range over the repetitions. Load average at "
        "the end of the run: %s (the machine is shared).\n\n",
        repetitions, cores.c_str(), crypto, repetitions, loadAverage().c_str());
    std::printf("| figure | zorvnet + zorvtls | socat | ratio to socat | target | direct | zorvnet, not decrypted | "
                "zorvtls / not decrypted |\n|---|---:|---:|---:|---|---:|---:|---:|\n");
    std::vector<double> ofPath1, ofPath16;
    for (size_t r = 0; r < z.size(); ++r) {
        ofPath1.push_back(z[r].bulk1 / p[r].bulk1);
        ofPath16.push_back(z[r].bulk16 / p[r].bulk16);
    }
    auto row = [&](const char* what, double Figures::*field, const std::vector<double>& ratio, bool atLeast,
                   double target, double scale, const std::vector<double>* ofPath) {
        bool met = atLeast ? median(ratio) >= target : median(ratio) <= target;
        int digits = scale > 1 ? 2 : 0;
        std::printf("| %s | %.*f | %.*f | %s | at %s %.1f: %s | %.*f | %.*f | %s |\n", what, digits,
                    med(z, field) * scale, digits, med(s, field) * scale, range(ratio).c_str(),
                    atLeast ? "least" : "most", target, met ? "**met**" : "**not met**", digits,
                    med(d, field) * scale, digits, med(p, field) * scale, ofPath ? range(*ofPath).c_str() : "");
        return met;
    };
    bool met1 = row("bulk, 1 connection, MB/s", &Figures::bulk1, bulk1, true, 0.8, 1, &ofPath1);
    bool met16 = row("bulk, 16 connections, MB/s", &Figures::bulk16, bulk16, true, 0.8, 1, &ofPath16);
    bool metCps = row("new TLS connections per second, 8 clients", &Figures::connectionsPerSecond, cps, true, 1, 1, nullptr);
    bool metTtfb = row("time to first byte, ms (ratio: the time each adds to direct)", &Figures::ttfb, ttfb, false, 1.5,
                       1e3, nullptr);

    // What each thread did, median over the repetitions, through the component and undecrypted.
    auto share = [](const std::vector<Figures>& v, Shares Figures::*figure, double Shares::*role) {
        std::vector<double> x;
        for (const Figures& f : v) x.push_back(f.*figure.*role);
        return median(x);
    };
    std::printf("\nWhat the threads did during each figure (their time on a core over the figure's time, median over "
                "the repetitions; 1.00 is one core the whole time). zorvnet's threads poll for a while after "
                "traffic, so their share is also time spent waiting on a core of their own:\n\n"
                "| figure | path | library's reader | busiest crypto thread | all crypto threads | zorvnet loop | "
                "zorvnet link | the rest of the process: clients, server, the stand-in's device threads |\n|---|---|---:|---:|---:|---:|---:|---:|\n");
    struct Kind {
        const char* name;
        Shares Figures::*figure;
    } kinds[] = {{"bulk, 1 connection", &Figures::bulk1Threads},
                 {"bulk, 16 connections", &Figures::bulk16Threads},
                 {"new connections", &Figures::connectionsThreads}};
    for (const Kind& k : kinds)
        for (int undecrypted = 0; undecrypted < 2; ++undecrypted) {
            const std::vector<Figures>& v = undecrypted ? p : z;
            std::printf("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", k.name,
                        undecrypted ? "not decrypted" : "zorvtls", share(v, k.figure, &Shares::reader),
                        share(v, k.figure, &Shares::cryptoBusiest), share(v, k.figure, &Shares::crypto),
                        share(v, k.figure, &Shares::zorvnetLoop), share(v, k.figure, &Shares::zorvnetLink),
                        share(v, k.figure, &Shares::peers));
        }

    std::printf("\nWhat bounds each figure:\n\n");
    auto bulkLine = [&](const char* what, bool met, const std::vector<double>& ratio, const std::vector<double>& ofPath,
                        double Figures::*field, Shares Figures::*threads) {
        double path = med(p, field), socat = med(s, field);
        std::printf("- **%s**: %s (%.2f x socat). The component carries %.0f%% of what the same path carries "
                    "undecrypted (%.0f MB/s, itself %.2f x socat); its busiest crypto thread was on a core %.0f%% of "
                    "the time and the library's reader %.0f%%. %s\n",
                    what, met ? "**met**" : "**not met**", median(ratio), median(ofPath) * 100, path, path / socat,
                    share(z, threads, &Shares::cryptoBusiest) * 100, share(z, threads, &Shares::reader) * 100,
                    median(ofPath) >= 0.8
                        ? "The path bounds it, not the crypto: zorvnet's relay and the library's device link, one "
                          "round trip per 8 KiB message and at most 16 KiB queued per direction, carry less than "
                          "socat's process per connection copying socket to socket; the target would need that path "
                          "at least 0.8 x socat."
                        : "The component's own hand-offs bound it below the path: at nearly every emptying of "
                          "the library's queue toward the client the outbox had ciphertext waiting, so that leg "
                          "bounds it: the library is given 32 KiB at a time and the next only once its queue is "
                          "empty (it tells of nothing sooner), where the undecrypted path passes each message on "
                          "as it comes; and a record goes on only once it is whole (two of the library's 8 KiB "
                          "messages).");
    };
    bulkLine("Bulk, 1 connection", met1, bulk1, ofPath1, &Figures::bulk1, &Figures::bulk1Threads);
    bulkLine("Bulk, 16 connections", met16, bulk16, ofPath16, &Figures::bulk16, &Figures::bulk16Threads);
    std::printf("- **New TLS connections per second**: %s (%.2f x socat). Each connection costs two handshakes (an "
                "ECDSA signature and ECDHE with the client, ECDHE and the chain's verification with the server) and "
                "the leaf certificate once per name; they run on the %zu crypto threads (all together %.2f cores, the "
                "busiest %.2f), where socat forks a process per connection.\n",
                metCps ? "**met**" : "**not met**", median(cps), crypto,
                share(z, &Figures::connectionsThreads, &Shares::crypto),
                share(z, &Figures::connectionsThreads, &Shares::cryptoBusiest));
    std::printf("- **Time to first byte**: %s (%.2f x socat's added time): the second handshake and the relay, on "
                "threads that are already running, against socat's fork per connection.\n",
                metTtfb ? "**met**" : "**not met**", median(ttfb));
    zorvapi::zorv_free();
    kill(socat, SIGTERM);
    waitpid(socat, nullptr, 0);
    std::filesystem::remove_all(folder);
    return 0;
}
