// The REGEDIT4 text of the registry hive. Two ways in, picked by the first byte:
//   - text: whatever parses must format to text that parses to the same hive, and formatting
//     that again must give the same text;
//   - a hive built from keys and values of any storable name, type and bytes: its text must
//     parse to the same hive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/hive.h"

using zorvhost::Hive;

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "fuzz_hive: %s\n--- text:\n%s\n---\n", what, text.c_str());
    std::abort();
}

bool sameHive(const Hive& a, const Hive& b) {
    if (a.keys.size() != b.keys.size()) return false;
    for (size_t k = 0; k < a.keys.size(); ++k) {
        const zorvhost::HiveKey& x = a.keys[k];
        const zorvhost::HiveKey& y = b.keys[k];
        if (x.path != y.path || x.values.size() != y.values.size()) return false;
        for (size_t v = 0; v < x.values.size(); ++v) {
            const zorvhost::HiveValue& p = x.values[v];
            const zorvhost::HiveValue& q = y.values[v];
            if (p.name != q.name || p.type != q.type || p.data != q.data) return false;
        }
    }
    return true;
}

// A name of storable characters, printable ones mostly, quotes and backslashes included.
std::string storableName(FuzzedDataProvider& input, bool keyComponent) {
    std::string name = input.ConsumeRandomLengthString(24);
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = char(0x20 + u % 0x5f);
        if (keyComponent && c == '\\') c = '/';
        out.push_back(c);
    }
    if (keyComponent && out.empty()) out = "k";
    return out;
}

Hive builtHive(FuzzedDataProvider& input) {
    Hive hive;
    const int keys = input.ConsumeIntegralInRange(0, 6);
    for (int k = 0; k < keys; ++k) {
        std::string path;
        const int depth = input.ConsumeIntegralInRange(0, 3);
        for (int d = 0; d < depth; ++d) path += (d ? "\\" : "") + storableName(input, true);
        zorvhost::HiveKey& key = hive.createKey(path);
        const int values = input.ConsumeIntegralInRange(0, 5);
        for (int v = 0; v < values; ++v) {
            const std::string name = storableName(input, false);
            DWORD type = input.ConsumeIntegralInRange<DWORD>(0, 12);
            if (input.ConsumeBool()) type = input.ConsumeIntegral<DWORD>();
            const std::string bytes = input.ConsumeRandomLengthString(200);
            zorvhost::setValue(key, name, type, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
    }
    return hive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Hive first;
    std::string text;
    if (input.ConsumeBool()) {
        text = input.ConsumeRemainingBytesAsString();
        if (!zorvhost::parseHive(text, first)) return 0;
    } else {
        first = builtHive(input);
    }
    const std::string written = zorvhost::formatHive(first);
    Hive second;
    if (!zorvhost::parseHive(written, second)) fail("formatted hive does not parse", written);
    if (!sameHive(first, second)) fail("formatted hive parses to another hive", written);
    if (zorvhost::formatHive(second) != written) fail("formatting is not stable", written);
    return 0;
}
