// zorvctl as a user runs it: the program against a fresh host root, its output, its exit
// status, and the registry file it leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_root.h"

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& arg) {
    std::string text = "'";
    for (char c : arg) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class Zorvctl : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }

    Result run(const std::vector<std::string>& args) {
        std::string command = quoted(ZORVCTL_BINARY);
        for (const std::string& arg : args) command += " " + quoted(arg);
        const std::string out = root_.path() + "/zorvctl.out", err = root_.path() + "/zorvctl.err";
        command += " >" + quoted(out) + " 2>" + quoted(err);
        Result result;
        int raw = std::system(command.c_str());
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = readFile(out);
        result.err = readFile(err);
        std::remove(out.c_str());
        std::remove(err.c_str());
        return result;
    }

    void writeHive(const std::string& text) {
        std::ofstream(root_.path() + "/registry.reg") << "REGEDIT4\n\n" << text;
    }
    std::string hive() { return readFile(root_.path() + "/registry.reg"); }

    // Two services around the TDI transport, with a load-order list and parameters.
    void writeInstalledHive() {
        writeHive(
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\n"
            "\"PNP_TDI\"=hex:04,00,00,00,05,00,00,00,09,00,00,00,0a,00,00,00,07,00,00,00\n\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tdx]\n"
            "\"Type\"=dword:00000001\n\"Tag\"=dword:00000009\n\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\alpha]\n"
            "\"Type\"=dword:00000001\n\"Start\"=dword:00000001\n\"ErrorControl\"=dword:00000001\n"
            "\"ImagePath\"=\"system32\\\\drivers\\\\alpha.sys\"\n\"Group\"=\"PNP_TDI\"\n\"Tag\"=dword:0000000a\n\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\alpha\\Parameters]\n"
            "\"Forward\"=\"tcp:127.0.0.1:20001=127.0.0.1:20002\"\n");
    }

    zorvtest::TempHostRoot root_;
};

TEST_F(Zorvctl, ListsQueriesAndSetsServicesThroughTheHive) {
    writeInstalledHive();

    Result services = run({"services"});
    ASSERT_EQ(services.status, 0) << services.err;
    EXPECT_NE(services.out.find("NAME"), std::string::npos);
    std::istringstream lines(services.out);
    std::string line, alphaLine;
    while (std::getline(lines, line))
        if (line.rfind("alpha ", 0) == 0) alphaLine = line;
    for (const char* cell : {"kernel driver", "system", "stopped", "system32\\drivers\\alpha.sys", "PNP_TDI", "10"})
        EXPECT_NE(alphaLine.find(cell), std::string::npos) << cell << " in: " << alphaLine;

    Result json = run({"--json", "services"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("{\"name\":\"alpha\",\"type\":1,\"start\":1,\"state\":\"stopped\","
                            "\"markedForDeletion\":false,\"pid\":null,"
                            "\"image\":\"system32\\\\drivers\\\\alpha.sys\",\"group\":\"PNP_TDI\",\"tag\":10}"),
              std::string::npos)
        << json.out;

    Result query = run({"query", "alpha"});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_NE(query.out.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\alpha\\Parameters]"),
              std::string::npos);
    EXPECT_NE(query.out.find("tcp:127.0.0.1:20001=127.0.0.1:20002"), std::string::npos);
    EXPECT_NE(query.out.find("0x0000000a (10)"), std::string::npos);

    // Values are written in the hive's own format, readable by every other user of it.
    ASSERT_EQ(run({"set", "alpha", "Parameters\\UdpIdleMs", "REG_DWORD", "5000"}).status, 0);
    ASSERT_EQ(run({"set", "alpha", "Parameters\\Forward", "REG_SZ", "udp:127.0.0.1:20003=127.0.0.1:20004"}).status, 0);
    ASSERT_EQ(run({"set", "alpha", "Parameters\\Blob", "REG_BINARY", "01,ff,10"}).status, 0);
    const std::string text = hive();
    EXPECT_NE(text.find("\"UdpIdleMs\"=dword:00001388"), std::string::npos) << text;
    EXPECT_NE(text.find("\"Forward\"=\"udp:127.0.0.1:20003=127.0.0.1:20004\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Blob\"=hex:01,ff,10"), std::string::npos) << text;
    // Parameters may come before the service itself, for the driver started later.
    Result early = run({"set", "later", "Parameters\\Forward", "REG_SZ", "tcp:127.0.0.1:1=127.0.0.1:2"});
    EXPECT_EQ(early.status, 0) << early.err;
    EXPECT_NE(early.out.find("no such service yet"), std::string::npos) << early.out;
    EXPECT_NE(hive().find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\later\\Parameters]"),
              std::string::npos);
    Result after = run({"--json", "query", "alpha"});
    EXPECT_NE(after.out.find("{\"name\":\"UdpIdleMs\",\"type\":\"REG_DWORD\",\"data\":5000}"), std::string::npos)
        << after.out;
}

