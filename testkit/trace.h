// Traces: what passed between the library and the driver in a session, kept in a file, and
// played back to a handler through the driver double.
//
// A trace holds, in the order the driver completed them, every read (the batch it returned),
// every write (the request message and how the driver completed it) and every device control
// request (input, output, outcome) of one or more device connections. docs/trace-format.md
// gives the file's byte layout (version 1).
//
// Traces are recorded by LinkRecorder (link_recorder.h, Linux), which sits on the device link
// between the library and the driver; the example programs and zorvdump record with
// --record=FILE. replayTrace() plays one to the handler of a library opened on a DriverDouble
// and compares what the handler makes the library write with what was recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver_double.h"
#include "wire.h"

namespace zorvtest {

constexpr uint32_t TRACE_VERSION = 1;

struct TraceRecord {
    enum Kind : uint32_t {
        Open = 1,     // a device connection opened; status: the driver's answer
        Batch = 2,    // a read completed; data: the batch; detail: the read's buffer size
        Write = 3,    // a write completed; data: the request; detail: the bytes the driver took
        Control = 4,  // a control request completed; detail: the control code
        Close = 5,    // the device connection ended
    };
    uint32_t kind = Batch;
    uint32_t status = 0;      // the completion's Win32 error code, 0 = success
    uint32_t detail = 0;      // by kind, above
    uint64_t micros = 0;      // when it completed, microseconds since the recording began
    Bytes data;               // Batch: the bytes read; Write: the message; Control: the input
    uint32_t outputSize = 0;  // Control: the output buffer size the library gave
    Bytes output;             // Control: the bytes returned
};

// Appends records to a trace file. Not thread-safe: one writer thread.
class TraceWriter {
public:
    TraceWriter() = default;
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // Creates the file (as createOutputFile does: output_file.h) and writes the file header;
    // false with `error` (when given) saying why.
    bool open(const std::string& path, std::string* error = nullptr);
    bool isOpen() const { return file_ != nullptr; }
    // False once any write failed; the file is then incomplete.
    bool append(const TraceRecord& record);
    bool close();

private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

// Reads a whole trace. On failure (not a trace, a later major version, a cut-off or malformed
// record) returns false with `error` set, and `records` holds the records before the fault.
bool readTrace(const std::string& path, std::vector<TraceRecord>& records, std::string* error = nullptr);

// Trace files in memory, for tests of traces themselves.
Bytes encodeTrace(const std::vector<TraceRecord>& records);
bool decodeTrace(const Bytes& file, std::vector<TraceRecord>& records, std::string* error = nullptr);

struct ReplayReport {
    bool matched = false;      // every recorded request came again, byte for byte, and no other
    size_t batches = 0;        // batches played
    size_t expected = 0;       // requests recorded in the session
    size_t seen = 0;           // requests the library made during the replay
    std::string difference;    // the first difference, when not matched
};

// Plays the first device session of `trace` (from its first Open, or its start, to the
// following Close) to a library already opened on `driver`: each batch is queued once the
// requests recorded before it have arrived, every write and address query is answered as the
// driver answered it then, and the requests are compared with the recorded ones in order.
// `limit` bounds each wait for the library. Reads that ended with an error (the driver going
// away, a cancel at shutdown) end the replay.
//
// Requests a program made from its own threads rather than from a callback are in the trace
// too, but no batch causes them. Those at the end of a session (a zorv_disableFiltering at
// shutdown, say) are made again by `atEnd`: it runs once the library has handled the last batch
// and waits to read again, before the last requests are compared.
ReplayReport replayTrace(DriverDouble& driver, const std::vector<TraceRecord>& trace,
                         std::chrono::milliseconds limit = std::chrono::seconds(10),
                         const std::function<void()>& atEnd = {});

}  // namespace zorvtest
