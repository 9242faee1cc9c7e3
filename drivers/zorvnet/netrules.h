// The packet rules of transparent mode: one nft table, one policy-routing rule per address
// family and one route table, all owned by this zorvnet. They are made through Debian's `nft`
// and `ip` programs (nftables and iproute2): a whole table goes in as one nft script, which
// the kernel applies atomically, and what is installed reads exactly as `nft list table` and
// `ip rule` show it; speaking nftables' netlink directly would mean encoding its expression
// bytecode by hand for a step that runs once at start and once at stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cgroup.h"

namespace zorvnet {

struct InterceptPlan {
    std::string name;                    // the zorvnet's name (its device is Ctrl<name>)
    uint32_t mark = 0;                   // carried by every socket zorvnet opens; never intercepted
    std::vector<uint32_t> excludeUids;   // their traffic is never intercepted
    uint16_t tcpOutPort = 0;             // transparent listener of outbound TCP
    uint16_t udpOutPort = 0;             // transparent socket of outbound UDP
    uint16_t tcpInPort = 0;              // transparent listener of inbound TCP (0: none)
    uint16_t udpInPort = 0;              // transparent socket of inbound UDP (0: none)
    // Only the sockets of programs in these groups (and below them) are intercepted, when
    // `byGroup`: outbound, the socket that sends; inbound, the one listening or bound on the
    // port. nft resolves each group to its id as the rules load: see setGroups(). That table
    // has no connection-tracking expression, so the namespace's other programs do not pay
    // for conntrack (see groupScript()).
    bool byGroup = false;
    std::vector<ChosenGroup> groups;
};

// The mark set on intercepted packets, which the policy rule routes to the local route table;
// it is also that route table's number and sits next to the own mark.
inline uint32_t interceptMark(uint32_t mark) { return mark + 1; }

// Table name for a zorvnet name: letters, digits kept; every other byte (and '_') as _xx, so
// that two names never share a table.
std::string tableName(const std::string& name);

// Policy-rule preference; below the main table's 32766.
constexpr uint32_t RULE_PRIORITY = 32000;

// Where the programs are taken from: the system's own folders, never $PATH, which whoever
// starts zorvnet controls.
inline std::vector<std::string> systemProgramFolders() { return {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}; }

class NetRules {
public:
    // `programFolders`: where `nft` and `ip` are looked for, in order.
    explicit NetRules(std::vector<std::string> programFolders = systemProgramFolders())
        : folders_(std::move(programFolders)) {}
    ~NetRules() { remove(); }
    NetRules(const NetRules&) = delete;
    NetRules& operator=(const NetRules&) = delete;

    // Replaces whatever a previous zorvnet of this name left behind, then installs the plan.
    // False with a one-line reason; nothing of this zorvnet is left installed then.
    bool install(const InterceptPlan& plan, std::string& error);

    // Replaces the listed inbound ports that currently have a local listener (TCP) or a local
    // socket (UDP).
    bool setOpenInboundPorts(const std::vector<uint16_t>& tcp, const std::vector<uint16_t>& udp, std::string& error);

    // Replaces the chosen groups (of a plan `byGroup`) in one step: a group made anew since
    // the rules loaded has another id, which the rules know only once they are given it again.
    bool setGroups(const std::vector<ChosenGroup>& groups, std::string& error);

    // Takes out the table, the rules and the route table. Idempotent.
    void remove();

    bool installed() const { return installed_; }

    // The nft script of a plan, as installed (without the leading removal).
    static std::string script(const InterceptPlan& plan);

private:
    static std::string groupScript(const InterceptPlan& plan);
    using GroupRuleSink = std::function<void(const char* chain, const std::string& rule)>;
    static void groupRules(const InterceptPlan& plan, const GroupRuleSink& add);
    static std::string inputChain(const InterceptPlan& plan, const std::string& more);
    void removeFor(const std::string& name, uint32_t mark);
    // runProgram() with the program `argv[0]` taken from the program folders.
    int run(std::vector<std::string> argv, const std::string& input, std::string& output) const;

    std::vector<std::string> folders_;
    InterceptPlan plan_;
    bool installed_ = false;
};

// How long one run of `nft` or `ip` may take before it is taken for hung.
constexpr std::chrono::milliseconds PROGRAM_BOUND{10000};

// Runs the program at the path `argv[0]` with `input` on its standard input; its exit code, or
// -1 when it could not be run. Its standard output and error are kept in `output`. A program
// still running after `bound` is killed (and reaped): -1, with `output` saying so.
int runProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output,
               std::chrono::milliseconds bound = PROGRAM_BOUND);

}  // namespace zorvnet
