// Several relaying threads: connections are shared out among them, each id says whose it is,
// and what is one for the whole driver (the rules, the event queue, the connection limit, the
// library's session) holds across all of them.
#include "harness.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace {

using namespace zorvtest;

constexpr uint32_t RELAYS = 4;

// The names of this process's threads, as ps shows them.
std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string text;
            if (std::getline(comm, text)) names.insert(text);
        }
        closedir(tasks);
    }
    return names;
}

zorvapi::_ZORV_RULE portRule(uint16_t remotePort, unsigned action) {
    zorvapi::_ZORV_RULE rule{};
    rule.protocol = 6;
    rule.remotePort = htons(remotePort);
    rule.action = action;
    return rule;
}

std::string ruleMessage(uint32_t code, const zorvapi::_ZORV_RULE& rule) {
    return message(code, 0, std::string(reinterpret_cast<const char*>(&rule), sizeof rule));
}

class RelayThreads : public DriverFixture {
protected:
    RelayThreads() {
        relayThreads_ = RELAYS;
        rings_ = true;
    }

    // `count` clients through the filtered path: each connect request answered, each upstream
    // side accepted; the ids in the order the requests came. Events of different connections
    // come in any order: a connection may be connected before another's request comes.
    std::vector<uint64_t> connectFiltered(DeviceClient& library, Upstream& up, std::vector<int>& clients,
                                          std::vector<int>& upstreams, size_t count) {
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < count; ++i) {
            clients.push_back(connectTcp(listenAddress(0)));
            EXPECT_GE(clients.back(), 0);
        }
        std::set<uint64_t> connected;
        while (ids.size() < count || connected.size() < ids.size()) {
            Event event = library.nextNotReadiness();
            if (event.code == MSG_TCP_CONNECT_REQUEST) {
                ids.push_back(event.id);
                EXPECT_EQ(library.write(message(MSG_TCP_CONNECT_REQUEST, event.id, event.payload)).status, 0u);
            } else if (event.code == MSG_TCP_CONNECTED) {
                EXPECT_TRUE(connected.insert(event.id).second);
            } else {
                ADD_FAILURE() << "event " << event.code;
                break;
            }
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            upstreams.push_back(up.accept());
            EXPECT_GE(upstreams.back(), 0);
        }
        return ids;
    }

    static void closeAll(std::vector<int>& fds) {
        for (int fd : fds)
            if (fd >= 0) close(fd);
        fds.clear();
    }
};

// Sixteen connections land on more than one relay (the kernel shares them out among the
// listeners of the group), each relay runs on a thread of its own, and every id is unique,
// never 0, and names the relay that carries it: data written for it reaches its own client.
TEST_F(RelayThreads, ConnectionsAreSharedOutAndEachIdNamesItsRelay) {
    Upstream up;
    startDriver({{false, up.port()}});
    ASSERT_EQ(driver_->relayThreads(), RELAYS);
    auto library = openLibrary();
    std::vector<int> clients, upstreams;
    std::vector<uint64_t> ids = connectFiltered(*library, up, clients, upstreams, 16);
    ASSERT_EQ(ids.size(), 16u);

    std::set<uint64_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
    EXPECT_EQ(distinct.count(0), 0u);
    std::set<uint64_t> relays;
    for (uint64_t id : ids) relays.insert(id % RELAYS);
    EXPECT_GE(relays.size(), 2u) << "every connection on one relay";
    std::multiset<std::string> names = threadNames();
    for (uint32_t i = 1; i < RELAYS; ++i) EXPECT_EQ(names.count("zorvnet-relay" + std::to_string(i)), 1u);

    // Which id each client has, from its first bytes; then bytes the library writes for that id
    // reach that client.
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::string name = "client " + std::to_string(100 + i);
        ASSERT_EQ(send(clients[i], name.data(), name.size(), 0), ssize_t(name.size()));
    }
    std::map<std::string, uint64_t> idOf;
    while (idOf.size() < clients.size()) {
        Event sent = library->nextNotReadiness();
        ASSERT_EQ(sent.code, MSG_TCP_SEND);
        idOf[sent.payload] = sent.id;
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        const uint64_t id = idOf["client " + std::to_string(100 + i)];
        const std::string answer = "answer " + std::to_string(id + 1000000);
        EXPECT_EQ(library->write(message(MSG_TCP_RECEIVE, id, answer)).size, 16 + answer.size());
        EXPECT_EQ(readBytes(clients[i], answer.size()), answer);
    }
    closeAll(clients);
    closeAll(upstreams);
}

