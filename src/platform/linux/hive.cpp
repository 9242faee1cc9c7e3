/*
 * Keeps a registry tree as REGEDIT4 text in registry.reg below the host root. hiveTransaction
 * takes a lock, reads and parses the whole file into a Hive, runs the caller's body on it and, for
 * a write that changed something, formats the tree and replaces the file before the lock goes.
 * Keys lie in a flat list under their full backslash paths without the root name, so parents and
 * subtrees are found by comparing paths, ignoring ASCII case. Parser and formatter must stay in
 * step: text that parseHive refuses makes the next transaction fail with ERROR_BADDB.
 */
#include "platform/linux/hive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/hostroot.h"

namespace zorvhost {

namespace {

const char kRootName[] = "HKEY_LOCAL_MACHINE";
// Without the terminating NUL: 18 characters, the length parseHive compares and cuts off a
// section's path.
const size_t kRootLength = sizeof(kRootName) - 1;

// Folds A to Z alone, whatever the locale; bytes from 0x80 up pass unchanged, so non-ASCII letters
// must match exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A\B\C gives A\B; a top-level A gives the empty path, which means the root and ends the recursion
// in createKey.
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Lines without their terminators (LF or CRLF).
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // With <=, empty text or text after the last line feed still gives one empty line, which
    // parseHive skips. After the last piece start is size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A quoted string starting at text[pos] == '"', with \\ and \" as its only escapes. On success
// `pos` is just past the closing quote.
bool parseQuoted(const std::string& text, size_t& pos, std::string& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    // On failure `out` may hold the part read so far, while `pos` is unchanged.
    out.clear();
    for (size_t i = pos + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) return false;
            char next = text[++i];
            if (next != '\\' && next != '"') return false;
            out.push_back(next);
        } else {
            out.push_back(c);
        }
    }
    return false;
}

