// The demo: real TCP traffic filtered through zorvnet and libzorvapi, on loopback only.
//
// It makes a temporary host root, installs zorvnet there as the driver service "zorvnet" with
// one forwarding pair (a listening address of its own to a small upstream server it runs), and
// calls zorv_init("zorvnet", ...) with the word-rewriting example filter, so the library
// registers and starts the driver itself. A client then makes a few requests through the
// forwarding address; the filter rewrites a word in every response and counts connections and
// bytes. At the end it frees the library, unregisters and stops the driver and removes the
// host root.
//
//   zorv_demo [path/to/zorvnet]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rewrite/rewrite_filter.h"

#ifndef ZORVNET_BINARY
#define ZORVNET_BINARY "zorvnet"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int WAIT_MS = 5000;  // bound on every wait
constexpr char WORD[] = "world";
constexpr char REPLACEMENT[] = "zorvapi";

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Reads until the peer ends the stream (or the wait bound passes).
std::string readToEnd(int fd) {
    std::string out;
    char buffer[4096];
    while (readable(fd, WAIT_MS)) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

bool sendAll(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// The upstream: reads a request to its end and answers with one line about it.
class UpstreamServer {
public:
    UpstreamServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~UpstreamServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return boundPort(fd_); }
    std::vector<std::string> answers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }

private:
    void serve() {
        while (!stop_) {
            if (!readable(fd_, 50)) continue;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request = readToEnd(client);
            while (!request.empty() && (request.back() == '\n' || request.back() == '\r')) request.pop_back();
            std::string answer = "Hello, world! You asked for \"" + request + "\"; the world says hi.\n";
            {
                std::lock_guard<std::mutex> lock(mutex_);
                answers_.push_back(answer);  // before the client can see it
            }
            sendAll(client, answer);
            close(client);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> answers_;
};

// The port the driver's pair listens on: the pair asks for port 0, and the running service
// leaves the address it bound ("tcp 127.0.0.1:40123") in run/zorvnet.addresses. 0 if none.
uint16_t listeningPort(const std::string& root) {
    std::ifstream file(root + "/run/zorvnet.addresses");
    std::string kind, address;
    if (!(file >> kind >> address)) return 0;
    size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0 : uint16_t(std::strtoul(address.c_str() + colon + 1, nullptr, 10));
}

bool processGone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');  // a zombie
}

pid_t driverPid(const std::string& root) {
    std::ifstream file(root + "/run/zorvnet.pid");
    long pid = 0;
    file >> pid;
    return pid_t(pid);
}

// Ends the running driver as the service manager's stop does (SIGTERM), bounded.
bool stopDriver(pid_t pid) {
    if (pid <= 0) return true;
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (!processGone(pid)) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Installs the image and the service's Parameters key with the forwarding pair.
bool install(const std::string& root, const std::string& image, const std::string& forward) {
    std::error_code error;
    // Private folders, as the stand-in requires of everything below the host root.
    for (const char* folder : {"/system32", "/system32/drivers"}) {
        fs::create_directory(root + folder, error);
        if (!error) fs::permissions(root + folder, fs::perms::owner_all, error);
        if (error) return false;
    }
    fs::copy_file(image, root + "/system32/drivers/zorvnet.sys", fs::copy_options::overwrite_existing, error);
    if (error) return false;
    std::ofstream hive(root + "/registry.reg");
    hive << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\zorvnet\\Parameters]\n"
         << "\"Forward\"=\"" << forward << "\"\n";
    return bool(hive);
}

std::string shown(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string image = argc > 1 ? argv[1] : ZORVNET_BINARY;
    signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/zorv-demo-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("zorv_demo: temporary host root");
        return 1;
    }
    const std::string root = pattern;
    setenv("ZORV_HOST_ROOT", root.c_str(), 1);  // before the library starts a thread
    int status = 1;
    {
        UpstreamServer upstream;
        const std::string forward = "tcp:127.0.0.1:0=127.0.0.1:" + std::to_string(upstream.port());
        std::printf("host root            %s\n", root.c_str());
        std::printf("upstream server      127.0.0.1:%u\n", unsigned(upstream.port()));
        if (!upstream.ok() || !install(root, image, forward)) {
            std::fprintf(stderr, "zorv_demo: cannot set up the upstream server or install %s\n", image.c_str());
            fs::remove_all(root);
            return 1;
        }
        std::printf("driver               zorvnet installed as system32\\drivers\\zorvnet.sys\n");
        std::printf("forwarding pair      %s\n", forward.c_str());

        RewriteFilter filter(WORD, REPLACEMENT);
        uint16_t listenPort = 0;
        if (zorvapi::zorv_init("zorvnet", &filter) != ZORV_STATUS_OK) {
            std::fprintf(stderr, "zorv_demo: zorv_init(\"zorvnet\") failed\n");
        } else if ((listenPort = listeningPort(root)) == 0) {
            std::fprintf(stderr, "zorv_demo: the driver did not say which port it listens on\n");
        } else {
            std::printf("zorv_init            registered and started the driver (pid %d)\n", int(driverPid(root)));
            std::printf("driver listens on    127.0.0.1:%u\n", unsigned(listenPort));
            std::printf("filter               rewrites \"%s\" to \"%s\" in every response\n\n", WORD, REPLACEMENT);

            const char* requests[] = {"/index.html", "/status", "/hello"};
            bool allRewritten = true;
            int n = 0;
            size_t receivedBytes = 0;
            for (const char* request : requests) {
                ++n;
                std::string received;
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in to = loopback(listenPort);
                if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    sendAll(fd, std::string(request) + "\n")) {
                    shutdown(fd, SHUT_WR);
                    received = readToEnd(fd);
                }
                close(fd);
                receivedBytes += received.size();
                std::vector<std::string> answers = upstream.answers();
                std::string sent = answers.size() >= size_t(n) ? answers[size_t(n) - 1] : std::string();
                std::printf("request %d            %s\n", n, request);
                std::printf("  upstream sent      %s\n", shown(sent).c_str());
                std::printf("  client received    %s\n", shown(received).c_str());
                allRewritten = allRewritten && !received.empty() && received.find(WORD) == std::string::npos &&
                               received.find(REPLACEMENT) != std::string::npos;
            }

            std::printf("\nconnections filtered %llu\n", filter.tcpConnections.load());
            std::printf("bytes to upstream    %llu\n", filter.bytesOut.load());
            std::printf("bytes from upstream  %llu (before rewriting)\n", filter.bytesIn.load());
            std::printf("bytes to the client  %zu (after rewriting)\n", receivedBytes);
            std::printf("words rewritten      %llu\n\n", filter.replacements.load());
            status = allRewritten && filter.tcpConnections.load() == unsigned(n) ? 0 : 1;
            if (status != 0) std::fprintf(stderr, "zorv_demo: the responses were not rewritten as expected\n");
        }

        zorvapi::zorv_free();
        std::printf("zorv_free            done\n");
        const pid_t pid = driverPid(root);
        std::printf("zorv_unRegisterDriver %s\n", zorvapi::zorv_unRegisterDriver("zorvnet") == ZORV_STATUS_OK ? "done" : "failed");
        bool stopped = stopDriver(pid);
        std::printf("driver stopped       %s\n", stopped ? "yes" : "no (killed)");
        if (!stopped) status = 1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::printf("host root removed\n");
    return status;
}
