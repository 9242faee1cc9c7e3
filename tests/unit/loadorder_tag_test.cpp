// Load-order tag placement, each case seeded as a hive file and checked in the hive afterwards.
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(LoadOrderTag, RunsOnlyAgainstTheLinuxStandIn) { GTEST_SKIP() << "the tests seed and read the Linux stand-in's hive file; on Windows the registry is the system's"; }
#else
#include <gtest/gtest.h>

#include <cstring>

#include "install/loadorder.h"
#include "platform/platform.h"
#include "platform/testhooks.h"
#include "registry_fixture.h"

using zorvtest::HostRootTest;

namespace {

const long NO_KEY = -1;     // the service key does not exist
const long NO_TAG = -2;     // the key exists without a "Tag"
const long UNCHANGED = -3;  // expectation: the hive file is left as it was

std::vector<uint8_t> words(std::initializer_list<uint32_t> list) {
    std::vector<uint8_t> out;
    for (uint32_t word : list)
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(word >> (8 * i)));
    return out;
}

std::string hexList(const std::vector<uint8_t>& data) {
    std::string out;
    char digits[4];
    for (size_t i = 0; i < data.size(); ++i) {
        snprintf(digits, sizeof digits, i ? ",%02x" : "%02x", data[i]);
        out += digits;
    }
    return out;
}

std::string serviceSection(const char* name, long tag) {
    if (tag == NO_KEY) return "";
    std::string text = std::string("\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\") + name + "]\n";
    if (tag != NO_TAG) {
        char value[32];
        snprintf(value, sizeof value, "\"Tag\"=dword:%08lx\n", tag);
        text += value;
    }
    return text;
}

struct TagCase {
    const char* behaviour;
    std::vector<uint8_t> list;
    DWORD listType;
    long tdx, tcpip, service;
    bool remove;
    std::vector<uint8_t> expected;  // empty with expectedTag UNCHANGED: nothing written
    long expectedTag;               // the service's "Tag" afterwards, or NO_KEY / NO_TAG
};

class LoadOrderTag : public HostRootTest {
protected:
    std::string seed(const std::vector<uint8_t>& list, DWORD type, long tdx, long tcpip, long service,
                     const char* name = "drv") {
        std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\n";
        char prefix[16];
        snprintf(prefix, sizeof prefix, type == REG_BINARY ? "hex:" : "hex(%x):", type);
        text += "\"PNP_TDI\"=" + std::string(prefix) + hexList(list) + "\n";
        text += serviceSection("Tdx", tdx) + serviceSection("Tcpip", tcpip) + serviceSection(name, service);
        seedHive(text);
        return text;
    }

    // The list as the registry gives it back now, with its type.
    std::vector<uint8_t> listNow(DWORD* type) {
        HKEY key;
        std::vector<uint8_t> data;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\GroupOrderList", 0, KEY_QUERY_VALUE,
                          &key) != ERROR_SUCCESS)
            return data;
        DWORD size = 0;
        if (RegQueryValueExA(key, "PNP_TDI", nullptr, type, nullptr, &size) == ERROR_SUCCESS) {
            data.resize(size);
            RegQueryValueExA(key, "PNP_TDI", nullptr, type, data.data(), &size);
        }
        RegCloseKey(key);
        return data;
    }

    long tagNow(const std::string& name) {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(), 0,
                          KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return NO_KEY;
        uint32_t tag = 0;
        DWORD size = 4;
        bool read = RegQueryValueExA(key, "Tag", nullptr, nullptr, reinterpret_cast<BYTE*>(&tag), &size) == ERROR_SUCCESS;
        RegCloseKey(key);
        return read ? long(tag) : NO_TAG;
    }
};

