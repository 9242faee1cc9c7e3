// Playing a trace to a handler through the driver double.
#include "trace.h"

namespace zorvtest {

namespace {

std::string describe(const TraceRecord& record) {
    if (record.kind == TraceRecord::Control)
        return "control request " + std::to_string(record.detail) + " with " + std::to_string(record.data.size()) +
               " input bytes";
    Decoded message = decodeRequest(record.data);
    return "write of code " + std::to_string(message.code) + " id " + std::to_string(message.id) + " length " +
           std::to_string(message.length) + " (" + std::to_string(record.data.size()) + " bytes)";
}

std::string describe(const RecordedRequest& request) {
    if (request.kind == RecordedRequest::Ioctl)
        return "control request " + std::to_string(request.ioctlCode) + " with " + std::to_string(request.raw.size()) +
               " input bytes";
    return "write of code " + std::to_string(request.message.code) + " id " + std::to_string(request.message.id) +
           " length " + std::to_string(request.message.length) + " (" + std::to_string(request.raw.size()) + " bytes)";
}

bool same(const TraceRecord& recorded, const RecordedRequest& made) {
    if (recorded.kind == TraceRecord::Write) return made.kind == RecordedRequest::Write && made.raw == recorded.data;
    return made.kind == RecordedRequest::Ioctl && made.ioctlCode == recorded.detail &&
           made.outputSize == recorded.outputSize && made.raw == recorded.data;
}

// Tells the double to complete the request `record` describes as the driver completed it.
void answerAsRecorded(DriverDouble& driver, const TraceRecord& record) {
    if (record.kind == TraceRecord::Write) {
        if (record.status != 0)
            driver.queueWriteRule(WriteRule::fail(record.status));
        else if (record.detail == 0)
            driver.queueWriteRule(WriteRule::acceptZero());
        else
            driver.queueWriteRule(WriteRule::accept(record.detail));
        return;
    }
    if (record.detail != QUERY_TCP_ADDRESS) return;  // the double refuses every other control code
    AddressAnswer answer;
    if (record.status != 0) {
        answer.mode = AddressAnswer::Fail;
        answer.error = record.status;
    } else if (record.output.empty()) {
        answer.mode = AddressAnswer::NoBytes;
    } else {
        answer.mode = AddressAnswer::Fill;
        for (size_t i = 16; i < record.output.size() && i < 16 + answer.address.size(); ++i)
            answer.address[i - 16] = record.output[i];
    }
    driver.queueAddressAnswer(answer);
}

}  // namespace

ReplayReport replayTrace(DriverDouble& driver, const std::vector<TraceRecord>& trace, std::chrono::milliseconds limit,
                         const std::function<void()>& atEnd) {
    size_t begin = 0, end = trace.size();
    for (size_t i = 0; i < trace.size(); ++i)
        if (trace[i].kind == TraceRecord::Open) {
            begin = i + 1;
            break;
        }
    for (size_t i = begin; i < trace.size(); ++i)
        if (trace[i].kind == TraceRecord::Open || trace[i].kind == TraceRecord::Close) {
            end = i;
            break;
        }

    ReplayReport report;
    const size_t base = driver.requestCount();
    std::vector<const TraceRecord*> expected;
    // Every request between two batches was caused by the first of them (the reader reads again
    // only after its batch is handled), so the answers to them are set before that batch goes.
    auto prepareUntilNextBatch = [&](size_t from) {
        size_t at = from;
        for (; at < end && trace[at].kind != TraceRecord::Batch; ++at)
            if (trace[at].kind == TraceRecord::Write || trace[at].kind == TraceRecord::Control) {
                answerAsRecorded(driver, trace[at]);
                expected.push_back(&trace[at]);
            }
        return at;
    };
    bool inStep = true;
    size_t at = prepareUntilNextBatch(begin);
    inStep = driver.waitForRequests(base + expected.size(), limit);
    while (inStep && at < end && trace[at].status == 0) {
        const Bytes& batch = trace[at].data;
        at = prepareUntilNextBatch(at + 1);
        const size_t readsBefore = driver.readsReceived();
        driver.queueBatch(batch);
        ++report.batches;
        bool last = at >= end || trace[at].status != 0;
        if (last && atEnd) {
            // The batch went to the read waiting now or to the next one; the read after it
            // waits only once the batch, the sweep and the releases are done.
            inStep = driver.waitForReadsReceived(readsBefore + 1, limit) && driver.waitForReadsWaiting(1, limit);
            if (inStep) atEnd();
        }
        if (inStep) inStep = driver.waitForRequests(base + expected.size(), limit);
    }

    const std::vector<RecordedRequest> made = driver.requests();
    report.expected = expected.size();
    report.seen = made.size() - base;
    for (size_t i = 0; i < expected.size() && i < report.seen; ++i)
        if (!same(*expected[i], made[base + i])) {
            report.difference = "request " + std::to_string(i) + ": recorded " + describe(*expected[i]) + ", replayed " +
                                describe(made[base + i]);
            return report;
        }
    if (report.seen != report.expected) {
        report.difference = "recorded " + std::to_string(report.expected) + " requests, replay made " +
                            std::to_string(report.seen) + " (after " + std::to_string(report.batches) + " batches)";
        return report;
    }
    report.matched = true;
    return report;
}

}  // namespace zorvtest
