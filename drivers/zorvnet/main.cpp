// zorvnet: the Linux network driver. Started by hand with forwarding pairs on its command line,
// or by the service manager with its service name as the one argument (ZORV_SERVICE_NAME in the
// environment), in which case the pairs come from the service key's Parameters subkey.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "driver.h"
#include "notify.h"
#include "platform/linux/hostroot.h"
#include "program_info.h"
#include "service.h"
#include "transparent.h"

namespace {

zorvnet::Driver* runningDriver = nullptr;

void onStopSignal(int) {
    if (runningDriver) runningDriver->stop();
}

// The service manager hands a pipe on descriptor 3 and waits for one line on it: any line
// once the device is served, or "error: " and the reason when the driver cannot start
// (docs/host-stand-in.md, "Driver services").
void tellStarter(const std::string& line) {
    struct stat info {};
    if (fstat(3, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return;
    ssize_t written = write(3, line.data(), line.size());
    (void)written;
    close(3);
}
void signalReady() { tellStarter("ready\n"); }

// A failure to start: on standard error, and to the starter, whose own output it is.
int failStart(const std::string& message, int status) {
    std::fprintf(stderr, "zorvnet: %s\n", message.c_str());
    tellStarter("error: " + message + "\n");
    return status;
}

// Connections are bounded by open files: the soft limit goes up to the hard one.
void raiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    rlim_t before = files.rlim_cur;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) files.rlim_cur = before;
    }
    if (files.rlim_cur == before)
        std::fprintf(stderr, "zorvnet: descriptor limit %llu\n", (unsigned long long)files.rlim_cur);
    else
        std::fprintf(stderr, "zorvnet: descriptor limit %llu (raised from %llu)\n",
                     (unsigned long long)files.rlim_cur, (unsigned long long)before);
}

// The listening addresses as bound, one line per pair in order ("tcp 127.0.0.1:40123"), in
// <root>/run/<service>.addresses: written whole under a temporary name and renamed, so a reader
// sees either the previous start's file or this one's. `path` gets the file written.
bool writeAddressFile(const std::string& service, const std::string& addresses, std::string& path) {
    std::string target = zorvhost::hostPath("run/" + service + ".addresses");
    if (target.empty()) return false;
    std::string temporary = target + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool written = write(fd, addresses.data(), addresses.size()) == ssize_t(addresses.size());
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    path = target;
    return true;
}

const char kUsage[] =
    "usage: zorvnet [--name=NAME] [--udp-idle-ms=N] [--max-connections=N] [--busy-poll-us=N]\n"
    "               [--shared-rings=0|1] [--print-addresses] PAIR...\n"
    "       zorvnet --transparent [--inbound=PORT[,PORT...]] [--exclude-uid=UID[,UID...]]\n"
    "               [--mark=HEX] [other options] [PAIR...]   (needs CAP_NET_ADMIN)\n"
    "       PAIR is tcp:LISTEN=UPSTREAM or udp:LISTEN=UPSTREAM,\n"
    "       an address is 127.0.0.1:PORT or [::1]:PORT\n"
    "       --config=FILE stands for the options and pairs written in FILE\n"
    "       zorvnet SERVICE (as started by the service manager)\n"
    "       zorvnet --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
    if (zorv_program_info(argc, argv, "zorvnet", kUsage)) return 0;
    std::vector<std::string> args(argv + 1, argv + argc);
    zorvnet::Config config;
    std::string error;
    const char* serviceName = std::getenv("ZORV_SERVICE_NAME");
    bool serviceMode = serviceName && *serviceName && args.size() == 1 && args[0] == serviceName;
    bool ok = serviceMode ? zorvnet::loadServiceConfig(serviceName, config, error)
                          : zorvnet::parseCommandLine(args, config, error);
    if (!ok) {
        if (serviceMode) return failStart(error, 2);
        std::fprintf(stderr, "zorvnet: %s\n", error.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Said first and alone: nothing else can work without it.
    if (config.transparent.enabled && !zorvnet::mayIntercept()) return failStart(zorvnet::INTERCEPT_NEEDS, 1);
    std::string reason;
    std::string devicePath = zorvhost::hostPath("devices/" + config.deviceName, &reason);
    if (devicePath.empty()) return failStart("cannot use the host root: " + reason, 1);

    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    zorvnet::Driver driver(config, devicePath);
    // Stop signals are caught from before the start: transparent mode installs rules there,
    // and a signal that killed the process outright would leave them behind.
    runningDriver = &driver;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);  // its terminal went away
    if (!driver.start(error)) {
        runningDriver = nullptr;
        return failStart(error, 1);
    }
    std::fprintf(stderr, "zorvnet: at most %u connections and endpoints\n", driver.maxConnections());
    if (config.transparent.enabled && !config.transparent.inboundPorts.empty() && !zorvnet::maySendRawUdp())
        std::fprintf(stderr, "zorvnet: inbound UDP is not intercepted (answering it needs CAP_NET_RAW); "
                             "inbound TCP is, on the listed ports\n");
    std::string addresses;
    for (size_t i = 0; i < config.pairs.size(); ++i)
        addresses += std::string(config.pairs[i].udp ? "udp " : "tcp ") +
                     zorvnet::formatAddress(driver.listenAddresses()[i]) + "\n";
    if (config.printAddresses) {
        std::fputs(addresses.c_str(), stdout);
        std::fflush(stdout);
    }
    // A service's output goes nowhere: it leaves the addresses where its starter can read them.
    std::string addressFile;
    if (serviceMode && !writeAddressFile(serviceName, addresses, addressFile))
        std::fprintf(stderr, "zorvnet: cannot write the bound addresses to run/%s.addresses\n", serviceName);

    signalReady();
    zorvnet::notifyServiceManager("READY=1\nSTATUS=serving \\\\.\\" + config.deviceName);
    driver.run();
    runningDriver = nullptr;
    zorvnet::notifyServiceManager("STOPPING=1");
    if (!addressFile.empty()) unlink(addressFile.c_str());
    return 0;
}
