// The device link admits only the driver's own user. The zorvnet program runs as another user
// (uid 65534) on a host folder of that user; root, who may connect to any socket file, is
// refused at OPEN, and a process of the driver's own user is served.
#include "harness.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace zorvtest;

constexpr uid_t OTHER_UID = 65534;
constexpr gid_t OTHER_GID = 65534;
constexpr int CANNOT_SWITCH_USER = 126;

// Drops the calling (forked) process to the other user for good.
bool becomeOtherUser() {
    return setgroups(0, nullptr) == 0 && setresgid(OTHER_GID, OTHER_GID, OTHER_GID) == 0 &&
           setresuid(OTHER_UID, OTHER_UID, OTHER_UID) == 0;
}

uint32_t readU32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Connects to the device and sends OPEN; the link, with `status` set to the completion's status,
// or -1 when the link could not be made or no completion came in time. Plain system calls only:
// forked children use it.
int openLink(const char* path, int64_t& status) {
    status = -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::strncpy(where.sun_path, path, sizeof where.sun_path - 1);
    // OPEN, tag 7, access GENERIC_READ | GENERIC_WRITE, size 0.
    const unsigned char open[16] = {5, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0};
    unsigned char answer[64];
    if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        send(fd, open, sizeof open, MSG_NOSIGNAL) == ssize_t(sizeof open) && waitReadable(fd, LIMIT_MS)) {
        ssize_t n = recv(fd, answer, sizeof answer, 0);
        if (n >= 16 && readU32(answer) == 0x82 && readU32(answer + 4) == 7) status = readU32(answer + 8);
    }
    return fd;
}

// A process of the other user that opens the device and holds it until released.
class OwnerSession {
public:
    explicit OwnerSession(const std::string& devicePath) {
        int result[2], hold[2];
        if (pipe2(result, O_CLOEXEC) != 0) return;
        if (pipe2(hold, O_CLOEXEC) != 0) {
            close(result[0]);
            close(result[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(result[0]);
            close(hold[1]);
            if (!becomeOtherUser()) _exit(CANNOT_SWITCH_USER);
            int64_t status;
            int link = openLink(devicePath.c_str(), status);
            ssize_t written = write(result[1], &status, sizeof status);
            close(result[1]);
            // Holds the link until the test closes its end of the release pipe.
            char c;
            if (written == ssize_t(sizeof status) && waitReadable(hold[0], 2 * LIMIT_MS)) (void)!read(hold[0], &c, 1);
            if (link >= 0) close(link);
            _exit(0);
        }
        close(result[1]);
        close(hold[0]);
        result_ = result[0];
        release_ = hold[1];
        if (pid_ < 0) release();
    }
    ~OwnerSession() { release(); }

    // The status of the child's OPEN; -1 when none came.
    int64_t status() {
        int64_t status = -1;
        if (result_ >= 0 && waitReadable(result_, 2 * LIMIT_MS) &&
            read(result_, &status, sizeof status) != ssize_t(sizeof status))
            status = -1;
        return status;
    }

    // Lets the child close its link and exit; its exit code.
    int release() {
        if (release_ >= 0) close(release_);
        if (result_ >= 0) close(result_);
        release_ = result_ = -1;
        int code = pid_ > 0 ? waitExit(pid_) : -3;
        pid_ = -1;
        return code;
    }

private:
    pid_t pid_ = -1;
    int result_ = -1, release_ = -1;
};

class PeerCredentials : public DriverFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: only root can run the driver as a second user (uid 65534)";
        DriverFixture::SetUp();
        ASSERT_EQ(chown(root_.c_str(), OTHER_UID, OTHER_GID), 0);
        ASSERT_EQ(chown((root_ + "/devices").c_str(), OTHER_UID, OTHER_GID), 0);
    }
    void TearDown() override {
        if (driverPid_ > 0) {
            kill(driverPid_, SIGKILL);
            waitExit(driverPid_);
        }
        if (geteuid() == 0) DriverFixture::TearDown();
    }

    // Starts the zorvnet program as the other user and waits for its readiness line.
    // Skips the test when the system does not let the process change its user.
    void startDriverAsOtherUser() {
        std::string rootVariable = "ZORV_HOST_ROOT=" + root_;
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "ZORV_HOST_ROOT=", 15) != 0 && std::strncmp(*e, "ZORV_SERVICE_NAME=", 18) != 0)
                env.push_back(*e);
        env.push_back(rootVariable.data());
        env.push_back(nullptr);
        std::string pair = "tcp:127.0.0.1:0=127.0.0.1:9";
        char* argv[] = {const_cast<char*>(ZORVNET_BINARY), pair.data(), nullptr};

        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        driverPid_ = fork();
        if (driverPid_ == 0) {
            dup2(ready[1], 3);
            if (!becomeOtherUser()) _exit(CANNOT_SWITCH_USER);
            execve(ZORVNET_BINARY, argv, env.data());
            _exit(127);
        }
        close(ready[1]);
        ASSERT_GT(driverPid_, 0);
        char line[16] = {};
        bool signalled = waitReadable(ready[0], LIMIT_MS) && read(ready[0], line, sizeof line) == 6;
        close(ready[0]);
        if (signalled) return;
        int code = waitExit(driverPid_);
        driverPid_ = -1;
        if (code == CANNOT_SWITCH_USER) GTEST_SKIP() << "this system does not let a process switch to uid 65534";
        FAIL() << "the driver did not signal readiness (exit " << code << ")";
    }

    pid_t driverPid_ = -1;
};

TEST_F(PeerCredentials, OpenFromAnotherUserIsDeniedAndTheOwnerIsServed) {
    ASSERT_NO_FATAL_FAILURE(startDriverAsOtherUser());
    if (IsSkipped()) return;
    struct stat info {};
    ASSERT_EQ(stat(devicePath_.c_str(), &info), 0);
    ASSERT_EQ(info.st_uid, OTHER_UID);  // the device really belongs to the other user

    {
        DeviceClient intruder(devicePath_);
        ASSERT_TRUE(intruder.connected());  // the socket file's mode does not stop root
        Reply r = intruder.open(0xC0000000u, true);  // asking for the shared rings, too
        EXPECT_EQ(r.op, 0x82u);
        EXPECT_EQ(r.status, 5u);  // ERROR_ACCESS_DENIED
        EXPECT_EQ(r.body, "");    // a refusal offers nothing
        EXPECT_EQ(intruder.offer().descriptors, 0);
        EXPECT_TRUE(streamEnds(intruder.fd())) << "a denied link stays open";
    }

    // The denial did not take the device: its own user opens it, and while that library holds
    // it, another user is still denied rather than told the device is in use.
    OwnerSession owner(devicePath_);
    int64_t status = owner.status();
    if (status == -1) {
        int code = owner.release();
        if (code == CANNOT_SWITCH_USER) GTEST_SKIP() << "this system does not let a process switch to uid 65534";
        FAIL() << "the owner's OPEN got no completion (exit " << code << ")";
    }
    EXPECT_EQ(status, 0);
    int64_t second;
    int link = openLink(devicePath_.c_str(), second);
    EXPECT_EQ(second, 5);
    if (link >= 0) close(link);
    EXPECT_EQ(owner.release(), 0);

    kill(driverPid_, SIGTERM);
    EXPECT_EQ(waitExit(driverPid_), 0);
    driverPid_ = -1;
    EXPECT_NE(stat(devicePath_.c_str(), &info), 0);  // removed on the way out
}

}  // namespace
