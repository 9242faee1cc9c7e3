// --record=FILE for the example programs: the session runs through the test kit's recording
// proxy, which serves a device of its own and relays it to the driver's, writing the trace
// (docs/trace-format.md). The library then opens the proxy's device instead of the driver's.
#pragma once

#include <memory>
#include <string>

#include <zorvapi.h>

#include "link_recorder.h"

class SessionRecording {
public:
    // The name to hand zorv_init: `driver` itself without recording, else the proxy's. Empty
    // when the proxy cannot serve or the trace file cannot be made.
    std::string start(const std::string& driver, const std::string& tracePath) {
        if (tracePath.empty()) return driver;
        std::string proxied = driver + ".rec";
        recorder_ = std::make_unique<zorvtest::LinkRecorder>("Ctrl" + proxied, "Ctrl" + driver, tracePath);
        if (!recorder_->serving()) return std::string();
        // zorv_init would start a missing driver, but it opens the proxy: start it here.
        if (!recorder_->upstreamReachable()) zorvapi::zorv_registerDriver(driver.c_str());
        return proxied;
    }
    bool ok() const { return !recorder_ || recorder_->traceOk(); }
    // Why start() gave an empty name.
    std::string failure() const { return recorder_ ? recorder_->failure() : std::string(); }
    // Ends the relay, removes the proxy's device and closes the trace; call after zorv_free.
    void stop() { recorder_.reset(); }

private:
    std::unique_ptr<zorvtest::LinkRecorder> recorder_;
};
