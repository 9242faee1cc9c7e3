// Who owns a connection: zorv_queryOwner asks the driver for what it captured, for the ids the
// library knows (and the one whose connect request is being answered), with a clear status for
// everything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <string>

#include "driver_double.h"
#include "host_root.h"
#include "recording_handler.h"
#include "zorvapi_owner.h"

namespace {

using namespace zorvapi;
using namespace zorvtest;
using namespace std::chrono_literals;

// What one query from a callback gave.
struct Asked {
    _ZORV_STATUS status = ZORV_STATUS_OK;
    _ZORV_OWNER owner{};
};

class Owner : public ::testing::Test {
protected:
    void TearDown() override { zorv_free(); }
    void open() { ASSERT_EQ(zorv_init("owner", &handler_), ZORV_STATUS_OK); }
    // Queries `id` from the callback of `kind` and keeps what came back.
    void askOn(Callback::Kind kind, unsigned long long id, bool udp) {
        handler_.on(kind, [this, id, udp](const Callback&) {
            Asked asked;
            asked.status = zorv_queryOwner(id, udp, &asked.owner);
            std::lock_guard<std::mutex> lock(mutex_);
            asked_.push_back(asked);
        });
    }
    std::vector<Asked> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    std::vector<RecordedRequest> ownerQueries() {
        std::vector<RecordedRequest> queries;
        for (const RecordedRequest& request : driver_.requests())
            if (request.kind == RecordedRequest::Ioctl && request.ioctlCode == QUERY_OWNER) queries.push_back(request);
        return queries;
    }

    TempHostRoot root_;
    DriverDouble driver_{"Ctrlowner"};
    RecordingHandler handler_;
    std::mutex mutex_;
    std::vector<Asked> asked_;
};

TEST_F(Owner, TheDriversRecordReachesTheHandlerOfATcpConnectionAndOfAUdpEndpoint) {
    askOn(Callback::TcpConnected, 7, false);
    askOn(Callback::UdpCreated, 9, true);
    open();
    driver_.queueOwnerAnswer(OwnerAnswer::fill(ownerRecord(1000, 4242, "curl", "/usr/bin/curl")));
    driver_.queueOwnerAnswer(OwnerAnswer::fill(ownerRecord(0, 77, "dig", "/usr/bin/dig (deleted)")));
    _ZORV_UDP_ENDPOINT endpoint{};
    endpoint.ipFamily = 2;
    // The callbacks run in order: once the last one is recorded, the actions before it are done.
    driver_.queueMessages({tcpConnected(7, filteredConnection()), udpCreated(9, endpoint), tcpCanSend(7)});
    ASSERT_TRUE(handler_.waitFor(Callback::TcpCanSend, 1));

    const std::vector<Asked> got = asked();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, ZORV_STATUS_OK);
    EXPECT_EQ(got[0].owner.uid, 1000u);
    EXPECT_EQ(got[0].owner.processId, 4242u);
    EXPECT_STREQ(got[0].owner.name, "curl");
    EXPECT_STREQ(got[0].owner.exe, "/usr/bin/curl");
    EXPECT_EQ(got[1].status, ZORV_STATUS_OK);
    EXPECT_EQ(got[1].owner.uid, 0u);  // root is a uid like any other
    EXPECT_STREQ(got[1].owner.exe, "/usr/bin/dig (deleted)");

    // The driver was asked about each by kind and id, with room for the whole answer.
    const std::vector<RecordedRequest> queries = ownerQueries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].raw, message(6, 7));
    EXPECT_EQ(queries[1].raw, message(17, 9));
    EXPECT_EQ(queries[0].outputSize, 16 + OWNER_RECORD_BYTES);
}

