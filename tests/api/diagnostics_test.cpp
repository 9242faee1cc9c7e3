// The diagnostic channel: why zorv_init failed, step by step with the Win32 error and the name
// concerned, through the application's log handler at the levels it asked for; and a failed
// zorv_init for a driver without an image leaves no service behind.
#include <gtest/gtest.h>

#include <mutex>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <string>
#include <vector>

#include "driver_double.h"
#include "host_root.h"
#include "recording_handler.h"
#include "zorvapi.h"

namespace {

using namespace zorvapi;
using namespace zorvtest;

struct Message {
    int level;
    std::string text;
};

class Diagnostics : public ::testing::Test {
protected:
    void TearDown() override {
        zorv_setLogHandler(nullptr, nullptr, ZORV_LOG_OFF);
        zorv_free();
    }
    static void collect(void* self, int level, const char* text) {
        auto* test = static_cast<Diagnostics*>(self);
        std::lock_guard<std::mutex> lock(test->mutex_);
        test->messages_.push_back({level, text});
    }
    void listen(int level) { zorv_setLogHandler(collect, this, level); }
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // The messages at `level` that contain every one of `parts`.
    size_t count(int level, std::initializer_list<std::string> parts) {
        size_t n = 0;
        for (const Message& m : messages()) {
            bool all = m.level == level;
            for (const std::string& part : parts) all = all && m.text.find(part) != std::string::npos;
            n += all;
        }
        return n;
    }
    std::string shown() {
        std::string text;
        for (const Message& m : messages()) text += std::to_string(m.level) + " " + m.text + "\n";
        return text;
    }

    TempHostRoot root_;
    RecordingHandler handler_;
    std::mutex mutex_;
    std::vector<Message> messages_;
};

TEST_F(Diagnostics, AFailedInitSaysWhyAtEachStepAndRemovesTheServiceItCreated) {
    listen(ZORV_LOG_DEBUG);
    ASSERT_EQ(zorv_init("ghost", &handler_), ZORV_STATUS_FAILED);

    EXPECT_EQ(count(ZORV_LOG_WARNING, {"open \\\\.\\Ctrlghost: file not found (2)", "registering"}), 1u) << shown();
    EXPECT_EQ(count(ZORV_LOG_INFO, {"no service ghost: created it (image system32\\drivers\\ghost.sys)"}), 1u) << shown();
    EXPECT_EQ(count(ZORV_LOG_ERROR, {"start service ghost: image system32\\drivers\\ghost.sys: "}), 1u) << shown();
    EXPECT_EQ(count(ZORV_LOG_ERROR, {"open \\\\.\\Ctrlghost: file not found (2)"}), 1u) << shown();
    EXPECT_EQ(count(ZORV_LOG_INFO, {"removing the service ghost created for its missing image"}), 1u) << shown();
#ifndef _WIN32
    // The stand-in names the files behind the names.
    EXPECT_EQ(count(ZORV_LOG_ERROR, {"file not found (2), no image " + root_.path() + "/system32/drivers/ghost.sys"}), 1u)
        << shown();
    EXPECT_EQ(count(ZORV_LOG_ERROR, {"file not found (2), no device " + root_.path() + "/devices/Ctrlghost"}), 1u)
        << shown();
#endif
    // Nothing is left to unregister.
    messages_.clear();
    EXPECT_EQ(zorv_unRegisterDriver("ghost"), ZORV_STATUS_FAILED);
    EXPECT_EQ(count(ZORV_LOG_ERROR, {"unregister ghost: open service ghost: no such service (1060)"}), 1u) << shown();
}

TEST_F(Diagnostics, OnlyTheLevelsAskedForAndNothingByDefault) {
    struct Case {
        int level;
        bool handler;
        size_t errors, warnings, infos;
    };
    const Case cases[] = {
        {ZORV_LOG_ERROR, true, 2, 0, 0},
        {ZORV_LOG_WARNING, true, 2, 1, 0},
        {ZORV_LOG_INFO, true, 2, 1, 3},
        {ZORV_LOG_OFF, true, 0, 0, 0},
        {ZORV_LOG_DEBUG, false, 0, 0, 0},  // a null handler is no handler
    };
    ASSERT_EQ(zorv_init("nobody", &handler_), ZORV_STATUS_FAILED);  // before any handler: silent
    EXPECT_TRUE(messages().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.clear();
        }
        zorv_setLogHandler(c.handler ? collect : nullptr, this, c.level);
        ASSERT_EQ(zorv_init("nobody", &handler_), ZORV_STATUS_FAILED);
        size_t errors = 0, warnings = 0, infos = 0;
        for (const Message& m : messages()) {
            errors += m.level == ZORV_LOG_ERROR;
            warnings += m.level == ZORV_LOG_WARNING;
            infos += m.level == ZORV_LOG_INFO;
        }
        EXPECT_EQ(errors, c.errors) << shown();
        EXPECT_EQ(warnings, c.warnings) << shown();
        EXPECT_EQ(infos, c.infos) << shown();
    }
}

TEST_F(Diagnostics, BadArgumentsAreNamed) {
    listen(ZORV_LOG_INFO);
    EXPECT_EQ(zorv_init("a/b", &handler_), ZORV_STATUS_FAILED);
    EXPECT_EQ(count(ZORV_LOG_ERROR, {"zorv_init(\"a/b\"): not a driver name"}), 1u) << shown();
    EXPECT_EQ(zorv_init(nullptr, &handler_), ZORV_STATUS_FAILED);
    EXPECT_EQ(count(ZORV_LOG_ERROR, {"zorv_init(\"(null)\"): not a driver name"}), 1u) << shown();

    // A device that opens, with no handler to give it.
    DriverDouble driver("Ctrlserved");
    EXPECT_EQ(zorv_init("served", nullptr), ZORV_STATUS_FAILED);
    EXPECT_EQ(count(ZORV_LOG_ERROR, {"zorv_init(\"served\"): no handler"}), 1u) << shown();
}

#ifndef _WIN32
// The stand-in refuses a host root that others may write; the reason comes with the refusal.
TEST_F(Diagnostics, AHostRootThatIsNotPrivateIsNamedWithItsReason) {
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    listen(ZORV_LOG_ERROR);
    EXPECT_EQ(zorv_init("ghost", &handler_), ZORV_STATUS_FAILED);
    chmod(root_.path().c_str(), 0700);
    EXPECT_EQ(count(ZORV_LOG_ERROR, {"register ghost: open the service manager: access denied (5), host root: ",
                                     root_.path()}),
              1u)
        << shown();
}
#endif

}  // namespace