// A comma-separated list of hex bytes, continued on the next lines after a trailing '\'.
bool parseByteList(std::string rest, const std::vector<std::string>& lines, size_t& lineIndex,
                   std::vector<uint8_t>& out) {
    out.clear();
    for (;;) {
        rest = trim(rest);
        bool continued = !rest.empty() && rest.back() == '\\';
        if (continued) rest = trim(rest.substr(0, rest.size() - 1));
        size_t pos = 0;
        // An empty list skips this loop: hex: alone is a value of no bytes, which is also how
        // formatHive writes one.
        while (pos < rest.size()) {
            size_t comma = rest.find(',', pos);
            std::string item = trim(rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (item.empty()) {
                // Only a trailing comma before a continuation may leave an empty item.
                if (comma != std::string::npos || !continued) return false;
                break;
            }
            // Two digits at most keep the value within a byte; a single f gives 0x0f.
            if (item.size() > 2) return false;
            int value = 0;
            for (char c : item) {
                int digit = hexDigit(c);
                if (digit < 0) return false;
                value = value * 16 + digit;
            }
            out.push_back(uint8_t(value));
            if (comma == std::string::npos) break;
            pos = comma + 1;
            if (pos == rest.size() && !continued) return false;  // "01,02," at the very end
        }
        if (!continued) return true;
        if (lineIndex + 1 >= lines.size()) return false;
        rest = lines[++lineIndex];
    }
}

// The line at lineIndex must not be blank, since line[0] is read at once; parseHive skips blank
// ones before calling. Hex data moves lineIndex on over its continuation lines. The key is touched
// only after the whole value has parsed.
bool parseValueLine(const std::vector<std::string>& lines, size_t& lineIndex, HiveKey& key) {
    std::string line = trim(lines[lineIndex]);
    size_t pos = 0;
    std::string name;
    // @ leaves the name empty, which is how the default value is stored and looked up.
    if (line[0] == '@') {
        pos = 1;
    } else if (!parseQuoted(line, pos, name)) {
        return false;
    }
    while (pos < line.size() && isSpace(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    while (pos < line.size() && isSpace(line[pos])) ++pos;
    std::string rest = line.substr(pos);

    DWORD type;
    std::vector<uint8_t> data;
    if (!rest.empty() && rest[0] == '"') {
        size_t end = 0;
        std::string text;
        if (!parseQuoted(rest, end, text) || !trim(rest.substr(end)).empty()) return false;
        type = REG_SZ;
        data.assign(text.begin(), text.end());
        // The file's text carries no terminator but the stored data does: "ab" becomes 61 62 00.
        data.push_back(0);
    } else if (rest.compare(0, 6, "dword:") == 0) {
        std::string digits = trim(rest.substr(6));
        // Eight hex digits are exactly 32 bits, so the loop below cannot overflow.
        if (digits.empty() || digits.size() > 8) return false;
        uint32_t value = 0;
        for (char c : digits) {
            int digit = hexDigit(c);
            if (digit < 0) return false;
            value = value * 16 + uint32_t(digit);
        }
        type = REG_DWORD;
        // Low byte first, whatever the host's byte order: dword:0000002a becomes 2a 00 00 00.
        // formatHive puts the word together in the same order.
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(value >> (8 * i)));
    } else if (rest.compare(0, 4, "hex:") == 0) {
        type = REG_BINARY;
        if (!parseByteList(rest.substr(4), lines, lineIndex, data)) return false;
    } else if (rest.compare(0, 4, "hex(") == 0) {
        size_t close = rest.find("):", 4);
        // The type's digits start at index 4, so a close of 5 to 12 means one to eight digits,
        // which fit 32 bits; hex(7): has it at 5.
        if (close == std::string::npos || close == 4 || close > 12) return false;
        uint32_t value = 0;
        for (size_t i = 4; i < close; ++i) {
            int digit = hexDigit(rest[i]);
            if (digit < 0) return false;
            value = value * 16 + uint32_t(digit);
        }
        type = value;
        if (!parseByteList(rest.substr(close + 2), lines, lineIndex, data)) return false;
    } else {
        return false;  // includes the deletion form "name"=-
    }
    // A name that appears twice in a key keeps its first position and spelling and takes the later
    // type and data.
    setValue(key, name, type, data.data(), data.size());
    return true;
}

// The inverse of parseQuoted. Line breaks have no escape, so they must be kept out beforehand:
// fitsQuotedForm checks data for them, isStorableName a name.
std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A REG_SZ that the quoted form gives back byte for byte: one terminating NUL, no other NUL,
// nothing a line cannot hold.
bool fitsQuotedForm(const HiveValue& value) {
    // Parsing the quoted form adds a NUL, so data without one at its end would come back a byte
    // longer.
    if (value.data.empty() || value.data.back() != 0) return false;
    for (size_t i = 0; i + 1 < value.data.size(); ++i) {
        unsigned char c = value.data[i];
        if (c == 0 || c == '\r' || c == '\n') return false;
    }
    return true;
}

// `lineStart` is the offset in `out` where the current line begins, so the value's name counts
// towards the width of its first line. Empty data appends nothing.
void appendByteList(std::string& out, size_t lineStart, const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
        // Leaves before the comma: parseByteList refuses a list that ends in one.
        if (i + 1 == data.size()) break;
        out.push_back(',');
        if (out.size() - lineStart >= 76) {
            out += "\\\n  ";
            // The two spaces of indent belong to the new line. A continuation line so takes 25
            // bytes: 2 + 24 * 3 = 74 is still below 76, 2 + 25 * 3 = 77 is not.
            lineStart = out.size() - 2;
        }
    }
}

// O_CLOEXEC matters for the lock file above all: a child program that inherited the descriptor
// would keep the flock held after it is closed here.
int openNoInterrupt(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Refused permission and a read-only file system look the same to callers at each step; other
// errors become the code the caller names for its step.
LONG errorFromErrno(int error, LONG otherwise) {
    return (error == EACCES || error == EPERM || error == EROFS) ? ERROR_ACCESS_DENIED : otherwise;
}

// The whole file; a missing file reads as empty text.
LONG readHiveFile(const std::string& path, std::string& text) {
    text.clear();
    int fd = openNoInterrupt(path.c_str(), O_RDONLY);
    // The empty text of a missing file parses as a hive without keys, so the first write needs no
    // file to start from.
    if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : errorFromErrno(errno, ERROR_CANTREAD);
    char buffer[8192];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            return ERROR_CANTREAD;
        }
        if (got == 0) break;
        text.append(buffer, size_t(got));
    }
    close(fd);
    return ERROR_SUCCESS;
}