TEST_F(Owner, TheConnectionWhoseConnectRequestIsAnsweredCanBeAskedAbout) {
    Asked asked;
    handler_.onConnectRequest([&](unsigned long long id, _ZORV_TCP_CONNECT_REQUEST*) {
        asked.status = zorv_queryOwner(id, false, &asked.owner);
    });
    open();
    driver_.queueOwnerAnswer(OwnerAnswer::fill(ownerRecord(33, 12, "wget", "/usr/bin/wget")));
    _ZORV_TCP_CONNECT_REQUEST request{};
    request.filteringFlags = ZORV_FILTER;
    request.ipFamily = 2;
    _ZORV_UDP_ENDPOINT endpoint{};
    driver_.queueMessages({tcpConnectRequest(5, request), udpCreated(99, endpoint)});
    ASSERT_TRUE(handler_.waitFor(Callback::UdpCreated, 1));
    EXPECT_EQ(asked.status, ZORV_STATUS_OK);
    EXPECT_STREQ(asked.owner.name, "wget");
    // Once answered, the request's id is not known until the driver reports the connection.
    _ZORV_OWNER owner{};
    EXPECT_EQ(zorv_queryOwner(5, false, &owner), ZORV_STATUS_NO_SUCH_ID);
    EXPECT_EQ(ownerQueries().size(), 1u);
}

// Every way a query can fail says which it was, and leaves the caller's record alone.
TEST_F(Owner, EachFailureHasItsStatusAndLeavesTheRecordAlone) {
    _ZORV_OWNER untouched{};
    untouched.uid = 1234;
    _ZORV_OWNER owner = untouched;
    EXPECT_EQ(zorv_queryOwner(7, false, &owner), ZORV_STATUS_NOT_OPEN);

    open();
    driver_.queueMessages({tcpConnected(7, filteredConnection())});
    ASSERT_TRUE(handler_.waitFor(Callback::TcpConnected, 1));

    EXPECT_EQ(zorv_queryOwner(7, false, nullptr), ZORV_STATUS_FAILED);
    EXPECT_EQ(zorv_queryOwner(8, false, &owner), ZORV_STATUS_NO_SUCH_ID);
    EXPECT_EQ(zorv_queryOwner(7, true, &owner), ZORV_STATUS_NO_SUCH_ID);  // a TCP id is no UDP endpoint
    EXPECT_TRUE(ownerQueries().empty());  // none of these reached the driver

    struct Case {
        const char* what;
        OwnerAnswer answer;
        _ZORV_STATUS status;
    };
    const Case cases[] = {
        {"a driver that does not know the query", OwnerAnswer::fail(1), ZORV_STATUS_WRITE_ERROR},
        {"a driver that does not know the connection", OwnerAnswer::fail(1168), ZORV_STATUS_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver_.queueOwnerAnswer(c.answer);
        owner = untouched;
        EXPECT_EQ(zorv_queryOwner(7, false, &owner), c.status);
        EXPECT_EQ(owner.uid, untouched.uid);
    }
}

TEST_F(Owner, NameAndPathEndInsideTheirFieldsWhateverTheDriverSent) {
    open();
    driver_.queueMessages({tcpConnected(7, filteredConnection())});
    ASSERT_TRUE(handler_.waitFor(Callback::TcpConnected, 1));
    _ZORV_OWNER owner{};
    Bytes full = ownerRecord(5, 6, "", "");
    std::fill(full.begin() + 8, full.end(), 'n');
    driver_.queueOwnerAnswer(OwnerAnswer::fill(full));
    ASSERT_EQ(zorv_queryOwner(7, false, &owner), ZORV_STATUS_OK);
    EXPECT_EQ(std::string(owner.name), std::string(ZORVAPI_OWNER_NAME - 1, 'n'));
    EXPECT_EQ(std::string(owner.exe), std::string(ZORVAPI_OWNER_EXE - 1, 'n'));
}

TEST_F(Owner, ZorvFreeEndsAQueryTheDriverHolds) {
    open();
    driver_.queueMessages({tcpConnected(7, filteredConnection())});
    ASSERT_TRUE(handler_.waitFor(Callback::TcpConnected, 1));
    driver_.setOwnerAnswer(OwnerAnswer{OwnerAnswer::Pend, {}, 0});
    _ZORV_STATUS status = ZORV_STATUS_OK;
    std::thread asker([&] {
        _ZORV_OWNER owner{};
        status = zorv_queryOwner(7, false, &owner);
    });
    ASSERT_TRUE(driver_.waitForQueriesPending(1, 10s));
    zorv_free();
    asker.join();
    EXPECT_EQ(status, ZORV_STATUS_FAILED);
    EXPECT_TRUE(ownerQueries().at(0).cancelled);
}

}  // namespace
