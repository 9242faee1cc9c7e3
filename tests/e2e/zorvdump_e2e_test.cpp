// zorvdump through zorvnet: the capture it writes, read back with tshark, holds every byte of
// each direction of each connection and every datagram, with no warning; --live shows each
// connection open and close; --filter keeps only the connections asked for.
#include "e2e.h"

#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "capture/capture.h"
#include "driver_double.h"
#include "trace.h"
#include "zorvdump/dump_filter.h"

namespace e2e {
namespace {

// A command's standard output (its errors go to `errors` when given).
std::string run(const std::string& command, std::string* errors = nullptr) {
    // The process id in the name keeps test programs running side by side from sharing an error
    // file.
    std::string errorFile = std::filesystem::temp_directory_path() / ("zorvdump-test-" + std::to_string(getpid()));
    std::string out;
    // popen gives only standard output, so the shell sends standard error to the file. The
    // redirection is appended last and so applies to the end of the command given.
    if (FILE* pipe = popen((command + " 2>" + errorFile).c_str(), "r")) {
        char buffer[65536];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        // pclose waits for the command to end, so the error file is complete before it is read.
        pclose(pipe);
    }
    std::ifstream errorText(errorFile);
    std::string text((std::istreambuf_iterator<char>(errorText)), std::istreambuf_iterator<char>());
    if (errors) *errors = text;
    std::remove(errorFile.c_str());
    return out;
}

// Turns each pair of hex digits into one byte: "6869" gives "hi". An odd digit at the end is
// dropped, and a pair that does not start with a hex digit makes stoi throw.
std::string unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// What tshark's raw follow of one TCP stream gives: both nodes and the bytes each sent.
struct Followed {
    std::string node0, node1;  // address:port
    std::string from0, from1;
};

// Runs tshark's follow and sorts its lines by shape: a line starting with a tab is hex from node
// 1, a line of hex digits alone is from node 0. So "\t70696e67" adds "ping" to from1. Headings and
// rulers contain other characters and fall through. Streams are numbered from 0 in the order they
// appear in the capture.
Followed follow(const std::string& capture, int stream) {
    std::istringstream lines(run("tshark -r " + capture + " -q -z follow,tcp,raw," + std::to_string(stream)));
    Followed f;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Node 0: ", 0) == 0) f.node0 = line.substr(8);
        else if (line.rfind("Node 1: ", 0) == 0) f.node1 = line.substr(8);
        else if (!line.empty() && line[0] == '\t') f.from1 += unhex(line.substr(1));
        else if (!line.empty() && line.find_first_not_of("0123456789abcdef") == std::string::npos)
            f.from0 += unhex(line);
    }
    return f;
}

// One line per packet: the fields asked for, tab-separated, with checksums checked.
std::vector<std::string> fields(const std::string& capture, const std::string& names, const std::string& filter = "") {
    std::string command = "tshark -r " + capture +
                          " -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE -o ip.check_checksum:TRUE -T fields";
    // The names come as one space-separated string, and each becomes its own -e option. Their
    // order is the order of the columns in a row.
    std::istringstream words(names);
    for (std::string name; words >> name;) command += " -e " + name;
    // Single quotes keep the shell away from operators such as || and ==, so a filter must not
    // contain a single quote itself.
    if (!filter.empty()) command += " -Y '" + filter + "'";
    std::istringstream lines(run(command));
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    return rows;
}

// Every expert note tshark makes of the capture is below a warning, every checksum is good,
// and reading it prints nothing but tshark's own notice about running as root.
void expectCleanCapture(const std::string& capture) {
    // One section and one interface, first; then packets only.
    std::ifstream file(capture, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> blocks;
    // Each pcapng block starts with its type and its total length, four bytes each, so at least
    // eight bytes must remain to read both.
    for (size_t at = 0; at + 8 <= bytes.size();) {
        uint32_t length = zorvtest::getU32(reinterpret_cast<const unsigned char*>(bytes.data()) + at + 4);
        blocks.push_back(zorvtest::getU32(reinterpret_cast<const unsigned char*>(bytes.data()) + at));
        // A block is at least 12 bytes, its type and two copies of the length, and is padded to 4.
        // Stopping here also keeps a length of 0 from looping forever.
        if (length < 12 || length % 4 != 0) break;
        at += length;
    }
    ASSERT_GE(blocks.size(), 2u);
    // In pcapng, 0x0A0D0D0A is the section header, 1 an interface description and 6 an enhanced
    // packet. The check of at least two blocks above makes these indexes and begin() + 2 valid.
    EXPECT_EQ(blocks[0], 0x0A0D0D0Au);
    EXPECT_EQ(blocks[1], 1u);
    EXPECT_EQ(std::count(blocks.begin() + 2, blocks.end(), 6u), std::ptrdiff_t(blocks.size() - 2));
    std::string errors;
    // The packet list itself is thrown away; only what tshark writes to standard error matters
    // here.
    run("tshark -r " + capture, &errors);
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.find("Running as user"), std::string::npos) << line;
    // Clean streams: nothing for TCP analysis to remark (retransmissions, duplicate acks, gaps).
    EXPECT_TRUE(fields(capture, "frame.number", "tcp.analysis.flags").empty());
    // Severities are compared as numbers, and this value itself already fails.
    constexpr long WARNING = 0x00600000;
    for (const std::string& row : fields(capture, "_ws.expert.severity ip.checksum.status tcp.checksum.status "
                                                  "udp.checksum.status")) {
        std::istringstream columns(row);
        std::string severities, ip, tcp, udp;
        std::getline(columns, severities, '\t');
        std::getline(columns, ip, '\t');
        std::getline(columns, tcp, '\t');
        std::getline(columns, udp, '\t');
        // One packet can have several expert notes, which tshark joins with commas in the one
        // column. A packet without notes leaves the column empty.
        std::istringstream each(severities);
        for (std::string severity; std::getline(each, severity, ',');)
            if (!severity.empty()) {
                EXPECT_LT(std::stol(severity), WARNING) << row;
            }
        if (!ip.empty()) {
            EXPECT_EQ(ip, "1") << row;  // IPv6 has no header checksum
        }
        // A packet is either TCP or UDP, so one of the two columns is empty and the joined text is
        // "1" when the other is good. A bad checksum, or a packet with neither, gives some other
        // text.
        EXPECT_EQ(tcp + udp, "1") << row;
    }
}

uint16_t localPort(int fd) { return boundPort(fd); }

TEST(ZorvdumpEndToEnd, CaptureHoldsEveryByteOfEachDirectionAndLiveShowsEachConnection) {
    // Answers only after the client has ended its request, with 2n + 1 bytes for n received: 5
    // bytes get 11, 100000 get 200001. The two directions therefore differ in length, and swapping
    // them in the capture would show.
    TcpServer server([](int fd, const std::atomic<bool>&) {
        std::string request = receiveAll(fd, deadlineIn(LIMIT_MS));
        sendAll(fd, pattern(request.size() * 2 + 1, uint32_t(request.size())), deadlineIn(LIMIT_MS));
        shutdown(fd, SHUT_WR);
        receiveAll(fd, deadlineIn(LIMIT_MS));
    });
    UdpEcho echo;
    Installation installation("");
    std::vector<uint16_t> bound;
    // Both rules ask for port 0, so the ports really bound come back in the vector, in the order
    // of the rules: TCP first, then UDP.
    ASSERT_TRUE(installation.startByHand("zn", tcpPair(0, server.port()) + " " + udpPair(0, echo.port()), &bound));
    const uint16_t tcpListen = bound[0], udpListen = bound[1];
    const std::string capture = installation.root() + "/traffic.pcapng";
    Program dump({ZORVDUMP_BINARY, "-w", capture, "--live", "zn"});
    // No client connects before this line appears; a connection opened earlier might be missing
    // from the capture.
    ASSERT_NE(dump.line(dump.err).find("filtering through zn"), std::string::npos);

    // Two connections: one small, one larger than a synthesized segment both ways.
    struct Sent {
        std::string client, request, answer;
    };
    std::vector<Sent> sent;
    for (size_t size : {size_t(5), size_t(100000)}) {
        int client = connectTcp(tcpListen);
        ASSERT_GE(client, 0);
        // The local port is read while the socket is open, since it can't be asked for after
        // close.
        Sent s{"127.0.0.1:" + std::to_string(localPort(client)), pattern(size, uint32_t(size) + 7), {}};
        ASSERT_TRUE(sendAll(client, s.request, deadlineIn(LIMIT_MS)));
        // This half-close ends the request. Without it the server would go on reading and not
        // answer until its deadline.
        shutdown(client, SHUT_WR);
        s.answer = receiveAll(client, deadlineIn(LIMIT_MS));
        ASSERT_EQ(s.answer.size(), size * 2 + 1);
        close(client);
        sent.push_back(s);
    }
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(udpListen);
    // Both datagrams leave from one socket, which makes them one flow. Waiting for each echo
    // before the next send fixes the order of the four packets compared below.
    for (const char* datagram : {"first datagram", "second"}) {
        sendto(udp, datagram, strlen(datagram), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        char back[64];
        ASSERT_TRUE(waitFor(udp, POLLIN, deadlineIn(LIMIT_MS)));
        ASSERT_EQ(recv(udp, back, sizeof back, 0), ssize_t(strlen(datagram)));
    }
    const std::string udpPort = std::to_string(localPort(udp)), udpClient = "127.0.0.1:" + udpPort;
    close(udp);
    // The clients are this process, on this host: zorvnet found it as their owner.
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    // The owner as zorvdump is expected to print it: process id, user id, process name and path of
    // the executable.
    const std::string self = "pid " + std::to_string(getpid()) + " uid " + std::to_string(getuid()) + " " + comm +
                             " " + std::filesystem::read_symlink("/proc/self/exe").string();
    // Both closes reported before the capture ends.
    std::vector<std::string> live;
    // Five lines are due while the program runs: an open and a close for each of the two TCP
    // connections, and the open of the UDP socket. An empty line ends the wait early, and the
    // checks below then fail on what is absent.
    while (live.size() < 5) {
        std::string line = dump.line(dump.out);
        if (line.empty()) break;
        live.push_back(line);
    }
    ASSERT_EQ(dump.stop(), 0);
    // The UDP socket, which zorvnet closes only after its idle timeout, gets its close at the end.
    const std::string udpClose = dump.line(dump.out);
    // Each direction carried 14 + 6 = 20 bytes, "first datagram" and "second". Comparing rfind at
    // position 0 with 0 tests only the start of the line, so whatever follows the counts is left
    // open.
    EXPECT_EQ(udpClose.rfind("close udp " + udpClient + " -> 127.0.0.1:" + std::to_string(echo.port()) +
                                 " " + self + " out 20 in 20 ",
                             0),
              0u)
        << udpClose;

    const std::string upstream = "127.0.0.1:" + std::to_string(server.port());
    // The connections were made one after the other, so tshark's stream number is the index in
    // sent.
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        Followed f = follow(capture, int(i));
        EXPECT_EQ(f.node0, sent[i].client);  // the client connected: its SYN comes first
        EXPECT_EQ(f.node1, upstream);
        // EXPECT_TRUE on the comparison keeps up to 200001 bytes of data out of a failure message;
        // the sizes are printed instead.
        EXPECT_TRUE(f.from0 == sent[i].request) << f.from0.size() << " bytes, sent " << sent[i].request.size();
        EXPECT_TRUE(f.from1 == sent[i].answer) << f.from1.size() << " bytes, answered " << sent[i].answer.size();
        std::string tcpLine = "tcp " + sent[i].client + " -> " + upstream + " " + self;
        // Exactly one such line must exist, so a connection reported twice fails as well. "open"
        // is followed by two spaces, which lines it up with "close".
        EXPECT_EQ(std::count(live.begin(), live.end(), "open  " + tcpLine), 1);
        bool closed = false;
        for (const std::string& line : live)
            closed |= line.rfind("close " + tcpLine + " out " + std::to_string(sent[i].request.size()) + " in " +
                                     std::to_string(sent[i].answer.size()) + " ",
                                 0) == 0;
        EXPECT_TRUE(closed);
    }
    // The open line has * in place of a remote end, while the close line checked above names the
    // echo server.
    EXPECT_EQ(std::count(live.begin(), live.end(), "open  udp " + udpClient + " -> * " + self), 1);

    // Each flow's first packet names its owner; no other packet has a comment.
    EXPECT_EQ(fields(capture, "frame.comment", "frame.comment"),
              (std::vector<std::string>{self, self, self}));
    // The datagrams both ways, with their real ends: "first datagram", "second".
    const std::string client = "127.0.0.1\t" + udpPort, echoed = "127.0.0.1\t" + std::to_string(echo.port());
    EXPECT_EQ(fields(capture, "ip.src udp.srcport ip.dst udp.dstport udp.payload", "udp"),
              (std::vector<std::string>{client + "\t" + echoed + "\t666972737420646174616772616d",
                                        echoed + "\t" + client + "\t666972737420646174616772616d",
                                        client + "\t" + echoed + "\t7365636f6e64",
                                        echoed + "\t" + client + "\t7365636f6e64"}));
    expectCleanCapture(capture);
}

TEST(ZorvdumpEndToEnd, DriverGoingAwayEndsTheRunWithStatus3AndACaptureThatReads) {
    TcpServer server;  // echoes
    Installation installation("");
    std::vector<uint16_t> bound;
    ASSERT_TRUE(installation.startByHand("zn", tcpPair(0, server.port()), &bound));
    const std::string capture = installation.root() + "/until-gone.pcapng";
    Program dump({ZORVDUMP_BINARY, "--write=" + capture, "zn"});
    ASSERT_NE(dump.line(dump.err).find("filtering through zn"), std::string::npos);
    int client = connectTcp(bound[0]);
    ASSERT_GE(client, 0);
    EXPECT_EQ(exchange(client, "ping", 4, deadlineIn(LIMIT_MS)), "ping");
    // The driver is stopped while the client is still connected, so zorvdump has to finish a
    // capture with a connection that the client never closed.
    ASSERT_TRUE(installation.stopByHand());
    // wait, unlike stop in the other tests, expects the program to end by itself.
    EXPECT_EQ(dump.wait(), 3);
    close(client);
    Followed f = follow(capture, 0);
    EXPECT_EQ(f.from0, "ping");
    EXPECT_EQ(f.from1, "ping");
    expectCleanCapture(capture);
}

// --record alone: the session is recorded, and the proxy's device goes when zorvdump stops.
TEST(ZorvdumpEndToEnd, RecordAloneWritesTheTraceAndLeavesNoDeviceBehind) {
    TcpServer server;  // echoes
    Installation installation("");
    std::vector<uint16_t> bound;
    ASSERT_TRUE(installation.startByHand("zn", tcpPair(0, server.port()), &bound));
    // The proxy's device has the name of the driver's own device with .rec added.
    const std::string trace = installation.root() + "/session.trace", proxy = installation.root() + "/devices/Ctrlzn.rec";
    Program dump({ZORVDUMP_BINARY, "--record=" + trace, "zn"});
    ASSERT_NE(dump.line(dump.err).find("filtering through zn"), std::string::npos);
    struct stat info {};
    // lstat does not follow links, so the name counts as present even if it were a link to
    // nothing. That makes the check after the stop the stricter one.
    EXPECT_EQ(lstat(proxy.c_str(), &info), 0) << "the recording proxy serves " << proxy;
    int client = connectTcp(bound[0]);
    ASSERT_GE(client, 0);
    EXPECT_EQ(exchange(client, "ping", 4, deadlineIn(LIMIT_MS)), "ping");
    close(client);
    EXPECT_EQ(dump.stop(), 0);
    EXPECT_NE(lstat(proxy.c_str(), &info), 0) << proxy << " is left behind";
    std::vector<zorvtest::TraceRecord> records;
    std::string error;
    ASSERT_TRUE(zorvtest::readTrace(trace, records, &error)) << error;
    // A trace that can be read could still be empty of traffic, so at least one batch record has
    // to be in it.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const zorvtest::TraceRecord& r) { return r.kind == zorvtest::TraceRecord::Batch; }));
    ASSERT_EQ(stat(trace.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: only the owner may read or
    // write the trace.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// What root captures must not end up in a file another user can read, nor overwrite a file a
// link points at: a name planted in a shared folder is refused before anything is opened.
TEST(ZorvdumpEndToEnd, APlantedCaptureOrTraceNameIsRefusedAndLeftAsItWas) {
    zorvtest::TempHostRoot shared;
    // Writable by everyone with the sticky bit, the mode of a shared folder such as /tmp.
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    const std::string victim = shared.path() + "/victim", link = shared.path() + "/capture.pcapng",
                      foreign = shared.path() + "/session.trace";
    std::ofstream(victim) << "keep";
    // Writing through this link would overwrite the victim file, whose text is compared at the
    // end.
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    std::ofstream(foreign) << "planted";
    ASSERT_EQ(chmod(foreign.c_str(), 0666), 0);
    // Mode 0666 means permissions alone would let the program write here, so the refusal has to
    // come from the owner. Giving a file to another user needs root.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);  // the tests run as root
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{ZORVDUMP_BINARY, "-w", link, "zn"}, "cannot write " + link + ": it is a symbolic link"},
        {{ZORVDUMP_BINARY, "--live", "--record=" + foreign, "zn"}, "cannot write " + foreign + ": it belongs to uid 65534"},
    };
    for (const auto& c : cases) {
        Program dump(c.args);
        EXPECT_EQ(dump.wait(), 1);
        // The program has already ended, so this collects all it wrote to standard error.
        const std::string said = dump.read(dump.err, SIZE_MAX);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    // Reads the files again after both runs: a refusal that came only after truncating or writing
    // the file would show here.
    auto text = [](const std::string& path) {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(text(victim), "keep");
    EXPECT_EQ(text(foreign), "planted");
}

// The same handler in-process, on the driver double: an inbound IPv6 connection owned by this
// very process, beside one the filter leaves out.
TEST(ZorvdumpCapture, NamesTheOwnerStartsInboundStreamsAtThePeerAndKeepsOnlyFilteredConnections) {
    // The root is declared before the double, which serves its device inside it, and so is also
    // destroyed after it.
    zorvtest::TempHostRoot root;
    zorvtest::DriverDouble driver("Ctrldump");
    const std::string capturePath = root.path() + "/dump.pcapng";
    zorvcapture::PcapngWriter pcapng;
    ASSERT_TRUE(pcapng.open(capturePath, "test"));
    zorvcapture::Capture capture(pcapng);
    std::FILE* live = std::tmpfile();
    ASSERT_NE(live, nullptr);
    EndpointMatch https;
    ASSERT_TRUE(https.parse("443"));
    // Only the port is given, so a connection is kept for port 443 whatever its address. The first
    // connection below has it at the remote end; the second uses ports 1234 and 80 and is left
    // out.
    DumpFilter filter(&capture, live, {https});

    auto slot6 = [](const char* text, uint16_t port) {
        std::array<unsigned char, 16> ip{};
        inet_pton(AF_INET6, text, ip.data());
        return zorvtest::ipv6Address(ip, port);
    };
    zorvapi::_ZORV_TCP_CONNECTION inbound{};
    inbound.filteringFlags = zorvapi::ZORV_FILTER;
    inbound.processId = unsigned(getpid());
    inbound.direction = zorvapi::ZORV_DIRECTION_IN;
    // 23 is AF_INET6 as Windows numbers it. The Linux constant has another value, so the system's
    // macro can't be used here.
    inbound.ipFamily = 23;
    zorvtest::Address local = slot6("fd00::1", 50000), peer = slot6("2001:db8::2", 443);
    // 28 bytes is the size of an IPv6 socket address; the IPv4 addresses below are copied at the
    // same length.
    std::memcpy(inbound.localAddress, local.data(), 28);
    std::memcpy(inbound.remoteAddress, peer.data(), 28);
    zorvapi::_ZORV_TCP_CONNECTION other{};
    other.filteringFlags = zorvapi::ZORV_FILTER;
    zorvtest::Address a = zorvtest::ipv4Address(0x0A000001, 1234), b = zorvtest::ipv4Address(0x0A000002, 80);
    std::memcpy(other.localAddress, a.data(), 28);
    std::memcpy(other.remoteAddress, b.data(), 28);
    // The address query answers with the address the record already holds.
    driver.queueAddressAnswer({zorvtest::AddressAnswer::Fill, local, 0});
    driver.queueAddressAnswer({zorvtest::AddressAnswer::Fill, a, 0});

    ASSERT_EQ(zorvapi::zorv_init("dump", &filter), ZORV_STATUS_OK);
    // On the inbound connection the peer is the client, so its request arrives as a receive and
    // the answer leaves as a send. The empty messages end the two directions, and the closes come
    // last.
    driver.queueMessages({zorvtest::tcpConnected(1, inbound), zorvtest::tcpConnected(2, other),
                          zorvtest::tcpReceive(1, "request"), zorvtest::tcpSend(2, "left out"),
                          zorvtest::tcpSend(1, "answer"), zorvtest::tcpReceive(1, ""), zorvtest::tcpSend(1, ""),
                          zorvtest::tcpClosed(1, inbound),
                          zorvtest::tcpClosed(2, other)});
    // Two address queries and the four posts passed through (the inbound end waits for the
    // driver's readiness), then both closes.
    EXPECT_TRUE(driver.waitForRequests(6, std::chrono::milliseconds(LIMIT_MS)));
    // A count of zero shows that both closes have been handled, which the live output checked
    // below depends on.
    EXPECT_TRUE(eventually([] { return zorvapi::zorv_getConnCount() == 0; }));
    // The handler writes through the capture, so the library is shut down before the writer is
    // closed.
    zorvapi::zorv_free();
    ASSERT_TRUE(pcapng.close());

    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    // The owner here is only the process id and name, without the user id and path that the runs
    // through zorvnet show.
    const std::string owner = "pid " + std::to_string(getpid()) + " " + self;
    // The first packet must be a SYN without ACK coming from the peer, because the peer opened
    // this connection. The local address as source would mean the direction was ignored.
    EXPECT_EQ(fields(capturePath, "frame.comment ipv6.src tcp.srcport tcp.flags.syn tcp.flags.ack", "frame.number == 1"),
              std::vector<std::string>{owner + "\t2001:db8::2\t443\t1\t0"});
    Followed f = follow(capturePath, 0);
    EXPECT_EQ(f.node0, "[2001:db8::2]:443");
    EXPECT_EQ(f.node1, "[fd00::1]:50000");
    EXPECT_EQ(f.from0, "request");
    EXPECT_EQ(f.from1, "answer");
    // The connection left out is the only one on port 80 and the only IPv4 one, so either sign of
    // it in the capture fails.
    EXPECT_TRUE(fields(capturePath, "frame.number", "tcp.port == 80 || ip").empty());
    expectCleanCapture(capturePath);

    // The handler wrote to this same stream, so it has to go back to the start before reading.
    std::rewind(live);
    std::vector<std::string> lines;
    char text[512];
    while (std::fgets(text, sizeof text, live)) lines.push_back(std::string(text, strcspn(text, "\n")));
    std::fclose(live);
    const std::string connection = "tcp [fd00::1]:50000 -> [2001:db8::2]:443 " + owner;
    // One open and one close; the connection left out must print nothing at all.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "open  " + connection);
    // Out counts "answer", 6 bytes, and in counts "request", 7.
    EXPECT_EQ(lines[1].rfind("close " + connection + " out 6 in 7 ", 0), 0u) << lines[1];
}

TEST(ZorvdumpCapture, ProgramNamesShowControlBytesEscaped) {
    // The pipe keeps the child alive while its name is read: the child blocks on the read end
    // until the parent closes the write end.
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        // PR_SET_NAME keeps at most 15 bytes, and these nine fit. They include an escape sequence
        // that would clear a terminal if printed raw.
        prctl(PR_SET_NAME, "ev\x1b[2Jil\\");
        char byte;
        // The child inherits the write end too. Left open, it would keep its own read from ever
        // seeing the end of the pipe.
        close(hold[1]);
        while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // test program.
        _exit(0);
    }
    close(hold[0]);
    std::string name;
    // Until the child has renamed itself it still has the name of the test program it was forked
    // from, so the loop goes on until that name is gone.
    EXPECT_TRUE(eventually([&] { return (name = DumpFilter::programName(unsigned(child))) != "zorv_e2e_tests"; }));
    close(hold[1]);  // the child ends
    waitpid(child, nullptr, 0);
    // The backslash is escaped too, as \x5c, so a program whose name spells out \x1b can't be
    // mistaken for one holding the control byte.
    EXPECT_EQ(name, "ev\\x1b[2Jil\\x5c");
    EXPECT_EQ(DumpFilter::programName(0), "unknown");
}

TEST(ZorvdumpCapture, FilterMatchesAreAPortAnAddressOrBoth) {
    struct Case {
        const char* text;
        bool valid, hasAddress, hasPort;
        const char* matching;  // an address that matches, "" for none
    };
    // 65536 is one above the highest port. Names such as localhost and http are refused rather
    // than looked up, and a bracketed address must be closed and followed by nothing or by a port.
    const Case cases[] = {
        {"80", true, false, true, "10.1.2.3:80"},
        {"127.0.0.1", true, true, false, "127.0.0.1:5"},
        {"::1", true, true, false, "[::1]:5"},
        {"127.0.0.1:80", true, true, true, "127.0.0.1:80"},
        {"[::1]:80", true, true, true, "[::1]:80"},
        {"65536", false, false, false, ""},
        {"", false, false, false, ""},
        {"localhost", false, false, false, ""},
        {"[::1", false, false, false, ""},
        {"[::1]x", false, false, false, ""},
        {"1.2.3.4:http", false, false, false, ""},
        {"1.2.3.4:99999", false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EndpointMatch match;
        ASSERT_EQ(match.parse(c.text), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(match.hasAddress, c.hasAddress);
        EXPECT_EQ(match.hasPort, c.hasPort);
        zorvcapture::Endpoint e;
        bool hasPort = false;
        ASSERT_TRUE(zorvcapture::parseAddress(c.matching, e, &hasPort));
        EXPECT_TRUE(match.matches(e));
        e.port = uint16_t(e.port + 1);
        EXPECT_EQ(match.matches(e), !c.hasPort);
    }
}

}  // namespace
}  // namespace e2e
