// zorvnet's configuration: forwarding pairs and limits, from the command line (or, when
// started as a service, from its service key), and the conversions between socket addresses
// and the 28-byte address slots of the driver messages.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorvnet {

// A socket address of family AF_INET or AF_INET6.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    // Port in host order.
    uint16_t port() const;
    // Address bytes (4 or 16) and port, for comparisons and map keys.
    std::string key() const;
};

// "127.0.0.1:8080", "[::1]:8080". Numeric only: a driver resolves no names.
bool parseAddress(const std::string& text, Address& out);
std::string formatAddress(const Address& address);

// Windows socket address slot (family 2 SOCKADDR_IN in 16 bytes, family 23 SOCKADDR_IN6 in
// 28 bytes, port and address in network order) from and to a Linux socket address.
void addressToSlot(const Address& address, unsigned char slot[28]);
bool slotToAddress(const unsigned char slot[28], Address& out);

struct ForwardPair {
    bool udp = false;
    Address listen;
    Address upstream;
};

// Transparent mode: every outbound TCP connection and UDP datagram of this network namespace's
// programs, and inbound TCP connections to the listed ports, are intercepted (see netrules.h);
// with cgroups listed, only those of the programs in them.
struct TransparentConfig {
    static constexpr uint32_t DEFAULT_MARK = 0x5a6e0000;  // high bits: clear of the common small marks

    bool enabled = false;
    std::vector<uint16_t> inboundPorts;
    std::vector<uint32_t> excludeUids;
    // Paths below the cgroup v2 mount (plain: "a/b"); empty for every program.
    std::vector<std::string> cgroups;
    uint32_t mark = DEFAULT_MARK;  // zorvnet's own sockets; mark + 1 marks intercepted packets
};

// What happens to new connections and UDP flows while no library has the device open: they
// wait (hold: TCP in the listen backlog, UDP datagrams dropped), go on without events (pass),
// or are refused (reset: TCP reset, UDP dropped).
enum class Unattached { Hold, Pass, Reset };
bool parseUnattached(const std::string& text, Unattached& out);
// "a/b c" (also separated by ',' or ';'): group paths, each made plain; false with the reason.
bool parseCgroupList(const std::string& text, std::vector<std::string>& out, std::string& error);

// "80,443" (also separated by spaces or ';'), "1000,1001"; false on a bad or empty entry.
bool parsePortList(const std::string& text, std::vector<uint16_t>& out);
bool parseUidList(const std::string& text, std::vector<uint32_t>& out);
// "5a6e0000" or "0x5a6e0000"; neither 0 nor 0xffffffff (mark + 1 must be a mark too).
bool parseMark(const std::string& text, uint32_t& out);

struct Config {
    std::string deviceName = "Ctrlzorvnet";
    TransparentConfig transparent;
    std::vector<ForwardPair> pairs;
    uint32_t udpIdleMs = 60000;       // an endpoint without datagrams this long is closed
    // TCP connections and UDP endpoints together; 0 for as many as the descriptor limit
    // allows, and never more than that.
    uint32_t maxConnections = 0;
    bool printAddresses = false;      // the bound listening addresses on stdout at start
    // After a turn with traffic the loop polls without sleeping for up to this long before it
    // blocks again, so a quick answer is taken without a wake-up; 0 turns it off. An idle
    // driver sleeps.
    uint32_t busyPollUs = DEFAULT_BUSY_POLL_US;
    // A library that can use them is offered the device link's shared rings at OPEN; off, every
    // connection stays on the socket.
    bool sharedRings = true;
    // A library on the shared rings that asks for them at OPEN gets posted writes: its data
    // writes are taken from the request ring without a reply and never refused. Off, every
    // write is answered (for measurement, or as a way out).
    bool postedWrites = true;
    Unattached unattached = Unattached::Hold;
    // Threads that relay connections and endpoints, each its own share of them; 0 for
    // defaultRelayThreads().
    uint32_t relayThreads = 0;

    static constexpr uint32_t DEFAULT_BUSY_POLL_US = 50;
    static constexpr uint32_t MAX_RELAY_THREADS = 64;
    static constexpr uint32_t MAX_BUSY_POLL_US = 10000;
};

// The relaying threads zorvnet starts unless told: one per online core, at most four.
uint32_t defaultRelayThreads();

// The most connections and endpoints `descriptors` open files can carry: a TCP connection
// holds two, an endpoint one; a few stay for the listeners, the device and the loop, and for
// each further relaying thread its own listeners, epoll sets and wake-up.
uint32_t connectionCeiling(uint64_t descriptors, size_t listeners, uint32_t relays = 1);

// "tcp:LISTEN=UPSTREAM" or "udp:LISTEN=UPSTREAM".
bool parsePair(const std::string& text, ForwardPair& out);

// Several pairs separated by spaces, commas or semicolons (the service key's "Forward" value).
bool parsePairList(const std::string& text, std::vector<ForwardPair>& out);

// zorvnet [--name=NAME] [--udp-idle-ms=N] [--max-connections=N] [--busy-poll-us=N] [--shared-rings=0|1]
//         [--posted-writes=0|1] [--relay-threads=N] [--print-addresses] [--config=FILE]
//         [--unattached=hold|pass|reset]
//         [--transparent [--inbound=PORT[,PORT...]] [--exclude-uid=UID[,UID...]] [--cgroup=PATH] [--mark=HEX]]
//         PAIR...
// Pairs are optional with --transparent. --config=FILE reads more of the same from FILE (words
// separated by spaces or line breaks, `#` comments), in its place among the arguments.
// Returns false with a one-line reason in `error`.
bool parseCommandLine(const std::vector<std::string>& args, Config& config, std::string& error);

}  // namespace zorvnet
