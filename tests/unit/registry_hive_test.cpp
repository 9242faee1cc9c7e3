// The registry stand-in: the REGEDIT4 hive file and the Reg* functions on it.
#if defined(_WIN32)
#include <gtest/gtest.h>

TEST(HiveFormat, RunsOnlyAgainstTheLinuxStandIn) { GTEST_SKIP() << "the hive file and its registry exist only in the Linux stand-in"; }
#else
#include <gtest/gtest.h>

#include <cstring>

#include "platform/linux/hive.h"
#include "platform/platform.h"
#include "registry_fixture.h"

using namespace zorvhost;
using zorvtest::HostRootTest;

namespace {

const char kList[] = "SYSTEM\\CurrentControlSet\\Control\\GroupOrderList";

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(HiveFormat, EveryValueFormRoundTripsByteForByte) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> longBinary(100);
    for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = uint8_t(i * 7);
    const std::vector<Case> cases = {
        {"Tag", REG_DWORD, {0x09, 0, 0, 0}},
        {"Big", REG_DWORD, {0xff, 0xee, 0xdd, 0xcc}},
        {"PNP_TDI", REG_BINARY, {3, 0, 0, 0, 5, 0, 0, 0}},
        {"Empty", REG_BINARY, {}},
        {"Long", REG_BINARY, longBinary},  // wrapped over several lines
        {"Text", REG_SZ, bytes(std::string("a \"quoted\" C:\\path", 18) + '\0')},
        {"", REG_SZ, bytes(std::string("default", 7) + '\0')},
        {"Name \"with\" \\ marks", REG_SZ, bytes(std::string("x", 1) + '\0')},
        {"NoTerminator", REG_SZ, bytes("abc")},                    // kept as hex(1)
        {"Lines", REG_SZ, bytes(std::string("a\nb", 3) + '\0')},  // kept as hex(1)
        {"Expand", REG_EXPAND_SZ, bytes(std::string("%SystemRoot%", 12) + '\0')},
        {"Multi", REG_MULTI_SZ, bytes(std::string("a\0b\0\0", 5))},
        {"ShortDword", REG_DWORD, {1, 2, 3}},  // kept as hex(4)
        {"Odd", 0x12345678u, {0xab}},
    };
    Hive hive;
    HiveKey& key = hive.createKey("SYSTEM\\CurrentControlSet\\Services\\Tdx");
    for (const Case& c : cases) setValue(key, c.name, c.type, c.data.data(), c.data.size());

    std::string text = formatHive(hive);
    Hive parsed;
    ASSERT_TRUE(parseHive(text, parsed)) << text;
    const HiveKey* back = parsed.findKey("system\\currentcontrolset\\services\\TDX");
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->values.size(), cases.size());
    for (const Case& c : cases) {
        const HiveValue* value = findValue(*back, c.name);
        ASSERT_NE(value, nullptr) << c.name;
        EXPECT_EQ(value->type, c.type) << c.name;
        EXPECT_EQ(value->data, c.data) << c.name;
    }
    EXPECT_EQ(formatHive(parsed), text);
    EXPECT_NE(text.find("\"Tag\"=dword:00000009\n"), std::string::npos);
    EXPECT_NE(text.find("\"PNP_TDI\"=hex:03,00,00,00,05,00,00,00\n"), std::string::npos);
    EXPECT_NE(text.find("\"Text\"=\"a \\\"quoted\\\" C:\\\\path\"\n"), std::string::npos);
    EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"ShortDword\"=hex(4):01,02,03\n"), std::string::npos);
}

TEST(HiveFormat, ReadsHandWrittenFilesWithCrLfCommentsContinuationsAndAnyCase) {
    const std::string text =
        "REGEDIT4\r\n\r\n; a comment\r\n"
        "[hkey_local_machine\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\r\n"
        "\"PNP_TDI\"=hex:03,00,00,00,05,00,00,00,\\\r\n  09,00,00,00,07,00,00,00\r\n"
        "\"Word\" = dword:1f\r\n";
    Hive hive;
    ASSERT_TRUE(parseHive(text, hive));
    const HiveKey* key = hive.findKey(kList);
    ASSERT_NE(key, nullptr);
    const HiveValue* list = findValue(*key, "pnp_tdi");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->type, REG_BINARY);
    EXPECT_EQ(list->data, (std::vector<uint8_t>{3, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 7, 0, 0, 0}));
    EXPECT_EQ(findValue(*key, "WORD")->data, (std::vector<uint8_t>{0x1f, 0, 0, 0}));
    EXPECT_TRUE(hive.keyExists("SYSTEM\\CurrentControlSet"));

    Hive empty;
    EXPECT_TRUE(parseHive("", empty));
    EXPECT_TRUE(empty.keys.empty());
}

