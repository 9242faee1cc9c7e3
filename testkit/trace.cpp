#include "trace.h"

#include <cstring>
#include <iterator>

#include "output_file.h"

namespace zorvtest {

namespace {

constexpr unsigned char MAGIC[8] = {'Z', 'O', 'R', 'V', 'T', 'R', 'C', '\n'};
constexpr uint32_t FILE_HEADER_BYTES = 16;
constexpr uint32_t RECORD_HEADER_BYTES = 24;
// No record of a sound trace comes near this: a batch is at most 163840 bytes.
constexpr uint32_t RECORD_LIMIT = 16u << 20;

void appendU32(Bytes& out, uint32_t value) {
    unsigned char bytes[4];
    putU32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

Bytes fileHeader() {
    Bytes header(MAGIC, MAGIC + 8);
    header.resize(FILE_HEADER_BYTES);
    putU16(header.data() + 8, TRACE_VERSION);
    putU16(header.data() + 10, 0);  // minor version: additions a version-1 reader may skip
    putU32(header.data() + 12, FILE_HEADER_BYTES);
    return header;
}

Bytes encodeRecord(const TraceRecord& record) {
    Bytes body;
    if (record.kind == TraceRecord::Control) {
        appendU32(body, record.outputSize);
        appendU32(body, static_cast<uint32_t>(record.data.size()));
        body.insert(body.end(), record.data.begin(), record.data.end());
        body.insert(body.end(), record.output.begin(), record.output.end());
    } else {
        body = record.data;
    }
    Bytes out(RECORD_HEADER_BYTES);
    putU32(out.data(), record.kind);
    putU32(out.data() + 4, record.status);
    putU32(out.data() + 8, record.detail);
    putU32(out.data() + 12, static_cast<uint32_t>(body.size()));
    putU64(out.data() + 16, record.micros);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool fail(std::string* error, const std::string& what) {
    if (error) *error = what;
    return false;
}

}  // namespace

TraceWriter::~TraceWriter() { close(); }

bool TraceWriter::open(const std::string& path, std::string* error) {
    close();
    failed_ = false;
    file_ = createOutputFile(path, error);
    if (file_ == nullptr) return false;
    Bytes header = fileHeader();
    failed_ = std::fwrite(header.data(), 1, header.size(), file_) != header.size();
    if (failed_ && error) *error = "cannot write its header";
    return !failed_;
}

bool TraceWriter::append(const TraceRecord& record) {
    if (file_ == nullptr || failed_) return false;
    Bytes bytes = encodeRecord(record);
    // Each record is flushed whole, so a recording cut short by a crash ends on a record boundary
    // as far as the writer could see to it.
    failed_ = std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() || std::fflush(file_) != 0;
    return !failed_;
}

bool TraceWriter::close() {
    if (file_ == nullptr) return !failed_;
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
}

Bytes encodeTrace(const std::vector<TraceRecord>& records) {
    Bytes file = fileHeader();
    for (const TraceRecord& record : records) {
        Bytes bytes = encodeRecord(record);
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    return file;
}

bool decodeTrace(const Bytes& file, std::vector<TraceRecord>& records, std::string* error) {
    records.clear();
    if (file.size() < FILE_HEADER_BYTES || std::memcmp(file.data(), MAGIC, sizeof MAGIC) != 0)
        return fail(error, "not a trace file");
    if (getU16(file.data() + 8) != TRACE_VERSION)
        return fail(error, "trace version " + std::to_string(getU16(file.data() + 8)) + " (this reader knows " +
                               std::to_string(TRACE_VERSION) + ")");
    uint32_t headerBytes = getU32(file.data() + 12);
    if (headerBytes < FILE_HEADER_BYTES || headerBytes > file.size()) return fail(error, "bad file header size");
    for (size_t at = headerBytes; at < file.size();) {
        if (file.size() - at < RECORD_HEADER_BYTES) return fail(error, "cut-off record header at " + std::to_string(at));
        const unsigned char* head = file.data() + at;
        uint32_t length = getU32(head + 12);
        if (length > RECORD_LIMIT || file.size() - at - RECORD_HEADER_BYTES < length)
            return fail(error, "record at " + std::to_string(at) + " runs past the end");
        TraceRecord record;
        record.kind = getU32(head);
        record.status = getU32(head + 4);
        record.detail = getU32(head + 8);
        record.micros = getU64(head + 16);
        const unsigned char* body = head + RECORD_HEADER_BYTES;
        at += RECORD_HEADER_BYTES + size_t{length};
        switch (record.kind) {
        case TraceRecord::Control: {
            uint32_t input = length >= 8 ? getU32(body + 4) : 0;
            if (length < 8 || input > length - 8)
                return fail(error, "malformed control record at " + std::to_string(at - length - RECORD_HEADER_BYTES));
            record.outputSize = getU32(body);
            record.data.assign(body + 8, body + 8 + input);
            record.output.assign(body + 8 + input, body + length);
            break;
        }
        case TraceRecord::Open:
        case TraceRecord::Batch:
        case TraceRecord::Write:
        case TraceRecord::Close:
            record.data.assign(body, body + length);
            break;
        default:
            continue;  // a kind added later in version 1: skipped
        }
        records.push_back(std::move(record));
    }
    return true;
}

bool readTrace(const std::string& path, std::vector<TraceRecord>& records, std::string* error) {
    records.clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return fail(error, "cannot open " + path);
    Bytes bytes;
    unsigned char chunk[65536];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
    bool readFailed = std::ferror(file) != 0;
    std::fclose(file);
    if (readFailed) return fail(error, "cannot read " + path);
    return decodeTrace(bytes, records, error);
}

}  // namespace zorvtest