// Replaces the file atomically: readers see the old text or the new one, never a mix.
LONG writeHiveFile(const std::string& path, const std::string& text) {
    // The temporary file lies in the same directory because rename replaces a file atomically only
    // within one file system.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return errorFromErrno(errno, ERROR_CANTWRITE);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            close(fd);
            unlink(temp.c_str());
            return ERROR_CANTWRITE;
        }
        done += size_t(put);
    }
    // A write error may show up only at close, so a failed close must keep the rename from
    // happening.
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        // errno is read before unlink, which may change it.
        LONG result = errorFromErrno(errno, ERROR_CANTWRITE);
        unlink(temp.c_str());
        return result;
    }
    return ERROR_SUCCESS;
}

}  // namespace

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// The character after the ancestor must be a separator: Soft\App is below Soft, Software is not.
// The empty ancestor is the root, which holds all paths.
bool isAtOrBelow(const std::string& path, const std::string& ancestor) {
    if (ancestor.empty()) return true;
    if (path.size() < ancestor.size()) return false;
    if (!equalsIgnoreCase(path.substr(0, ancestor.size()), ancestor)) return false;
    return path.size() == ancestor.size() || path[ancestor.size()] == '\\';
}

// The file format is line by line and has no escape for control characters; a line feed in a name
// would split its line. The empty name passes.
bool isStorableName(const std::string& name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// The pointer leads into `keys`, so adding or removing keys may invalidate it.
HiveKey* Hive::findKey(const std::string& path) {
    for (HiveKey& key : keys)
        if (equalsIgnoreCase(key.path, path)) return &key;
    return nullptr;
}

const HiveKey* Hive::findKey(const std::string& path) const {
    return const_cast<Hive*>(this)->findKey(path);
}

// A key also exists when just a key below it is listed, where findKey gives null. The root exists
// even in an empty hive.
bool Hive::keyExists(const std::string& path) const {
    for (const HiveKey& key : keys)
        if (isAtOrBelow(key.path, path)) return true;
    return path.empty();
}

bool Hive::hasSubKeys(const std::string& path) const {
    for (const HiveKey& key : keys)
        if (isAtOrBelow(key.path, path) && key.path.size() > path.size()) return true;
    return false;
}

// Adds missing ancestors first, so A\B\C lists A, then A\B, then itself. An existing key keeps its
// spelling. The reference holds until `keys` changes again.
HiveKey& Hive::createKey(const std::string& path) {
    if (HiveKey* existing = findKey(path)) return *existing;
    std::string parent = parentOf(path);
    if (!parent.empty()) createKey(parent);
    keys.push_back(HiveKey{path, {}});
    return keys.back();
}

// The empty path removes the whole tree. Keys that stay keep their order.
void Hive::removeTree(const std::string& path) {
    std::vector<HiveKey> kept;
    for (HiveKey& key : keys)
        if (!isAtOrBelow(key.path, path)) kept.push_back(std::move(key));
    keys.swap(kept);
    // The parent stays, also where it existed only through this key.
    std::string parent = parentOf(path);
    if (!parent.empty()) createKey(parent);
}

const HiveValue* findValue(const HiveKey& key, const std::string& name) {
    for (const HiveValue& value : key.values)
        if (equalsIgnoreCase(value.name, name)) return &value;
    return nullptr;
}

// Replaces type and data together; an existing value keeps its position and the spelling of its
// name.
void setValue(HiveKey& key, const std::string& name, DWORD type, const uint8_t* data, size_t size) {
    HiveValue* target = const_cast<HiveValue*>(findValue(key, name));
    if (target == nullptr) {
        key.values.push_back(HiveValue{name, type, {}});
        target = &key.values.back();
    }
    target->type = type;
    target->data.assign(data, data + size);
}

bool removeValue(HiveKey& key, const std::string& name) {
    for (size_t i = 0; i < key.values.size(); ++i) {
        if (equalsIgnoreCase(key.values[i].name, name)) {
            key.values.erase(key.values.begin() + long(i));
            return true;
        }
    }
    return false;
}

// On false the hive may hold the keys read up to the bad line and must not be used;
// hiveTransaction then skips the body, so a file it cannot parse is not overwritten.
bool parseHive(const std::string& source, Hive& hive) {
    hive.keys.clear();
    std::string text = source;
    // A UTF-8 byte order mark would otherwise make the header comparison fail.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<std::string> lines = splitLines(text);
    bool headerSeen = false;
    // Points into hive.keys. Creating a key may move the list, so it is set anew at each section;
    // value lines add no keys. A section that appears twice adds to the same key.
    HiveKey* current = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = trim(lines[i]);
        if (line.empty()) continue;
        if (!headerSeen) {
            // The header must be the first line that is not blank, ahead of comments too. Text
            // with blank lines alone is an empty hive.
            if (line != "REGEDIT4") return false;
            headerSeen = true;
            continue;
        }
        if (line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return false;
            std::string path = line.substr(1, line.size() - 2);
            if (path.size() < kRootLength || !equalsIgnoreCase(path.substr(0, kRootLength), kRootName))
                return false;
            path.erase(0, kRootLength);
            if (!path.empty()) {
                // Refuses a longer root name: HKEY_LOCAL_MACHINEX leaves X here, not a separator.
                if (path[0] != '\\') return false;
                path.erase(0, 1);
                // Every component non-empty: no leading, trailing or doubled separator.
                if (path.empty() || path.back() == '\\' || path.find("\\\\") != std::string::npos)
                    return false;
            }
            current = &hive.createKey(path);
            continue;
        }
        if (current == nullptr || !parseValueLine(lines, i, *current)) return false;
    }
    return true;
}