// With one relaying thread ids are made as before: 1, 2, 3...
TEST_F(RelayThreads, OneRelayNumbersItsConnectionsFromOne) {
    relayThreads_ = 1;
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    std::vector<int> clients, upstreams;
    std::vector<uint64_t> ids = connectFiltered(*library, up, clients, upstreams, 3);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(threadNames().count("zorvnet-relay1"), 0u);
    closeAll(clients);
    closeAll(upstreams);
}

// A rule added while bulk data flows through connections on several relays applies to every
// relay once its write completes: each new connection is refused on whichever relay takes it,
// and those already relayed go on, every byte delivered. Deleting the rules lets new ones in.
TEST_F(RelayThreads, RulesSetWhileTrafficFlowsApplyOnEveryRelayOnceTheWriteCompletes) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    ASSERT_EQ(library->write(ruleMessage(MSG_ADD_RULE_0, portRule(up.port(), 0))).status, 0u);  // relayed directly

    constexpr size_t FLOWS = 8, BYTES = 4 << 20;
    std::vector<int> clients, upstreams;
    for (size_t i = 0; i < FLOWS; ++i) clients.push_back(connectTcp(listenAddress(0)));
    for (size_t i = 0; i < FLOWS; ++i) upstreams.push_back(up.accept());
    for (int fd : upstreams) ASSERT_GE(fd, 0);
    std::vector<std::thread> senders;
    for (int client : clients)
        senders.emplace_back([client] {
            std::string chunk(65536, 'x');
            for (size_t sent = 0; sent < BYTES;) {
                ssize_t n = send(client, chunk.data(), std::min(chunk.size(), BYTES - sent), MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += size_t(n);
            }
        });
    std::vector<size_t> got(FLOWS, 0);
    auto drain = [&](size_t upTo) {
        for (size_t i = 0; i < FLOWS; ++i) got[i] += readBytes(upstreams[i], std::min(upTo, BYTES - got[i])).size();
    };
    drain(256 << 10);  // flowing on every connection

    ASSERT_EQ(library->write(ruleMessage(MSG_ADD_RULE_1, portRule(up.port(), zorvapi::ZORV_BLOCK))).status, 0u);
    std::vector<int> refused;
    for (int i = 0; i < 16; ++i) refused.push_back(connectTcp(listenAddress(0)));
    for (int fd : refused) EXPECT_TRUE(streamEnds(fd));
    EXPECT_LT(up.accept(0), 0) << "a blocked connection reached the upstream";

    drain(BYTES);
    for (std::thread& sender : senders) sender.join();
    for (size_t i = 0; i < FLOWS; ++i) EXPECT_EQ(got[i], BYTES) << "flow " << i;

    ASSERT_EQ(library->write(message(MSG_DELETE_RULES, 0, "")).status, 0u);
    int admitted = connectTcp(listenAddress(0));
    EXPECT_EQ(library->nextNotReadiness().code, MSG_TCP_CONNECT_REQUEST);
    close(admitted);
    closeAll(refused);
    closeAll(clients);
    closeAll(upstreams);
}