TEST_F(LoadOrderTag, PlacesMovesAndRemovesTagsAsTheTableSays) {
    const std::vector<TagCase> cases = {
        {"no own tag: allocated as largest + 1 and inserted after the Tdx tag", words({3, 5, 9, 7}), REG_BINARY, 9,
         NO_KEY, NO_TAG, false, words({4, 5, 9, 10, 7}), 10},
        {"no Tdx key: after the Tcpip tag", words({3, 5, 9, 7}), REG_BINARY, NO_KEY, 7, 12, false,
         words({4, 5, 9, 7, 12}), 12},
        {"tag further down moves up to right after the reference", words({4, 9, 5, 7, 12}), REG_BINARY, 9, NO_KEY, 12,
         false, words({4, 9, 12, 5, 7}), 12},
        {"tag before the reference: nothing written", words({3, 12, 9, 7}), REG_BINARY, 9, NO_KEY, 12, false, {},
         UNCHANGED},
        {"already right after the reference: nothing written", words({3, 9, 12, 7}), REG_BINARY, 9, NO_KEY, 12, false,
         {}, UNCHANGED},
        {"Tdx tag not in the list: Tcpip not consulted, appended", words({2, 9, 7}), REG_BINARY, 4, 9, 12, false,
         words({3, 9, 7, 12}), 12},
        {"Tdx key without a Tag: Tcpip is the reference", words({3, 5, 9, 7}), REG_BINARY, NO_TAG, 5, 12, false,
         words({4, 5, 12, 9, 7}), 12},
        {"Tdx tag 0 is used as read: no reference, appended", words({3, 5, 9, 7}), REG_BINARY, 0, 5, 12, false,
         words({4, 5, 9, 7, 12}), 12},
        {"own tag listed, no reference anywhere: written back with the count recomputed", words({7, 12, 5}), REG_BINARY,
         NO_KEY, NO_KEY, 12, false, words({2, 12, 5}), 12},
        {"count word disagreeing with the size is ignored and recomputed", words({1, 5, 9, 7}), REG_BINARY, 9, NO_KEY,
         NO_TAG, false, words({4, 5, 9, 10, 7}), 10},
        {"any registry type is read, the list is written as binary", words({2, 9, 7}), REG_MULTI_SZ, 9, NO_KEY, 12,
         false, words({3, 9, 12, 7}), 12},
        {"a list without tags allocates tag 1, not 0", words({0}), REG_BINARY, 9, NO_KEY, NO_TAG, false, words({1, 1}),
         1},
        {"an empty value counts as a list without tags", {}, REG_BINARY, 9, NO_KEY, NO_TAG, false, words({1, 1}), 1},
        {"a value shorter than the count word counts as a list without tags", {7, 7}, REG_BINARY, NO_KEY, NO_KEY, 12,
         false, words({1, 12}), 12},
        {"a partial trailing word is dropped when written back", {2, 0, 0, 0, 9, 0, 0, 0, 7, 0, 0, 0, 0xaa, 0xbb},
         REG_BINARY, 9, NO_KEY, 12, false, words({3, 9, 12, 7}), 12},
        {"largest tag 0xffffffff: the smallest unused tag instead of 0", words({2, 0xffffffffu, 1}), REG_BINARY, NO_KEY,
         NO_KEY, NO_TAG, false, words({3, 0xffffffffu, 1, 2}), 2},
        {"no service key to store a new tag in: nothing written", words({3, 5, 9, 7}), REG_BINARY, 9, NO_KEY, NO_KEY,
         false, {}, UNCHANGED},
        {"remove: the tag goes and the rest moves down", words({3, 9, 12, 7}), REG_BINARY, 9, NO_KEY, 12, true,
         words({2, 9, 7}), 12},
        {"remove a tag not in the list: entries stay, count recomputed", words({5, 9, 7}), REG_BINARY, 9, NO_KEY, 12,
         true, words({2, 9, 7}), 12},
        {"remove without a service tag: nothing written", words({3, 9, 12, 7}), REG_BINARY, 9, NO_KEY, NO_TAG, true,
         {}, UNCHANGED},
        {"remove of the last word of a list with a partial word", {2, 0, 0, 0, 9, 0, 0, 0, 12, 0, 0, 0, 0xaa},
         REG_BINARY, 9, NO_KEY, 12, true, words({1, 9}), 12},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::string before = seed(c.list, c.listType, c.tdx, c.tcpip, c.service);
        placeLoadOrderTag("drv", c.remove);
        if (c.expectedTag == UNCHANGED) {
            EXPECT_EQ(hive(), before);  // Linux-only check: the file is untouched
            continue;
        }
        DWORD type = 0;
        EXPECT_EQ(listNow(&type), c.expected);
        EXPECT_EQ(type, REG_BINARY);
        EXPECT_EQ(tagNow("drv"), c.expectedTag);
        // Linux-only check: the value as the hive file holds it.
        EXPECT_NE(hive().find("\"PNP_TDI\"=hex:" + hexList(c.expected) + "\n"), std::string::npos) << hive();
    }
}

TEST_F(LoadOrderTag, EndsWithoutWritingWhenTheListCannotBeReadOrTheBufferNotAllocated) {
    // No group order key, and a key without the value: nothing is allocated or written.
    std::string noList = "REGEDIT4\n" + serviceSection("Tdx", 9) + serviceSection("drv", NO_TAG);
    seedHive(noList);
    placeLoadOrderTag("drv", false);
    EXPECT_EQ(hive(), noList);
    std::string noValue = noList + "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\n";
    seedHive(noValue);
    placeLoadOrderTag("drv", false);
    EXPECT_EQ(hive(), noValue);

    std::string before = seed(words({3, 5, 9, 7}), REG_BINARY, 9, NO_KEY, 12);
    long blocks = zorvHostHeapLiveBlocks();
    zorvHostSetHeapFailure(0, -1);
    placeLoadOrderTag("drv", false);
    zorvHostSetHeapFailure(0, 0);
    EXPECT_EQ(hive(), before);
    EXPECT_EQ(zorvHostHeapLiveBlocks(), blocks);
    placeLoadOrderTag("drv", false);  // and the scratch buffer goes back after a normal call
    EXPECT_EQ(zorvHostHeapLiveBlocks(), blocks);
}

TEST_F(LoadOrderTag, NamesThatCannotFormTheKeyPathEndTheCallUntouched) {
    // "SYSTEM\CurrentControlSet\Services\" is 34 characters: 225 more still fit in 260.
    std::string longest(225, 'n'), tooLong(226, 'n');
    std::string before = seed(words({3, 5, 9, 7}), REG_BINARY, 9, NO_KEY, NO_TAG, longest.c_str());
    placeLoadOrderTag(longest.c_str(), false);
    EXPECT_EQ(tagNow(longest), 10);

    const std::string slash = "a/b", backslash = "Tdx\\x";
    const char* const refused[] = {nullptr, "", tooLong.c_str(), slash.c_str(), backslash.c_str()};
    for (const char* name : refused) {
        before = seed(words({3, 5, 9, 7}), REG_BINARY, 9, NO_KEY, NO_TAG, tooLong.c_str());
        placeLoadOrderTag(name, false);
        EXPECT_EQ(hive(), before) << (name ? name : "(null)");
        placeLoadOrderTag(name, true);
        EXPECT_EQ(hive(), before) << (name ? name : "(null)");
    }
}

}  // namespace
#endif  // _WIN32
