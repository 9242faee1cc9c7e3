// Transparent mode's hold on a network namespace: one holder per namespace, named to whoever
// finds it taken, let go with the holder; as root a file in a folder only root can use, so that
// another user's socket cannot take the namespace first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <filesystem>

#include "netns.h"
#include "transparent.h"

namespace {

using namespace zorvtest;
using zorvnet::TransparentHold;

class HoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason = netnsUnavailable();
        if (!reason.empty()) GTEST_SKIP() << reason;
        ASSERT_TRUE(first_.ok() && second_.ok());
        char pattern[] = "/tmp/zorvnet-hold-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        parent_ = pattern;
        folder_ = parent_ + "/run";
    }
    void TearDown() override {
        std::error_code ignored;
        if (!parent_.empty()) std::filesystem::remove_all(parent_, ignored);
    }
    size_t filesInFolder() {
        std::error_code ignored;
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(folder_, ignored); it != std::filesystem::directory_iterator();
             it.increment(ignored))
            ++n;
        return n;
    }

    Netns first_, second_;
    std::string parent_, folder_;
};

// Any process of the namespace may bind the abstract name; as root it takes nothing from us.
int squatAbstractName() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const char text[] = "zorvnet-transparent";
    std::memcpy(name.sun_path + 1, text, sizeof text - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&name), socklen_t(offsetof(sockaddr_un, sun_path) + sizeof text)), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

TEST_F(HoldTest, OneHolderPerNamespaceNamedToTheNextAndGoneWithTheRelease) {
    TransparentHold held(folder_), again(folder_), elsewhere(folder_);
    std::string error;
    int squatter = -1;
    first_.inside([&] {
        squatter = squatAbstractName();
        EXPECT_TRUE(held.take(error)) << error;
        EXPECT_EQ(held.probes(), -1) << "held by the file, not the socket";
        EXPECT_FALSE(again.take(error));
        EXPECT_NE(error.find("pid " + std::to_string(getpid()) + " ("), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    });
    second_.inside([&] { EXPECT_TRUE(elsewhere.take(error)) << "another namespace: " << error; });
    struct stat info {};
    ASSERT_EQ(stat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(filesInFolder(), 2u);
    held.release();
    elsewhere.release();
    EXPECT_EQ(filesInFolder(), 0u) << "a holder removes its file as it lets go";
    first_.inside([&] { EXPECT_TRUE(again.take(error)) << error; });
    close(squatter);
}

TEST_F(HoldTest, AFolderOthersMayUseIsRefused) {
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    TransparentHold hold(folder_);
    std::string error;
    first_.inside([&] { EXPECT_FALSE(hold.take(error)); });
    EXPECT_NE(error.find("not a folder of this user's alone"), std::string::npos) << error;
    EXPECT_EQ(filesInFolder(), 0u);
}

// Where the folder cannot be made, the abstract socket holds the namespace, and the next
// instance learns the holder from it.
TEST_F(HoldTest, WithoutTheFolderTheAbstractSocketHoldsAndNamesItsHolder) {
    const std::string nowhere = parent_ + "/missing/run";
    TransparentHold held(nowhere), again(nowhere), elsewhere(nowhere);
    std::string error;
    first_.inside([&] {
        ASSERT_TRUE(held.take(error)) << error;
        ASSERT_GE(held.probes(), 0);
        EXPECT_FALSE(again.take(error));
        EXPECT_NE(error.find("pid " + std::to_string(getpid()) + " ("), std::string::npos) << error;
    });
    // The one that asked left a connection, which the holder takes and closes.
    int asked = accept4(held.probes(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(asked, 0);
    if (asked >= 0) close(asked);
    second_.inside([&] { EXPECT_TRUE(elsewhere.take(error)) << "another namespace: " << error; });
    held.release();
    first_.inside([&] { EXPECT_TRUE(again.take(error)) << error; });
}

}  // namespace