TEST(HiveFormat, RejectsWhatIsNotARegedit4HiveOfTheLocalMachine) {
    const char* const bad[] = {
        "garbage\n",
        "Windows Registry Editor Version 5.00\n",
        "REGEDIT4\n\"Tag\"=dword:1\n",                                  // value before any key
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n",                      // another root
        "REGEDIT4\n[HKEY_LOCAL_MACHINEX\\a]\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a\\\\b]\n",                       // empty component
        "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\a]\n",                           // deletion
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=-\n",                   // deletion
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=dword:123456789\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=dword:xyz\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=hex:0g\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=hex:100\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=hex:01,,02\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=hex:01,\\",              // continuation at the end
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=hex(zz):01\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=\"open\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=\"bad \\q escape\"\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=\"text\" trailing\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\nv=dword:1\n",
    };
    for (const char* text : bad) {
        Hive hive;
        EXPECT_FALSE(parseHive(text, hive)) << text;
    }
}

class RegistryStandIn : public HostRootTest {};

TEST_F(RegistryStandIn, QueryGivesTheSizeForANullBufferThenTheDataAndMoreDataForAShortBuffer) {
    seedHive("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\n"
             "\"PNP_TDI\"=hex:02,00,00,00,09,00,00,00,07,00,00,00\n");
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\CURRENTCONTROLSET\\control\\grouporderlist", 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExA(key, "pnp_tdi", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 12u);

    uint8_t buffer[12];
    memset(buffer, 0xcd, sizeof buffer);
    DWORD shortSize = 11;
    EXPECT_EQ(RegQueryValueExA(key, "PNP_TDI", nullptr, nullptr, buffer, &shortSize), ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, 12u);
    EXPECT_EQ(buffer[0], 0xcd);  // nothing copied

    DWORD fullSize = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(key, "PNP_TDI", nullptr, nullptr, buffer, &fullSize), ERROR_SUCCESS);
    EXPECT_EQ(fullSize, 12u);
    EXPECT_EQ(buffer[4], 9);
    EXPECT_EQ(buffer[8], 7);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExA(key, "PNP_TDI", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryStandIn, AMissingFileIsAnEmptyHiveAndWritesLandInTheFileAtomically) {
    HKEY key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kList, 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kList, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    const uint8_t list[] = {1, 0, 0, 0, 9, 0, 0, 0};
    ASSERT_EQ(RegSetValueExA(key, "PNP_TDI", 0, REG_BINARY, list, sizeof list), ERROR_SUCCESS);
    DWORD size;
    EXPECT_EQ(RegQueryValueExA(key, "PNP_TDI", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED)
        << "a handle opened for setting only cannot query";
    RegCloseKey(key);

    // Linux-only check: the hive file itself.
    EXPECT_EQ(hive(),
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet]\n\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control]\n\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GroupOrderList]\n"
              "\"PNP_TDI\"=hex:01,00,00,00,09,00,00,00\n");
    for (const std::string& name : listFolder(""))
        EXPECT_TRUE(name == "registry.reg" || name == "registry.lock") << "left behind: " << name;

    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kList, 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);
}

TEST_F(RegistryStandIn, OnlyTheLocalMachineIsServedAndBadHandlesFail) {
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_NE(RegCreateKeyExA(HKEY_USERS, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    int notAKey = 0;
    DWORD size;
    EXPECT_EQ(RegQueryValueExA(reinterpret_cast<HKEY>(&notAKey), "v", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a\\\\b", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "bad\nname", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(exists("registry.reg"));
}

TEST_F(RegistryStandIn, DeletingKeysLeavesTheParentsAndInvalidatesOpenHandles) {
    HKEY parent, child;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parent,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExA(parent, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
    EXPECT_EQ(RegDeleteKeyA(parent, "X"), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_NE(RegSetValueExA(child, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(parent, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(parent, "v"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(parent, "v"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(parent, "x"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(child);
    RegCloseKey(parent);
    HKEY again;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Services", 0, KEY_READ, &again), ERROR_SUCCESS);
    RegCloseKey(again);
}

TEST_F(RegistryStandIn, AHiveThatDoesNotParseFailsEveryCallAndIsNeverOverwritten) {
    const std::string broken = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=hex:zz\n";
    seedHive(broken);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a", 0, KEY_READ, &key), ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_BADDB);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_BADDB);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "a"), ERROR_BADDB);
    EXPECT_EQ(hive(), broken);
}

TEST_F(RegistryStandIn, WritersInTwoProcessesLoseNoUpdate) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const int perWriter = 60;
    auto writer = [&](int id) {
        return [=] {
            for (int i = 0; i < perWriter; ++i) {
                HKEY shared;
                if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_SET_VALUE, &shared) != ERROR_SUCCESS) return 1;
                DWORD value = DWORD(id * 1000 + i);
                std::string name = "w" + std::to_string(id) + "_" + std::to_string(i);
                if (RegSetValueExA(shared, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4) !=
                    ERROR_SUCCESS)
                    return 2;
                RegCloseKey(shared);
            }
            return 0;
        };
    };
    fflush(nullptr);
    pid_t first = fork();
    if (first == 0) _exit(writer(1)());
    int ownResult = writer(2)();  // this process writes at the same time
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ownResult, 0);

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    for (int id = 1; id <= 2; ++id) {
        for (int i = 0; i < perWriter; ++i) {
            DWORD value = 0, size = 4;
            std::string name = "w" + std::to_string(id) + "_" + std::to_string(i);
            ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(value, DWORD(id * 1000 + i));
        }
    }
    RegCloseKey(key);
}

}  // namespace
#endif  // _WIN32
