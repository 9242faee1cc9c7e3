#include "netrules.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace zorvnet {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The first of `folders` that holds an executable `name`; empty when none does.
std::string findProgram(const std::string& name, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t newline = text.find('\n');
    if (newline != std::string::npos) text = text.substr(0, newline);  // one line in reports
    return text;
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output) {
    output.clear();
    if (argv.empty()) return -1;
    const std::string& program = argv[0];
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The child starts with default signal dispositions and an empty mask, whatever ours are.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        output = program + ": " + std::strerror(spawned);
        return -1;
    }
    // The scripts are small; a program that stops reading early gets EPIPE, not SIGPIPE.
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += size_t(n);
    }
    close(in[1]);
    char buffer[4096];
    for (;;) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output.size() < 65536) output.append(buffer, size_t(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int NetRules::run(std::vector<std::string> argv, const std::string& input, std::string& output) const {
    std::string program = findProgram(argv[0], folders_);
    if (program.empty()) {
        output = argv[0] + ": not found";
        return -1;
    }
    argv[0] = program;
    return runProgram(argv, input, output);
}

std::string tableName(const std::string& name) {
    std::string table = "zorvnet_";
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            table.push_back(char(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "_%02x", c);
            table += escaped;
        }
    }
    return table;
}

// The rules of the chain `chosen_in` (inbound) or `chosen_out`, one per group and protocol,
// each line begun with `prefix` (a tab in the table's script, "add rule inet T C " in a change).
std::string NetRules::groupRules(const InterceptPlan& plan, bool inbound, const std::string& prefix) {
    const std::string intercept = hex(interceptMark(plan.mark));
    const std::string marks = " meta mark set " + intercept + " ct mark set " + intercept;
    std::string s;
    for (const ChosenGroup& group : plan.groups) {
        const std::string socket = "socket cgroupv2 level " + std::to_string(group.level) + " \"" + group.rulePath + "\"";
        if (!inbound) {
            s += prefix + socket + " meta l4proto { tcp, udp }" + marks + " return\n";
            continue;
        }
        // Inbound, the lookup finds the local socket on the port: the listener of a SYN, the
        // bound socket of a datagram.
        if (plan.tcpInPort != 0)
            s += prefix + "tcp dport @inbound_tcp tcp flags & (syn | ack) == syn " + socket + " tproxy to :" +
                 std::to_string(plan.tcpInPort) + marks + " accept\n";
        if (plan.udpInPort != 0)
            s += prefix + "udp dport @inbound_udp ct state new " + socket + " tproxy to :" +
                 std::to_string(plan.udpInPort) + marks + " accept\n";
    }
    return s;
}

std::string NetRules::script(const InterceptPlan& plan) {
    const std::string own = hex(plan.mark), intercept = hex(interceptMark(plan.mark));
    std::string excluded;
    for (uint32_t uid : plan.excludeUids) excluded += (excluded.empty() ? "" : ", ") + std::to_string(uid);
    std::string s = "table inet " + tableName(plan.name) + " {\n";
    s += "\tset inbound_tcp {\n\t\ttype inet_service\n\t}\n";
    s += "\tset inbound_udp {\n\t\ttype inet_service\n\t}\n";
    // The chosen groups' own chains, reached from the output and prerouting chains below.
    if (plan.byGroup) {
        s += "\tchain chosen_out {\n" + groupRules(plan, false, "\t\t") + "\t}\n";
        s += "\tchain chosen_in {\n" + groupRules(plan, true, "\t\t") + "\t}\n";
    }
    // Local programs' new traffic to other hosts is marked; the mark routes it to the local
    // route table, through loopback, where the prerouting chain hands it to zorvnet.
    s += "\tchain output {\n\t\ttype route hook output priority mangle; policy accept;\n";
    // The connection mark keeps an intercepted connection going to zorvnet after its first
    // packet. Only a SYN starts one: a connection that existed before zorvnet started (which
    // conntrack may only now pick up, as new) is left as it is.
    s += "\t\tmeta mark " + own + " return\n";
    s += "\t\tct direction reply return\n";
    s += "\t\tct mark " + intercept + " meta mark set " + intercept + " return\n";
    s += "\t\ttcp flags & (syn | ack) != syn return\n";
    s += "\t\tct state != new return\n";
    s += "\t\toifname \"lo\" return\n";
    s += "\t\tfib daddr type { local, broadcast, multicast } return\n";
    if (!excluded.empty()) s += "\t\tmeta skuid { " + excluded + " } return\n";
    if (plan.byGroup)
        s += "\t\tjump chosen_out\n\t}\n";
    else
        s += "\t\tmeta l4proto { tcp, udp } meta mark set " + intercept + " ct mark set " + intercept + "\n\t}\n";
    s += "\tchain prerouting {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n";
    s += "\t\tmeta mark " + own + " return\n";
    s += "\t\tct direction reply return\n";
    s += "\t\tiifname \"lo\" meta mark " + intercept + " meta l4proto tcp tproxy to :" +
         std::to_string(plan.tcpOutPort) + " accept\n";
    s += "\t\tiifname \"lo\" meta mark " + intercept + " meta l4proto udp tproxy to :" +
         std::to_string(plan.udpOutPort) + " accept\n";
    // Inbound, only what is addressed to the host itself: a packet for another network that
    // the host merely routes (or refuses to) is none of zorvnet's business.
    if (plan.tcpInPort != 0) {
        const std::string in = std::to_string(plan.tcpInPort);
        s += "\t\tiifname != \"lo\" ct mark " + intercept + " meta l4proto tcp tproxy to :" + in + " meta mark set " +
             intercept + " accept\n";
        if (!plan.byGroup)
            s += "\t\tiifname != \"lo\" fib daddr type local tcp dport @inbound_tcp tcp flags & (syn | ack) == syn tproxy to :" +
                 in + " meta mark set " + intercept + " ct mark set " + intercept + " accept\n";
    }
    if (plan.udpInPort != 0) {
        const std::string in = std::to_string(plan.udpInPort);
        s += "\t\tiifname != \"lo\" ct mark " + intercept + " meta l4proto udp tproxy to :" + in + " meta mark set " +
             intercept + " accept\n";
        if (!plan.byGroup)
            s += "\t\tiifname != \"lo\" fib daddr type local udp dport @inbound_udp ct state new tproxy to :" + in +
                 " meta mark set " + intercept + " ct mark set " + intercept + " accept\n";
    }
    if (plan.byGroup && (plan.tcpInPort != 0 || plan.udpInPort != 0))
        s += "\t\tiifname != \"lo\" fib daddr type local jump chosen_in\n";
    s += "\t}\n";
    // The transparent sockets take only what the rules above handed them, which carries the
    // mark; a connection or datagram sent to them directly is refused before it reaches them.
    std::string tcpPorts = std::to_string(plan.tcpOutPort), udpPorts = std::to_string(plan.udpOutPort);
    if (plan.tcpInPort != 0) tcpPorts += ", " + std::to_string(plan.tcpInPort);
    if (plan.udpInPort != 0) udpPorts += ", " + std::to_string(plan.udpInPort);
    s += "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n";
    s += "\t\tmeta mark != " + intercept + " tcp dport { " + tcpPorts + " } reject with tcp reset\n";
    s += "\t\tmeta mark != " + intercept + " udp dport { " + udpPorts + " } drop\n";
    s += "\t}\n}\n";
    return s;
}

void NetRules::removeFor(const std::string& name, uint32_t mark) {
    std::string ignored;
    const std::string table = std::to_string(interceptMark(mark)), markText = hex(interceptMark(mark));
    // "add" first so that the delete succeeds whether or not a table was left behind.
    run({"nft", "-f", "-"}, "add table inet " + tableName(name) + "\ndelete table inet " + tableName(name) + "\n",
        ignored);
    for (const char* family : {"-4", "-6"}) {
        // Only a rule with our mark, our table and our preference is ours.
        for (int i = 0; i < 16; ++i)
            if (run({"ip", family, "rule", "del", "priority", std::to_string(RULE_PRIORITY), "fwmark", markText,
                     "lookup", table},
                    "", ignored) != 0)
                break;
        // Only our route: the table may hold someone else's as well.
        run({"ip", family, "route", "del", "local", "default", "dev", "lo", "table", table}, "", ignored);
    }
}

bool NetRules::install(const InterceptPlan& plan, std::string& error) {
    remove();
    removeFor(plan.name, plan.mark);  // what a killed zorvnet of this name left
    plan_ = plan;
    installed_ = true;  // from here on remove() undoes whatever part went in
    std::string output;
    const std::string table = std::to_string(interceptMark(plan.mark)), markText = hex(interceptMark(plan.mark));
    if (run({"nft", "-f", "-"}, script(plan), output) != 0) {
        error = "nft: " + trimmed(output);
        remove();
        return false;
    }
    for (const char* family : {"-4", "-6"}) {
        if (run({"ip", family, "route", "add", "local", "default", "dev", "lo", "table", table}, "", output) != 0 ||
            run({"ip", family, "rule", "add", "priority", std::to_string(RULE_PRIORITY), "fwmark", markText, "lookup",
                 table},
                "", output) != 0) {
            error = std::string("ip ") + family + ": " + trimmed(output);
            remove();
            return false;
        }
    }
    return true;
}

bool NetRules::setOpenInboundPorts(const std::vector<uint16_t>& tcp, const std::vector<uint16_t>& udp,
                                   std::string& error) {
    if (!installed_) return false;
    std::string s;
    for (const auto& [name, ports] : {std::make_pair("inbound_tcp", &tcp), std::make_pair("inbound_udp", &udp)}) {
        std::string set = "inet " + tableName(plan_.name) + " " + name;
        s += "flush set " + set + "\n";
        if (ports->empty()) continue;
        s += "add element " + set + " { ";
        for (size_t i = 0; i < ports->size(); ++i) s += (i ? ", " : "") + std::to_string((*ports)[i]);
        s += " }\n";
    }
    std::string output;
    if (run({"nft", "-f", "-"}, s, output) != 0) {
        error = "nft: " + trimmed(output);
        return false;
    }
    return true;
}

bool NetRules::setGroups(const std::vector<ChosenGroup>& groups, std::string& error) {
    if (!installed_ || !plan_.byGroup) return false;
    InterceptPlan next = plan_;
    next.groups = groups;
    const std::string table = "inet " + tableName(plan_.name) + " ";
    std::string s = "flush chain " + table + "chosen_out\nflush chain " + table + "chosen_in\n" +
                    groupRules(next, false, "add rule " + table + "chosen_out ") +
                    groupRules(next, true, "add rule " + table + "chosen_in ");
    std::string output;
    if (run({"nft", "-f", "-"}, s, output) != 0) {
        error = "nft: " + trimmed(output);
        return false;
    }
    plan_ = next;
    return true;
}

void NetRules::remove() {
    if (!installed_) return;
    installed_ = false;
    removeFor(plan_.name, plan_.mark);
}

}  // namespace zorvnet
