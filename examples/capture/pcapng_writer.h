// A pcapng file writer for one interface of raw IP packets (link type 101: IPv4 and IPv6 alike),
// with an optional comment on each packet. Writes the section header, the interface description
// and enhanced packet blocks, little-endian, timestamps in microseconds.
//
// Written here rather than taken from libpcap: libpcap writes only the classic pcap format, and
// the pcapng writer it lacks would be needed for the comments. Wireshark's own writer
// (libwiretap) comes with the whole of Wireshark's libraries and no stable interface, for three
// block types that take a page to write.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zorvcapture {

class PcapngWriter {
public:
    PcapngWriter() = default;
    ~PcapngWriter();
    PcapngWriter(const PcapngWriter&) = delete;
    PcapngWriter& operator=(const PcapngWriter&) = delete;

    // Creates the file and writes the section header and the interface. A capture holds
    // whatever passed, so the file is made as the test kit's createOutputFile makes one: new
    // with mode 0600, or the caller's own regular file replaced, never a symbolic link
    // followed. False with `error` (when given) saying why.
    bool open(const std::string& path, const std::string& application, std::string* error = nullptr);
    bool isOpen() const { return file_ != nullptr; }
    // One packet: `micros` since the Unix epoch; `bytes` as captured, `originalLength` as it was
    // (larger when the packet was cut to fit). False once any write failed.
    bool packet(uint64_t micros, const std::vector<unsigned char>& bytes, uint32_t originalLength,
                const std::string& comment = std::string());
    // A Decryption Secrets Block of TLS key-log lines (each ending in a newline): Wireshark
    // decrypts the TLS of the packets after it with them.
    bool secrets(const std::string& keyLog);
    bool close();
    bool ok() const { return !failed_; }

    // The block layouts, for tests that read them back.
    static constexpr uint32_t LINKTYPE_RAW = 101;

private:
    bool writeBlock(uint32_t type, const std::vector<unsigned char>& body);

    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

}  // namespace zorvcapture