TEST_F(Zorvctl, LoadOrderNamesTheOwnerOfEachTagAndDeleteTakesTheTagOut) {
    writeInstalledHive();
    Result order = run({"loadorder"});
    ASSERT_EQ(order.status, 0) << order.err;
    EXPECT_NE(order.out.find("PNP_TDI: 4 tags"), std::string::npos) << order.out;
    std::vector<std::string> rows;
    std::istringstream lines(order.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream cells(line);
        std::string position, tag, owner;
        if (cells >> position >> tag >> owner && std::isdigit(static_cast<unsigned char>(position[0])))
            rows.push_back(position + " " + tag + " " + owner);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"1 5 -", "2 9 Tdx", "3 10 alpha", "4 7 -"}));

    Result removed = run({"delete", "alpha"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_NE(removed.out.find("deleted alpha"), std::string::npos);
    EXPECT_EQ(hive().find("Services\\alpha"), std::string::npos) << hive();
    Result json = run({"--json", "loadorder"});
    EXPECT_NE(json.out.find("\"count\":3,\"tags\":[{\"position\":1,\"tag\":5,\"owners\":[]},"
                            "{\"position\":2,\"tag\":9,\"owners\":[\"Tdx\"]},"
                            "{\"position\":3,\"tag\":7,\"owners\":[]}]"),
              std::string::npos)
        << json.out;
}

TEST_F(Zorvctl, ErrorsExitNonZeroWithTheReason) {
    writeInstalledHive();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {{"query", "nosuch"}, 1, "service nosuch: no such service (1060)"},
        {{"start", "nosuch"}, 1, "no such service (1060)"},
        {{"stop", "alpha"}, 1, "stop alpha: service not running (1062)"},
        {{"start", "alpha"}, 1, "start alpha: image system32\\drivers\\alpha.sys below"},
        {{"set", "alpha", "Parameters\\X", "REG_DWORD", "12x"}, 1, "'12x' is not a 32-bit number"},
        {{"set", "alpha", "Parameters\\X", "REG_DWORD", "4294967296"}, 1, "is not a 32-bit number"},
        {{"set", "alpha", "Parameters\\X", "REG_BINARY", "1g"}, 1, "is not hex bytes"},
        {{"set", "alpha", "Parameters\\X", "REG_FOO", "1"}, 1, "unknown type 'REG_FOO'"},
        {{"set", "bad/name", "Parameters\\X", "REG_SZ", "1"}, 1, "service bad/name: invalid name (123)"},
        {{"set", "alpha", "Parameters\\", "REG_SZ", "1"}, 1, "no value name"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"query"}, 2, "query takes 1 argument"},
        {{"--verbose", "services"}, 2, "unknown option '--verbose'"},
        {{}, 2, "usage: zorvctl"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += arg + " ";
        Result result = run(c.args);
        EXPECT_EQ(result.status, c.status) << shown << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << shown << "\n" << result.err;
    }
    // The failed start named the missing image with the Win32 reason.
    EXPECT_NE(run({"start", "alpha"}).err.find("file not found (2)"), std::string::npos);
}

TEST_F(Zorvctl, RefusesAHostRootOrHiveItCannotTrust) {
    writeInstalledHive();
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    Result open = run({"services"});
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find("the host root cannot be used"), std::string::npos) << open.err;
    ASSERT_EQ(chmod(root_.path().c_str(), 0700), 0);

    std::ofstream(root_.path() + "/registry.reg") << "not a registry file\n";
    Result damaged = run({"services"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("registry.reg cannot be read: registry file damaged (1009)"), std::string::npos)
        << damaged.err;
    EXPECT_EQ(hive(), "not a registry file\n");  // never replaced
}

