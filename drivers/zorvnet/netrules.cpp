#include "netrules.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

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

int runProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output,
               std::chrono::milliseconds bound) {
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
    // The input goes in and the output comes out side by side, each as far as its pipe lets
    // it, until the program closes its output or its time is up. A program that stops reading
    // early gets EPIPE, not SIGPIPE.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int ready = poll(fds, in[1] >= 0 ? 2 : 1, int(std::min<long long>(left.count() + 1, 60000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (in[1] >= 0 && fds[1].revents != 0) {
            ssize_t n = write(in[1], input.data() + written, input.size() - written);
            if (n > 0) written += size_t(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
        if (fds[0].revents != 0) {
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            if (output.size() < 65536) output.append(buffer, size_t(n));
        }
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    // A program may close its output and still not end: the bound holds for its exit too.
    int status = 0;
    while (!timedOut) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) timedOut = true;
        else poll(nullptr, 0, 5);
    }
    if (timedOut) {
        kill(pid, SIGKILL);  // still ours to signal: it is not reaped until below
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (timedOut) {
        output = program + ": did not finish within " + std::to_string(bound.count()) + " ms, killed";
        return -1;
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

// The table of a plan `byGroup`. Outside the chosen groups every packet leaves each chain after
// its first test (the socket's group in output, the mark in prerouting), and no rule has a `ct`
// expression, so connection tracking is not switched on in the namespace for them. The chosen
// programs' own connections are followed by the table's sets instead: an intercepted TCP
// connection by its addresses from its SYN to its FIN or reset, and a UDP exchange that a peer
// outside started with a chosen program, whose answers are then not taken for new flows.
namespace {

// How long a followed connection is kept without a packet of the program's (the time
// connection tracking gives an established one), after its FIN or a reset, and how long a
// peer's UDP exchange is remembered after its last datagram.
constexpr const char* FLOW_TIMEOUT = "5d";
constexpr const char* CLOSING_TIMEOUT = "2m";
constexpr const char* PEER_TIMEOUT = "2m";
constexpr const char* FOLLOWED_CAPACITY = "65536";

struct Family {
    const char* suffix;   // of the sets and chains: "4" or "6"
    const char* address;  // nft's type of its addresses
    const char* ip;       // and the keyword of its header
};
constexpr Family FAMILIES[] = {{"4", "ipv4_addr", "ip"}, {"6", "ipv6_addr", "ip6"}};

// The program's side of a packet as a set key: its address and port, then the peer's. `own`
// is the side that sent the packet (the program's); otherwise it is the receiver.
std::string key(const Family& f, const char* proto, bool own) {
    const std::string ip = f.ip, p = proto;
    return own ? ip + " saddr . " + p + " sport . " + ip + " daddr . " + p + " dport"
               : ip + " daddr . " + p + " dport . " + ip + " saddr . " + p + " sport";
}

// "1000, 1001": the excluded uids as an nft list.
std::string uidList(const InterceptPlan& plan) {
    std::string list;
    for (uint32_t uid : plan.excludeUids) list += (list.empty() ? "" : ", ") + std::to_string(uid);
    return list;
}

// The table's first lines, the same in both kinds of table: the sets of the --inbound ports
// with a local listener or socket, which setOpenInboundPorts() fills.
std::string tableHead(const InterceptPlan& plan) {
    return "table inet " + tableName(plan.name) + " {\n\tset inbound_tcp {\n\t\ttype inet_service\n\t}\n" +
           "\tset inbound_udp {\n\t\ttype inet_service\n\t}\n";
}

}  // namespace

// The rules that name the chosen groups, each given to `add` with its chain: the output
// chain's (a chosen program's socket goes to chosen_out), chosen_in's (an inbound connection
// or datagram for a chosen program's server) and udp_peers' (a peer's datagram to a chosen
// program). These are what setGroups() replaces.
void NetRules::groupRules(const InterceptPlan& plan, const GroupRuleSink& add) {
    const std::string markSet = " meta mark set " + hex(interceptMark(plan.mark));
    for (const ChosenGroup& group : plan.groups) {
        const std::string socket = "socket cgroupv2 level " + std::to_string(group.level) + " \"" + group.rulePath + "\"";
        add("output", socket + " goto chosen_out");
        // Inbound, the lookup finds the local socket on the port: the listener of a SYN, the
        // bound socket of a datagram.
        if (plan.tcpInPort != 0)
            add("chosen_in", "tcp dport @inbound_tcp " + socket + " tproxy to :" + std::to_string(plan.tcpInPort) +
                                 markSet + " accept");
        if (plan.udpInPort != 0)
            add("chosen_in", "udp dport @inbound_udp " + socket + " tproxy to :" + std::to_string(plan.udpInPort) +
                                 markSet + " accept");
        add("udp_peers", socket + " goto udp_peer");
    }
}

std::string NetRules::groupScript(const InterceptPlan& plan) {
    const std::string own = hex(plan.mark), intercept = hex(interceptMark(plan.mark));
    const std::string markSet = " meta mark set " + intercept, excluded = uidList(plan);
    std::string s = tableHead(plan);
    for (const Family& f : FAMILIES) {
        const std::string type = std::string(f.address) + " . inet_service . " + f.address + " . inet_service";
        for (const char* set : {"flows", "closing", "peers"})
            s += std::string("\tset ") + set + f.suffix + " {\n\t\ttype " + type + "\n\t\tsize " + FOLLOWED_CAPACITY +
                 "\n\t\tflags dynamic,timeout\n\t}\n";
    }
    std::map<std::string, std::string> chains;
    groupRules(plan, [&](const char* chain, const std::string& rule) { chains[chain] += "\t\t" + rule + "\n"; });
    const std::string &output = chains["output"], &chosenIn = chains["chosen_in"], &udpPeers = chains["udp_peers"];
    // Only a chosen program's socket goes past the output chain's group rules.
    s += "\tchain output {\n\t\ttype route hook output priority mangle; policy accept;\n" + output + "\t}\n";
    s += "\tchain chosen_out {\n";
    s += "\t\tmeta mark " + own + " return\n";
    s += "\t\toifname \"lo\" return\n";
    s += "\t\tfib daddr type { local, broadcast, multicast } return\n";
    if (!excluded.empty()) s += "\t\tmeta skuid { " + excluded + " } return\n";
    s += "\t\tmeta nfproto . meta l4proto vmap { ipv4 . tcp : goto tcp4, ipv6 . tcp : goto tcp6, ipv4 . udp : goto udp4, "
         "ipv6 . udp : goto udp6 }\n\t}\n";
    for (const Family& f : FAMILIES) {
        const std::string n = f.suffix, k = key(f, "tcp", true);
        // A SYN starts a followed connection; with no room left to follow it, it is refused
        // rather than let past the filter. A connection that existed before, or one a peer
        // started with a server of the group, is in none of the sets and is left alone.
        s += "\tchain tcp" + n + " {\n";
        s += "\t\ttcp flags & (syn | ack) == syn update @flows" + n + " { " + k + " timeout " + FLOW_TIMEOUT + " }" +
             markSet + "\n";
        s += "\t\ttcp flags & (syn | ack) == syn meta mark " + intercept + " delete @closing" + n + " { " + k + " }\n";
        s += "\t\ttcp flags & (syn | ack) == syn meta mark " + intercept + " return\n";
        s += "\t\ttcp flags & (syn | ack) == syn drop\n";
        s += "\t\t" + k + " @closing" + n + markSet + " return\n";
        s += "\t\ttcp flags & (fin | rst) != 0 " + k + " @flows" + n + " update @flows" + n + " { " + k + " timeout " +
             CLOSING_TIMEOUT + " } add @closing" + n + " { " + k + " timeout " + CLOSING_TIMEOUT + " }" + markSet +
             " return\n";
        s += "\t\t" + k + " @flows" + n + " update @flows" + n + " { " + k + " timeout " + FLOW_TIMEOUT + " }" +
             markSet + "\n\t}\n";
        // UDP: every datagram of a chosen program is intercepted, except its answers within an
        // exchange that a peer started.
        const std::string u = key(f, "udp", true);
        s += "\tchain udp" + n + " {\n\t\t" + u + " @peers" + n + " return\n\t\tmeta mark set " + intercept + "\n\t}\n";
    }
    s += "\tchain prerouting {\n\t\ttype filter hook prerouting priority mangle; policy accept;\n";
    s += "\t\tmeta mark vmap { " + intercept + " : goto intercepted, " + own + " : goto from_zorvnet }\n";
    // Inbound, only what is addressed to the host itself: a packet for another network that
    // the host merely routes (or refuses to) is none of zorvnet's business. A later packet of
    // an intercepted connection finds zorvnet's socket by the kernel's own lookup.
    if (plan.tcpInPort != 0)
        s += "\t\ttcp dport @inbound_tcp tcp flags & (syn | ack) == syn iifname != \"lo\" fib daddr type local goto chosen_in\n";
    if (plan.udpInPort != 0)
        s += "\t\tudp dport @inbound_udp iifname != \"lo\" fib daddr type local goto chosen_in\n";
    s += "\t}\n";
    s += "\tchain chosen_in {\n" + chosenIn + "\t}\n";
    // A chosen program's packets, routed to loopback by their mark, are handed to zorvnet.
    s += "\tchain intercepted {\n\t\tiifname != \"lo\" return\n";
    s += "\t\tmeta l4proto tcp tproxy to :" + std::to_string(plan.tcpOutPort) + " accept\n";
    s += "\t\tmeta l4proto udp tproxy to :" + std::to_string(plan.udpOutPort) + " accept\n\t}\n";
    // zorvnet's reset of an intercepted connection (a block, a failed upstream) ends its following.
    s += "\tchain from_zorvnet {\n";
    for (const Family& f : FAMILIES) {
        const std::string n = f.suffix, k = key(f, "tcp", false);
        s += "\t\ttcp flags & rst != 0 " + k + " @flows" + n + " update @flows" + n + " { " + k + " timeout " +
             CLOSING_TIMEOUT + " } add @closing" + n + " { " + k + " timeout " + CLOSING_TIMEOUT + " }\n";
    }
    s += "\t}\n";
    s += inputChain(plan, "\t\tmeta l4proto udp iifname != \"lo\" goto udp_peers\n");
    s += "\tchain udp_peers {\n" + udpPeers + "\t}\n";
    s += "\tchain udp_peer {\n";
    for (const Family& f : FAMILIES)
        s += std::string("\t\tmeta nfproto ") + (f.suffix[0] == '4' ? "ipv4" : "ipv6") + " update @peers" + f.suffix +
             " { " + key(f, "udp", false) + " timeout " + PEER_TIMEOUT + " }\n";
    s += "\t}\n}\n";
    return s;
}

// The input chain: the transparent sockets take only what the rules handed them, which carries
// the mark; a connection or datagram sent to them directly is refused before it reaches them.
std::string NetRules::inputChain(const InterceptPlan& plan, const std::string& more) {
    const std::string intercept = hex(interceptMark(plan.mark));
    std::string tcpPorts = std::to_string(plan.tcpOutPort), udpPorts = std::to_string(plan.udpOutPort);
    if (plan.tcpInPort != 0) tcpPorts += ", " + std::to_string(plan.tcpInPort);
    if (plan.udpInPort != 0) udpPorts += ", " + std::to_string(plan.udpInPort);
    std::string s = "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n";
    s += "\t\tmeta mark != " + intercept + " tcp dport { " + tcpPorts + " } reject with tcp reset\n";
    s += "\t\tmeta mark != " + intercept + " udp dport { " + udpPorts + " } drop\n";
    return s + more + "\t}\n";
}

std::string NetRules::script(const InterceptPlan& plan) {
    if (plan.byGroup) return groupScript(plan);
    const std::string own = hex(plan.mark), intercept = hex(interceptMark(plan.mark)), excluded = uidList(plan);
    std::string s = tableHead(plan);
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
        s += "\t\tiifname != \"lo\" fib daddr type local tcp dport @inbound_tcp tcp flags & (syn | ack) == syn tproxy to :" +
             in + " meta mark set " + intercept + " ct mark set " + intercept + " accept\n";
    }
    if (plan.udpInPort != 0) {
        const std::string in = std::to_string(plan.udpInPort);
        s += "\t\tiifname != \"lo\" ct mark " + intercept + " meta l4proto udp tproxy to :" + in + " meta mark set " +
             intercept + " accept\n";
        s += "\t\tiifname != \"lo\" fib daddr type local udp dport @inbound_udp ct state new tproxy to :" + in +
             " meta mark set " + intercept + " ct mark set " + intercept + " accept\n";
    }
    s += "\t}\n";
    s += inputChain(plan, "");
    s += "}\n";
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
    std::string s;
    for (const char* chain : {"output", "chosen_in", "udp_peers"}) s += "flush chain " + table + chain + "\n";
    groupRules(next, [&](const char* chain, const std::string& rule) { s += "add rule " + table + chain + " " + rule + "\n"; });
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