// --max-connections counts the connections of every relay: with three allowed, three of eight
// clients are reported, and one more only once one of those is gone, whichever relay it was on.
TEST_F(RelayThreads, TheConnectionLimitCountsEveryRelaysConnections) {
    maxConnections_ = 3;
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(connectTcp(listenAddress(0)));
    std::vector<uint64_t> requested;
    for (int i = 0; i < 3; ++i) {
        Event request = library->nextNotReadiness();
        ASSERT_EQ(request.code, MSG_TCP_CONNECT_REQUEST);
        requested.push_back(request.id);
    }
    EXPECT_EQ(library->next(300).code, 0xffffffffu) << "a fourth connection beyond the limit";

    zorvapi::_ZORV_TCP_CONNECT_REQUEST block{};
    block.filteringFlags = zorvapi::ZORV_BLOCK;
    ASSERT_EQ(library->write(message(MSG_TCP_CONNECT_REQUEST, requested[0],
                                     std::string(reinterpret_cast<const char*>(&block), sizeof block)))
                  .status,
              0u);
    Event next = library->nextNotReadiness();
    EXPECT_EQ(next.code, MSG_TCP_CONNECT_REQUEST);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), next.id), 0);
    EXPECT_EQ(library->next(300).code, 0xffffffffu) << "a fifth connection beyond the limit";
    closeAll(clients);
}

// The library leaving while filtered connections on every relay have events it never read:
// each of them ends, and the next library's session starts with none of the old session's
// events, on whichever relay.
TEST_F(RelayThreads, TheLibraryLeavingEndsItsFilteredConnectionsOnEveryRelay) {
    Upstream up;
    startDriver({{false, up.port()}});
    std::vector<int> clients, upstreams;
    {
        auto library = openLibrary();
        std::vector<uint64_t> ids = connectFiltered(*library, up, clients, upstreams, 12);
        ASSERT_EQ(ids.size(), 12u);
        std::string bulk(200000, 'y');
        for (int client : clients) ASSERT_GT(send(client, bulk.data(), bulk.size(), MSG_DONTWAIT), 0);
        ASSERT_TRUE(awaitQueued(12 * 8192));
    }
    for (int client : clients) EXPECT_TRUE(streamEnds(client));
    EXPECT_TRUE(awaitQueued(0, true));

    auto library = openLibrary();
    int fresh = connectTcp(listenAddress(0));
    Event request = library->next();
    EXPECT_EQ(request.code, MSG_TCP_CONNECT_REQUEST);
    close(fresh);
    closeAll(clients);
    closeAll(upstreams);
}

// Stopping while bulk data flows through connections on every relay: every thread ends, and
// every connection with it, both sides seeing their stream end.
TEST_F(RelayThreads, StoppingWhileDataFlowsOnEveryRelayEndsEveryConnection) {
    Upstream up;
    startDriver({{false, up.port()}});
    auto library = openLibrary();
    ASSERT_EQ(library->write(ruleMessage(MSG_ADD_RULE_0, portRule(up.port(), 0))).status, 0u);  // relayed directly
    std::vector<int> clients, upstreams;
    for (int i = 0; i < 12; ++i) clients.push_back(connectTcp(listenAddress(0)));
    for (int i = 0; i < 12; ++i) upstreams.push_back(up.accept());
    std::vector<std::thread> senders;
    for (int client : clients)
        senders.emplace_back([client] {
            std::string chunk(65536, 'z');
            while (send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
        });
    for (int fd : upstreams) ASSERT_EQ(readBytes(fd, 65536).size(), 65536u);  // flowing everywhere
    stopDriver();
    for (std::thread& sender : senders) sender.join();  // each send fails once its connection is gone
    for (int fd : upstreams) {
        char sink[65536];
        ssize_t n = 1;
        while (n > 0 && waitReadable(fd, LIMIT_MS)) n = recv(fd, sink, sizeof sink, 0);
        EXPECT_LE(n, 0) << "an upstream's stream did not end";
    }
    closeAll(clients);
    closeAll(upstreams);
}

}  // namespace