// Comments and blank lines of the file that was read are not in the Hive, so a rewrite drops them.
std::string formatHive(const Hive& hive) {
    std::string out = "REGEDIT4\n";
    for (const HiveKey& key : hive.keys) {
        out += "\n[";
        out += kRootName;
        if (!key.path.empty()) out += "\\" + key.path;
        out += "]\n";
        for (const HiveValue& value : key.values) {
            size_t lineStart = out.size();
            out += value.name.empty() ? std::string("@") : quote(value.name);
            out += "=";
            // A REG_SZ that does not fit, like a REG_DWORD that is not four bytes long, falls
            // through to the hex form with its type number, which keeps its bytes exactly.
            if (value.type == REG_SZ && fitsQuotedForm(value)) {
                out += quote(std::string(value.data.begin(), value.data.end() - 1));
            } else if (value.type == REG_DWORD && value.data.size() == 4) {
                uint32_t word = uint32_t(value.data[0]) | uint32_t(value.data[1]) << 8 |
                                uint32_t(value.data[2]) << 16 | uint32_t(value.data[3]) << 24;
                char digits[16];
                snprintf(digits, sizeof digits, "dword:%08x", word);
                out += digits;
            } else {
                if (value.type == REG_BINARY) {
                    out += "hex:";
                } else {
                    char prefix[24];
                    snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
                    out += prefix;
                }
                appendByteList(out, lineStart, value.data);
            }
            out += "\n";
        }
    }
    return out;
}

// `body` runs under the lock and must not start another transaction: that one opens the lock file
// anew, and flock would make it wait for this one forever if either is a write. An error from
// `body` leaves the file as it was.
LONG hiveTransaction(bool write, const std::function<LONG(Hive& hive, bool* changed)>& body) {
    std::string root = hostRoot();
    if (root.empty()) return ERROR_ACCESS_DENIED;
    // The lock needs a file of its own: each write replaces registry.reg by rename, and a lock on
    // the replaced file would no longer keep out those who open the new one.
    std::string lockPath = root + "/registry.lock";
    std::string hivePath = root + "/registry.reg";

    int lockFd = openNoInterrupt(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (lockFd < 0 && write) return errorFromErrno(errno, ERROR_CANTOPEN);
    if (lockFd < 0) {
        // A reader that may not create the lock file still takes the lock when it exists.
        // Without one there can be no writer to wait for: writers create it first.
        lockFd = openNoInterrupt(lockPath.c_str(), O_RDONLY);
        if (lockFd < 0 && errno != ENOENT) return errorFromErrno(errno, ERROR_CANTOPEN);
    }
    // Closed (which releases the lock) on every way out, an exception from `body` included.
    struct LockFile {
        int fd;
        ~LockFile() {
            if (fd >= 0) close(fd);
        }
    } lockFile{lockFd};
    // Readers share the lock and a writer excludes everyone. It is taken before the file is read,
    // so that two writers cannot start from the same text and lose one's change.
    if (lockFd >= 0) {
        int locked;
        do locked = flock(lockFd, write ? LOCK_EX : LOCK_SH);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) return ERROR_CANTOPEN;
    }

    std::string text;
    LONG result = readHiveFile(hivePath, text);
    Hive hive;
    if (result == ERROR_SUCCESS && !parseHive(text, hive)) result = ERROR_BADDB;
    if (result == ERROR_SUCCESS) {
        // A write counts as changed unless `body` clears the flag, which saves the rewrite. For a
        // reader the flag has no effect, and its edits to the hive are dropped.
        bool changed = write;
        result = body(hive, &changed);
        if (result == ERROR_SUCCESS && write && changed) result = writeHiveFile(hivePath, formatHive(hive));
    }
    return result;
}

}  // namespace zorvhost
