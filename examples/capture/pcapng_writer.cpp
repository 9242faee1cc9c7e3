#include "pcapng_writer.h"

#include "output_file.h"

namespace zorvcapture {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t SECTION_HEADER = 0x0A0D0D0A;
constexpr uint32_t INTERFACE_DESCRIPTION = 1;
constexpr uint32_t ENHANCED_PACKET = 6;
constexpr uint32_t DECRYPTION_SECRETS = 10;
constexpr uint32_t SECRETS_TLS_KEY_LOG = 0x544c534b;  // "TLSK": NSS key-log lines
constexpr uint16_t OPT_END = 0, OPT_COMMENT = 1, SHB_USERAPPL = 4, IF_NAME = 2;

void u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
void u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void pad4(Bytes& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}
// An option: code, length, value padded to 32 bits. Option values are at most 65535 bytes.
void option(Bytes& out, uint16_t code, const std::string& value) {
    size_t length = value.size() > 65535 ? 65535 : value.size();
    u16(out, code);
    u16(out, static_cast<uint16_t>(length));
    out.insert(out.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length));
    pad4(out);
}
void endOfOptions(Bytes& out) {
    u16(out, OPT_END);
    u16(out, 0);
}

}  // namespace

PcapngWriter::~PcapngWriter() { close(); }

bool PcapngWriter::open(const std::string& path, const std::string& application, std::string* error) {
    close();
    failed_ = false;
    file_ = zorvtest::createOutputFile(path, error);
    if (file_ == nullptr) return false;
    Bytes section;
    u32(section, 0x1A2B3C4D);  // byte-order magic
    u16(section, 1);           // version 1.0
    u16(section, 0);
    u32(section, 0xFFFFFFFF);  // section length: not given
    u32(section, 0xFFFFFFFF);
    option(section, SHB_USERAPPL, application);
    endOfOptions(section);
    Bytes interface;
    u16(interface, static_cast<uint16_t>(LINKTYPE_RAW));
    u16(interface, 0);
    u32(interface, 0);  // snap length: no limit
    option(interface, IF_NAME, "zorvapi");
    endOfOptions(interface);  // no if_tsresol: microseconds
    bool written = writeBlock(SECTION_HEADER, section) && writeBlock(INTERFACE_DESCRIPTION, interface);
    if (!written && error) *error = "cannot write its header";
    return written;
}

bool PcapngWriter::packet(uint64_t micros, const Bytes& bytes, uint32_t originalLength, const std::string& comment) {
    Bytes body;
    u32(body, 0);  // interface 0
    u32(body, static_cast<uint32_t>(micros >> 32));
    u32(body, static_cast<uint32_t>(micros));
    u32(body, static_cast<uint32_t>(bytes.size()));
    u32(body, originalLength);
    body.insert(body.end(), bytes.begin(), bytes.end());
    pad4(body);
    if (!comment.empty()) {
        option(body, OPT_COMMENT, comment);
        endOfOptions(body);
    }
    return writeBlock(ENHANCED_PACKET, body);
}

bool PcapngWriter::secrets(const std::string& keyLog) {
    Bytes body;
    u32(body, SECRETS_TLS_KEY_LOG);
    u32(body, static_cast<uint32_t>(keyLog.size()));
    body.insert(body.end(), keyLog.begin(), keyLog.end());
    pad4(body);
    return writeBlock(DECRYPTION_SECRETS, body);
}

bool PcapngWriter::writeBlock(uint32_t type, const Bytes& body) {
    if (file_ == nullptr || failed_) return false;
    Bytes block;
    uint32_t total = static_cast<uint32_t>(12 + body.size());
    u32(block, type);
    u32(block, total);
    block.insert(block.end(), body.begin(), body.end());
    u32(block, total);
    // Flushed per block, so that the file can be read while the capture runs.
    failed_ = std::fwrite(block.data(), 1, block.size(), file_) != block.size() || std::fflush(file_) != 0;
    return !failed_;
}

bool PcapngWriter::close() {
    if (file_ == nullptr) return !failed_;
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
}

}  // namespace zorvcapture
