#include "harness.h"

#include <functional>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {

using namespace zorvtest;

class DeviceLink : public DriverFixture {};
// What holds on either transport of the device link.
class LinkRequests : public OnEachTransport<> {};
INSTANTIATE_TEST_SUITE_P(, LinkRequests, eachSetup(), setupName);
class SharedRings : public DriverFixture {};

TEST_F(DeviceLink, SocketIsPrivateAndServesOneLibraryAtATime) {
    startDriver({{false, 1}});
    struct stat info {};
    ASSERT_EQ(stat(devicePath_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto first = openLibrary();
    DeviceClient second(devicePath_);
    ASSERT_TRUE(second.connected());
    EXPECT_EQ(second.open().status, 32u);  // ERROR_SHARING_VIOLATION

    // Once the first library has gone, another may open.
    first.reset();
    for (int i = 0; i < 100; ++i) {
        DeviceClient third(devicePath_);
        Reply r = third.open();
        if (r.status == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the device stayed taken after its library closed";
}

// The device is served only from folders nobody else can write or enter: a folder open to
// others, a link in place of a folder, or a folder of another user is refused, and no socket
// is made there.
TEST_F(DeviceLink, RefusesToServeFromAFolderItDoesNotHoldAlone) {
    const std::string devices = root_ + "/devices", elsewhere = root_ + "/elsewhere";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool needsRoot;
    } cases[] = {
        {"device folder open to others", [&] { chmod(devices.c_str(), 0755); }, false},
        {"device folder open to the group", [&] { chmod(devices.c_str(), 0730); }, false},
        {"root open to everyone", [&] { chmod(root_.c_str(), 0777); }, false},
        {"device folder a link to a private folder",
         [&] {
             rmdir(devices.c_str());
             mkdir(elsewhere.c_str(), 0700);
             symlink(elsewhere.c_str(), devices.c_str());
         },
         false},
        {"device folder of another user", [&] { chown(devices.c_str(), 65534, 65534); }, true},
    };
    auto putRight = [&] {
        unlink(devices.c_str());
        rmdir(devices.c_str());
        rmdir(elsewhere.c_str());
        chmod(root_.c_str(), 0700);
        return mkdir(devices.c_str(), 0700) == 0;
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0) continue;
        ASSERT_TRUE(putRight()) << c.name;
        c.arrange();
        zorvnet::Config config;
        zorvnet::Driver driver(config, devicePath_, &clock_);
        std::string error;
        EXPECT_FALSE(driver.start(error)) << c.name;
        EXPECT_NE(error.find("private folder"), std::string::npos) << c.name << ": " << error;
        struct stat info {};
        EXPECT_NE(lstat(devicePath_.c_str(), &info), 0) << c.name;
        EXPECT_NE(lstat((elsewhere + "/Ctrlzorvnet").c_str(), &info), 0) << c.name;
    }
    // Put right, the same folders serve.
    ASSERT_TRUE(putRight());
    startDriver({{false, 1}});
    openLibrary();
}

TEST_F(DeviceLink, RequestsBeforeOpenAreRefused) {
    startDriver({{false, 1}});
    DeviceClient library(devicePath_);
    Reply r = library.completion(library.sendRequest(1, 0, 163840, ""));
    EXPECT_EQ(r.status, 6u);  // ERROR_INVALID_HANDLE
}

TEST_P(LinkRequests, ReadPendsUntilCancelledWithOperationAborted) {
    startDriver({{false, 1}});
    auto library = openLibrary();
    uint32_t tag = library->sendRequest(1, 0, 163840, "");
    Reply pending = library->receive();
    EXPECT_EQ(pending.op, 0x81u);
    EXPECT_EQ(pending.tag, tag);
    library->sendRequest(4, 0, 0, "", tag);
    Reply done = library->receive();
    EXPECT_EQ(done.op, 0x82u);
    EXPECT_EQ(done.tag, tag);
    EXPECT_EQ(done.status, 995u);
    EXPECT_EQ(done.size, 0u);
}

// A library that sends requests without reading the replies: the driver stops taking requests
// once a bounded amount of replies waits (the client then finds no room to send: in the
// socket, or in the request ring once the reply ring is full too), and when the library reads
// again every request has exactly one reply and the driver goes on serving.
TEST_P(LinkRequests, RequestsFromALibraryThatStopsReadingAreHeldBackAndEachIsAnsweredOnce) {
    startDriver({{false, 1}});
    auto library = openLibrary();
    const std::string request = message(MSG_DELETE_RULES, 0, "");
    constexpr uint32_t CAP = 400000;  // far beyond what the bounds let through
    uint32_t sent = 0;
    // A driver still taking requests makes room again at once.
    while (sent < CAP && library->offerDatagram(DeviceClient::request(2, sent + 1, 0, uint32_t(request.size()), request), 300))
        ++sent;
    EXPECT_LT(sent, CAP) << "the driver took every request without its replies being read";
    // On the rings the driver held back only once the reply ring was full and more waited.
    if (library->onRings()) {
        EXPECT_GT(sent, zorvlink::LINK_RING_BYTES / zorvlink::recordBytes(16));
    }

    std::vector<bool> answered(sent + 1, false);
    std::string d;
    for (uint32_t got = 0; got < sent; ++got) {
        ASSERT_TRUE(library->receiveDatagram(d)) << "after " << got << " of " << sent << " replies";
        ASSERT_EQ(d.size(), 16u) << "after " << got << " of " << sent;
        uint32_t tag = getU32(d, 4);
        ASSERT_EQ(getU32(d, 0), 0x82u);
        ASSERT_TRUE(tag >= 1 && tag <= sent && !answered[tag]) << tag;
        answered[tag] = true;
        EXPECT_EQ(getU32(d, 8), 0u);
        EXPECT_EQ(getU32(d, 12), 16u);
    }
    EXPECT_EQ(library->receive(200).op, 0u);  // nothing more
    Reply after = library->write(request);
    EXPECT_EQ(after.status, 0u);
    EXPECT_EQ(after.size, 16u);
}

// Every malformed or unexpected request gets a completion with an error status (or a refusal
// of 0 bytes), and the driver goes on serving.
TEST_P(LinkRequests, UntrustedRequestsGetClearRefusals) {
    startDriver({{false, 1}});
    auto library = openLibrary();
    std::string sockopt;
    putU32(sockopt, 0x401);
    putU32(sockopt, 0);
    putU32(sockopt, 0x200);
    putU32(sockopt, 0x300);
    putU32(sockopt, 1);
    putU32(sockopt, 0xfffffff0u);  // a huge option length
    sockopt += std::string(7, '\0');
    std::string rule(83, '\0');
    struct Case {
        const char* name;
        uint32_t op, status, size;
        std::string body;
    } cases[] = {
        {"unknown operation", 9, 0, 0, ""},
        {"read too small for any event", 1, 0, 8, ""},
        {"write size differs from datagram", 2, 0, 100, message(MSG_DELETE_RULES, 0, "")},
        {"message length past the datagram", 2, 0, 16, message(MSG_DELETE_RULES, 0, "").replace(12, 4, std::string("\x40\0\0\0", 4))},
        {"write shorter than a header", 2, 0, 4, "abcd"},
        {"event code as request", 2, 0, 16, message(MSG_TCP_CONNECTED, 1, "")},
        {"code past the table", 2, 0, 16, message(200, 1, "")},
        {"unknown TCP id", 2, 0, 20, message(MSG_TCP_SEND, 12345, "data")},
        {"unknown UDP id", 2, 0, 16, message(MSG_UDP_SUSPEND, 12345, "")},
        {"huge socket option", 2, 0, 16 + 31, message(MSG_TCP_SET_SOCKOPT, 1, sockopt)},
        {"short rule", 2, 0, 16 + 82, message(MSG_ADD_RULE_0, 0, rule.substr(1))},
        {"unknown control code", 3, 0x220198, 44, message(0, 1, std::string(28, '\0'))},
        {"address query for unknown id", 3, 0x220194, 44, message(0, 77, std::string(28, '\0'))},
        {"address query with small output", 3, 0x220194, 20, message(0, 77, std::string(28, '\0'))},
    };
    for (const Case& c : cases) {
        Reply r = library->completion(library->sendRequest(c.op, c.status, c.size, c.body));
        EXPECT_EQ(r.op, 0x82u) << c.name;
        EXPECT_NE(r.status, 0u) << c.name;
        EXPECT_EQ(r.size, 0u) << c.name;
    }
    // A datagram larger than any request is refused too (a ring cannot carry one).
    if (!library->onRings()) {
        Reply big = library->completion(library->sendRequest(2, 0, 400000, std::string(400000, 'x')));
        EXPECT_NE(big.status, 0u);
    }

    // Still serving: a well-formed rule is taken whole.
    Reply ok = library->write(message(MSG_ADD_RULE_1, 0, rule));
    EXPECT_EQ(ok.status, 0u);
    EXPECT_EQ(ok.size, 99u);
}

// The rings are offered only to an OPEN that asks for them (bit 0 of its body) while the driver
// has them on, as one region of two rings with its two eventfds; a refusal never carries them.
// Either way the connection serves.
TEST_F(SharedRings, AreOfferedOnlyToAnOpenThatAsksAndNeverInARefusal) {
    struct Case {
        const char* name;
        bool driverOffers, body;
        uint32_t features;
        bool taken;
        uint32_t answered = 1;  // the features the offer names
    } cases[] = {
        {"no body, as from an older library", true, false, 0, false},
        {"bit 0", true, true, 1, true},
        {"other bits only", true, true, 0xfffffffeu, false},
        {"every bit: the rings and posted writes, nothing else", true, true, 0xffffffffu, true, 3},
        {"rings turned off", false, true, 1, false},
    };
    for (const Case& c : cases) {
        sharedRings_ = c.driverOffers;
        startDriver({{false, 1}});
        {
            DeviceClient library(devicePath_);
            Reply r = library.openWithFeatures(0xC0000000u, c.body ? &c.features : nullptr);
            EXPECT_EQ(r.status, 0u) << c.name;
            ASSERT_EQ(library.onRings(), c.taken) << c.name;
            if (c.taken) {
                EXPECT_EQ(r.size, 8u) << c.name;
                EXPECT_EQ(getU32(r.body, 0), c.answered) << c.name;
                EXPECT_EQ(getU32(r.body, 4), zorvlink::LINK_RING_BYTES) << c.name;
                EXPECT_EQ(library.offer().descriptors, 3) << c.name;
                EXPECT_EQ(library.offer().regionBytes, off_t(4096 + 2 * size_t(zorvlink::LINK_RING_BYTES))) << c.name;
                const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
                EXPECT_EQ(library.offer().seals & seals, seals) << c.name;
                EXPECT_TRUE(library.offer().eventfds) << c.name;
            } else {
                EXPECT_EQ(r.size, 0u) << c.name;
                EXPECT_EQ(r.body, "") << c.name;
                EXPECT_EQ(library.offer().descriptors, 0) << c.name;
            }
            Reply w = library.write(message(MSG_DELETE_RULES, 0, ""));
            EXPECT_EQ(w.status, 0u) << c.name;
            EXPECT_EQ(w.size, 16u) << c.name;

            DeviceClient second(devicePath_);
            Reply refused = second.open(0xC0000000u, true);
            EXPECT_EQ(refused.status, 32u) << c.name;
            // No offer; the body names the process that has the device open: this one.
            ASSERT_EQ(refused.body.size(), 4u) << c.name;
            EXPECT_EQ(refused.size, 4u) << c.name;
            EXPECT_EQ(getU32(refused.body, 0), uint32_t(getpid())) << c.name;
            EXPECT_EQ(second.offer().descriptors, 0) << c.name;
        }
        stopDriver();
    }
}

// Once the rings are in use a datagram on the socket is dropped unanswered: a request on the
// ring sent after it is answered first, and nothing else comes.
TEST_F(SharedRings, ADatagramOnTheSocketIsDroppedOnceTheRingsAreInUse) {
    rings_ = true;
    startDriver({{false, 1}});
    auto library = openLibrary();
    ASSERT_TRUE(library->onRings());
    const std::string request = message(MSG_DELETE_RULES, 0, "");
    library->sendOnSocket(DeviceClient::request(2, 7, 0, uint32_t(request.size()), request));
    // Taken off the socket: nothing of it waits there.
    int unread = 1;
    for (int i = 0; i < LIMIT_MS && unread > 0; ++i) {
        ASSERT_EQ(ioctl(library->fd(), SIOCOUTQ, &unread), 0);
        if (unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(unread, 0);
    library->sendRequest(2, 0, uint32_t(request.size()), request, 8);
    Reply r = library->receive();
    EXPECT_EQ(r.op, 0x82u);
    EXPECT_EQ(r.tag, 8u);
    EXPECT_EQ(library->receive(200).op, 0u);
}

// A hang-up ends the session as on the socket, and so does a ring whose writer or reader broke
// its rules (positions or lengths that cannot be), without harm to the driver: the connection
// closes and the device serves the next library.
TEST_F(SharedRings, AHangUpOrABrokenRingEndsTheConnectionAndTheNextLibraryIsServed) {
    using namespace zorvlink;
    auto store64 = [](unsigned char* at, uint64_t value) { __atomic_store_n(reinterpret_cast<uint64_t*>(at), value, __ATOMIC_SEQ_CST); };
    auto store32 = [](unsigned char* at, uint32_t value) { __atomic_store_n(reinterpret_cast<uint32_t*>(at), value, __ATOMIC_SEQ_CST); };
    struct Case {
        const char* name;
        std::function<void(DeviceClient&, unsigned char* region)> breakIt;
    } cases[] = {
        {"hang-up", nullptr},
        {"request head not a multiple of 8", [&](DeviceClient&, unsigned char* region) { store64(region + region::REQUEST_HEAD, 12); }},
        {"request head past the ring", [&](DeviceClient&, unsigned char* region) {
             store64(region + region::REQUEST_HEAD, uint64_t(LINK_RING_BYTES) + 8);
         }},
        {"record longer than what was written", [&](DeviceClient&, unsigned char* region) {
             store32(region + region::CONTROL_BYTES, 1000);
             store64(region + region::REQUEST_HEAD, 8);
         }},
        {"record longer than any datagram", [&](DeviceClient&, unsigned char* region) {
             store32(region + region::CONTROL_BYTES, LINK_MAX_DATAGRAM + 8);
             store64(region + region::REQUEST_HEAD, uint64_t(LINK_MAX_DATAGRAM) + 16 + 8);
         }},
        {"reply tail ahead of its head", [&](DeviceClient& library, unsigned char* region) {
             store64(region + region::REPLY_TAIL, 64);
             const std::string request = message(MSG_DELETE_RULES, 0, "");
             library.sendRequest(2, 0, uint32_t(request.size()), request);  // its reply finds the ring broken
         }},
    };
    rings_ = true;
    startDriver({{false, 1}});
    auto library = openLibrary();
    for (const Case& c : cases) {
        ASSERT_TRUE(library->onRings()) << c.name;
        ASSERT_NE(library->region(), nullptr) << c.name;
        if (!c.breakIt) {
            library.reset();
        } else {
            c.breakIt(*library, library->region());
            library->rings().written();  // wakes the driver if it sleeps
            EXPECT_TRUE(streamEnds(library->fd())) << c.name << ": the connection stayed";
        }
        // The session ended: the device takes the next library (at once, or once the driver
        // has seen the hang-up).
        library.reset();
        for (int i = 0; i < LIMIT_MS / 10 && !library; ++i) {
            library = std::make_unique<DeviceClient>(devicePath_);
            if (library->open(0xC0000000u, true).status != 0) {
                library.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_NE(library, nullptr) << c.name << ": the device stayed taken";
    }
}

}  // namespace