// A device served from another network namespace is not in this namespace's table of Unix
// sockets, yet it is served (its path reaches it from every namespace): it is shown as such,
// with its process, and only a socket nobody accepts on is stale.
TEST_F(Zorvctl, ADeviceServedFromAnotherNetworkNamespaceIsNotStale) {
    if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    ASSERT_TRUE(root_.makeFolder("devices"));
    // Paths made before the fork: the child only makes system calls.
    const std::string elsewhere = root_.path() + "/devices/Ctrlelsewhere", stalePath = root_.path() + "/devices/Ctrlstale";
    auto bound = [](const std::string& path, bool listening) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  (!listening || listen(fd, 4) == 0);
        return ok ? fd : -1;
    };
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char ok = unshare(CLONE_NEWNET) == 0 && bound(elsewhere, true) >= 0 ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    int stale = bound(stalePath, false);
    close(stale);  // its file stays: nobody listens there
    Result json = run({"--json", "devices"});
    Result table = run({"devices"});
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    ASSERT_EQ(ok, 1) << "the namespace or its socket could not be made";
    const std::string pid = std::to_string(server);
    EXPECT_NE(json.out.find("{\"device\":\"\\\\\\\\.\\\\Ctrlelsewhere\",\"listening\":true,\"pid\":" + pid +
                            ",\"process\":\"zorvctl_tests\",\"service\":null,\"otherNetworkNamespace\":true}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"device\":\"\\\\\\\\.\\\\Ctrlstale\",\"listening\":false,\"pid\":null,\"process\":null,"
                            "\"service\":null,\"otherNetworkNamespace\":false}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(table.out.find("listening, in another network namespace  " + pid), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("nobody listens (stale)"), std::string::npos) << table.out;
}

#ifdef ZORVNET_BINARY
// The network driver as a service that lacks its forwarding pairs: the start says what is
// missing and how to give it, in the driver's own words, not only "initialization failed".
TEST_F(Zorvctl, StartOfAServiceThatLacksWhatItNeedsSaysWhat) {
    ASSERT_TRUE(root_.makeFolder("system32/drivers"));
    const std::string image = root_.path() + "/system32/drivers/gamma.sys";
    ASSERT_EQ(std::system(("cp " + quoted(ZORVNET_BINARY) + " " + quoted(image)).c_str()), 0);
    writeHive("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\gamma]\n"
              "\"Type\"=dword:00000001\n\"Start\"=dword:00000003\n"
              "\"ImagePath\"=\"system32\\\\drivers\\\\gamma.sys\"\n");
    const std::string needs = "; set Parameters\\Forward (REG_SZ, pairs such as tcp:127.0.0.1:8080=127.0.0.1:80) "
                              "or Parameters\\Mode to transparent\n";
    Result started = run({"start", "gamma"});
    EXPECT_EQ(started.status, 1);
    EXPECT_EQ(started.err, "zorvctl: start gamma: driver initialization failed (1114), the driver says: no forwarding "
                           "pairs and no transparent mode: no key HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
                           "Services\\gamma\\Parameters" + needs);
    // The key there, the value not.
    ASSERT_EQ(run({"set", "gamma", "Parameters\\UdpIdleMs", "REG_DWORD", "1000"}).status, 0);
    started = run({"start", "gamma"});
    EXPECT_EQ(started.status, 1);
    EXPECT_EQ(started.err, "zorvctl: start gamma: driver initialization failed (1114), the driver says: no forwarding "
                           "pairs and no transparent mode under SYSTEM\\CurrentControlSet\\Services\\gamma\\"
                           "Parameters" + needs);
    EXPECT_NE(run({"services"}).out.find("stopped"), std::string::npos) << "nothing left running";
}
#endif

#if defined(ZORVNET_BINARY) && defined(ZORV_PASSTHROUGH_BINARY)
// The commands docs/host-stand-in.md gives for running zorvnet as a service, run as written by
// bash in a fresh host root, with the installed programs at the prefix it names (and a port
// the kernel picks for the pair). The last one filters until it is stopped.
TEST_F(Zorvctl, TheDocumentedServiceCommandsWorkAsWritten) {
    std::ifstream doc(ZORV_DOCS_DIR "/host-stand-in.md");
    std::string line, script;
    bool found = false, inside = false;
    while (std::getline(doc, line)) {
        if (line.find("To run `zorvnet` as a service of the host root:") != std::string::npos) found = true;
        else if (found && line == "```") {
            if (inside) break;
            inside = true;
        } else if (inside) script += line + "\n";
    }
    ASSERT_FALSE(script.empty()) << "no commands found in the document";
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = script.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        script.replace(at, from.size(), to);
    };
    const std::string prefix = root_.path() + "/prefix", root = root_.path() + "/scratch/root";
    ASSERT_TRUE(root_.makeFolder("prefix/bin") && root_.makeFolder("scratch"));
    for (const char* program : {ZORVCTL_BINARY, ZORVNET_BINARY, ZORV_PASSTHROUGH_BINARY}) {
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        ASSERT_EQ(symlink(program, (prefix + "/bin/" + name).c_str()), 0);
    }
    replace("/opt/zorvapi", prefix);
    replace("tcp:127.0.0.1:8080=127.0.0.1:80", "tcp:127.0.0.1:0=127.0.0.1:9");
    replace("\nzorv_passthrough ", "\nexec zorv_passthrough ");  // so that a signal reaches it

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string path = "PATH=" + prefix + "/bin:/usr/sbin:/usr/bin:/sbin:/bin", hostRoot = "ZORV_HOST_ROOT=" + root;
    char* env[] = {const_cast<char*>(path.c_str()), const_cast<char*>(hostRoot.c_str()), nullptr};
    char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("-e"), const_cast<char*>("-c"),
                    const_cast<char*>(script.c_str()), nullptr};
    pid_t shell = fork();
    if (shell == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execve(argv[0], argv, env);
        _exit(127);
    }
    close(out[1]);
    std::string said;
    char buffer[512];
    while (said.find("filtering through zorvnet") == std::string::npos) {
        pollfd ready{out[0], POLLIN, 0};
        ssize_t n = poll(&ready, 1, 10000) == 1 ? read(out[0], buffer, sizeof buffer) : 0;
        if (n <= 0) break;
        said.append(buffer, size_t(n));
    }
    const bool filtering = said.find("filtering through zorvnet") != std::string::npos;
    kill(shell, SIGTERM);
    int status = 0;
    waitpid(shell, &status, 0);
    close(out[0]);
    setenv("ZORV_HOST_ROOT", root.c_str(), 1);  // for the commands below; the fixture restores it
    Result stopped = run({"stop", "zorvnet"});
    EXPECT_TRUE(filtering) << script << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    for (const char* folder : {"", "/system32", "/system32/drivers"}) {
        struct stat info {};
        ASSERT_EQ(lstat((root + folder).c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}
#endif

#ifdef ZORV_FAKE_DRIVER
TEST_F(Zorvctl, StartsAndStopsADriverAndShowsTheDeviceItServes) {
    ASSERT_TRUE(root_.makeFolder("system32/drivers"));
    const std::string image = root_.path() + "/system32/drivers/beta.sys";
    ASSERT_EQ(std::system(("cp " + quoted(ZORV_FAKE_DRIVER) + " " + quoted(image)).c_str()), 0);
    writeHive("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\beta]\n"
              "\"Type\"=dword:00000001\n\"Start\"=dword:00000003\n"
              "\"ImagePath\"=\"system32\\\\drivers\\\\beta.sys\"\n");

    Result started = run({"start", "beta"});
    ASSERT_EQ(started.status, 0) << started.err;
    long pid = 0;
    ASSERT_EQ(std::sscanf(started.out.c_str(), "started beta (pid %ld)", &pid), 1) << started.out;
    EXPECT_GT(pid, 0);

    Result services = run({"--json", "services"});
    EXPECT_NE(services.out.find("\"state\":\"running\",\"markedForDeletion\":false,\"pid\":" + std::to_string(pid)),
              std::string::npos)
        << services.out;
    Result devices = run({"--json", "devices"});
    EXPECT_NE(devices.out.find("{\"device\":\"\\\\\\\\.\\\\Ctrlbeta\",\"listening\":true,\"pid\":" +
                               std::to_string(pid)),
              std::string::npos)
        << devices.out;
    EXPECT_NE(devices.out.find("\"service\":\"beta\""), std::string::npos) << devices.out;
    EXPECT_NE(run({"start", "beta"}).err.find("start beta: already running (1056)"), std::string::npos);

    // Deleting a running service only marks it; stopping it lets the key go.
    Result marked = run({"delete", "beta"});
    EXPECT_NE(marked.out.find("marked for deletion"), std::string::npos) << marked.out;
    Result stopped = run({"stop", "beta"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("stopped beta"), std::string::npos);
    EXPECT_NE(run({"devices"}).out.find("no devices"), std::string::npos);
    EXPECT_NE(run({"services"}).out.find("no services"), std::string::npos);
}
#endif

}  // namespace
