// A recording proxy on the device link (Linux): it serves a device of its own and relays each
// connection the library opens to it to the driver's device, unchanged, while it writes every
// completed read, write and control request to a trace (trace.h). Neither the library nor the
// driver can tell it is there, but for the device name the library opens.
//
//   zorvtest::LinkRecorder recorder("Ctrlmydriver.rec", "Ctrlmydriver", "session.trace");
//   zorvapi::zorv_init("mydriver.rec", &filter);   // \\.\Ctrlmydriver.rec: the recorder
//
// When the driver's device is not there, the library's open is refused with
// ERROR_FILE_NOT_FOUND (so start the driver first; zorv_registerDriver does that for a driver
// installed as a service).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "trace.h"

namespace zorvtest {

class LinkRecorder {
public:
    // Sees each record as it is written, on the relay's thread.
    using Observer = std::function<void(const TraceRecord&)>;

    LinkRecorder(const std::string& served, const std::string& upstream, const std::string& tracePath,
                 Observer observer = {});
    // Ends every relayed connection, removes its device (unless another took the name since)
    // and closes the trace.
    ~LinkRecorder();
    LinkRecorder(const LinkRecorder&) = delete;
    LinkRecorder& operator=(const LinkRecorder&) = delete;

    // Listening, with the trace file open (created as createOutputFile does: output_file.h).
    bool serving() const;
    // Why it is not serving: the trace file or the device that could not be made.
    const std::string& failure() const;
    // Whether the driver's device accepts a connection right now.
    bool upstreamReachable() const;
    // Records written so far; false from traceOk() once a write to the trace failed.
    size_t records() const;
    // Reads the library has sent toward the driver so far. The library reads again only once
    // it has handled its last batch, so a read past a batch tells that batch was handled.
    size_t readsRelayed() const;
    bool traceOk() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorvtest
