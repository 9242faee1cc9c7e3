// Captures and traces are written through createOutputFile (testkit/output_file.h): what it
// does with each thing that may already be under the name in a shared folder, and the mode of
// what it makes.
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(OutputFile, RunsOnlyOnLinux) { GTEST_SKIP() << "the ownership checks are POSIX ones"; }
#else
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "host_root.h"
#include "output_file.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Writes "new" through createOutputFile; true when it was let through.
bool writeThrough(const std::string& path, std::string* error) {
    std::FILE* file = zorvtest::createOutputFile(path, error);
    if (file == nullptr) return false;
    std::fputs("new", file);
    return std::fclose(file) == 0;
}

class OutputFile : public ::testing::Test {
protected:
    // The sticky, world-writable folder another user can plant names in, as /tmp is.
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        ASSERT_EQ(chmod(scratch_.path().c_str(), 01777), 0);
        victim_ = scratch_.path() + "/victim";  // what a planted name points at
        writeFile(victim_, "secret");
    }
    std::string at(const char* name) const { return scratch_.path() + "/" + name; }

    zorvtest::TempHostRoot scratch_;
    std::string victim_;
};

TEST_F(OutputFile, ANewFileIsPrivateWhateverTheUmask) {
    mode_t previous = umask(0);
    std::string error;
    bool written = writeThrough(at("capture"), &error);
    umask(previous);
    ASSERT_TRUE(written) << error;
    struct stat info {};
    ASSERT_EQ(stat(at("capture").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(contents(at("capture")), "new");
}

// A rerun with the same name replaces the caller's own earlier file, and makes it private.
TEST_F(OutputFile, TheCallersOwnFileIsReplacedAndMadePrivate) {
    writeFile(at("capture"), "an earlier, longer capture");
    ASSERT_EQ(chmod(at("capture").c_str(), 0644), 0);
    std::string error;
    ASSERT_TRUE(writeThrough(at("capture"), &error)) << error;
    EXPECT_EQ(contents(at("capture")), "new");
    struct stat info {};
    ASSERT_EQ(stat(at("capture").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Whatever else is under the name is left exactly as it was, with a reason.
TEST_F(OutputFile, APlantedNameIsRefusedAndNothingItReachesChanges) {
    const uid_t other = geteuid() == 0 ? 65534 : geteuid() + 1;
    struct Case {
        const char* what;
        std::function<bool(const std::string& name)> plant;
        const char* reason;
        bool needsRoot = false;  // only root can give a file to another user
    };
    const Case cases[] = {
        {"a symbolic link to the caller's file",
         [&](const std::string& name) { return symlink(victim_.c_str(), name.c_str()) == 0; }, "symbolic link"},
        {"a dangling symbolic link",
         [&](const std::string& name) { return symlink((victim_ + ".none").c_str(), name.c_str()) == 0; },
         "symbolic link"},
        {"a hard link to the caller's file",
         [&](const std::string& name) { return link(victim_.c_str(), name.c_str()) == 0; }, "hard links"},
        {"a FIFO", [&](const std::string& name) { return mkfifo(name.c_str(), 0666) == 0; }, "not a regular file"},
        {"another user's file",
         [&](const std::string& name) {
             writeFile(name, "planted");
             return chmod(name.c_str(), 0666) == 0 && chown(name.c_str(), other, other) == 0;
         },
         "belongs to uid", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        const std::string name = at("planted");
        unlink(name.c_str());
        ASSERT_TRUE(c.plant(name));
        struct stat before {};
        ASSERT_EQ(lstat(name.c_str(), &before), 0);
        std::string error;
        EXPECT_FALSE(writeThrough(name, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        struct stat after {};
        ASSERT_EQ(lstat(name.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(contents(victim_), "secret");
        struct stat none {};
        EXPECT_NE(lstat((victim_ + ".none").c_str(), &none), 0) << "a dangling link's target was created";
        if (S_ISREG(before.st_mode) && before.st_nlink == 1) {
            EXPECT_EQ(contents(name), "planted");
        }
    }
}

}  // namespace
#endif
