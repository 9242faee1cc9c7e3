// zorvnet: the Linux network driver. Started by hand with forwarding pairs on its command line,
// or by the service manager with its service name as the one argument (ZORV_SERVICE_NAME in the
// environment), in which case the pairs come from the service key's Parameters subkey; or as
// `zorvnet run ... -- COMMAND`, which intercepts the command's process tree only.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cgroup.h"
#include "config.h"
#include "driver.h"
#include "notify.h"
#include "platform/linux/hostroot.h"
#include "program_info.h"
#include "run.h"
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
    "               [--shared-rings=0|1] [--posted-writes=0|1] [--relay-threads=N]\n"
    "               [--print-addresses] PAIR...\n"
    "       zorvnet --transparent [--inbound=PORT[,PORT...]] [--exclude-uid=UID[,UID...]]\n"
    "               [--cgroup=PATH]... [--mark=HEX] [other options] [PAIR...]   (needs CAP_NET_ADMIN)\n"
    "       zorvnet run [--name=NAME] [options of --transparent] -- COMMAND [ARG...]\n"
    "       any of them also [--unattached=hold|pass|reset]\n"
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
    bool runMode = !serviceMode && !args.empty() && args[0] == "run";
    std::vector<std::string> command;
    bool ok = serviceMode ? zorvnet::loadServiceConfig(serviceName, config, error)
              : runMode   ? zorvnet::parseRunCommandLine(args, config, command, error)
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

    // The group of `zorvnet run`, made before the rules that name it; destroyed after the
    // driver, once the rules are out, with whatever still runs in it.
    zorvnet::RunGroup group;
    if (runMode) {
        std::string mount = zorvnet::cgroup2Mount(error);
        std::vector<std::string> notes;
        bool made = !mount.empty() && group.make(mount, config.deviceName.substr(4), error, notes);
        for (const std::string& note : notes) std::fprintf(stderr, "zorvnet: %s\n", note.c_str());
        if (!made) return failStart(error, 1);
        config.transparent.cgroups = {group.path()};
    }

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

    // The command starts once the rules and the device are in place; its connections wait for
    // the loop, as any intercepted connection does. The driver stops when its whole tree has ended.
    int exitCode = 0;
    std::thread watcher;
    if (runMode) {
        pid_t child = zorvnet::startInGroup(command, group.procsFile(), error, exitCode);
        if (child < 0) {
            runningDriver = nullptr;
            return failStart(error, exitCode);
        }
        watcher = std::thread([&, child] {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            exitCode = zorvnet::exitCodeOf(status);
            group.waitEmpty(-1);
            driver.stop();
        });
    }

    signalReady();
    zorvnet::notifyServiceManager("READY=1\nSTATUS=serving \\\\.\\" + config.deviceName);
    driver.run();
    runningDriver = nullptr;
    zorvnet::notifyServiceManager("STOPPING=1");
    if (watcher.joinable()) {
        // Stopped by a signal (or else the tree is gone already): the tree is asked to end, then
        // ended, while its rules still hold.
        constexpr int TREE_END_MS = 3000;
        group.signalAll(SIGTERM);
        if (!group.waitEmpty(TREE_END_MS)) group.killAll();
        watcher.join();
    }
    if (!addressFile.empty()) unlink(addressFile.c_str());
    return exitCode;
}
