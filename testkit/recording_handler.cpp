#include "recording_handler.h"

#include <cstring>

namespace zorvtest {

namespace {

template <class Record>
std::string bytesOf(const Record* record) {
    return record == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(record), sizeof(Record));
}

std::string optionBytes(const zorvapi::_ZORV_UDP_OPTIONS* options) {
    if (options == nullptr) return std::string();
    int32_t length;
    memcpy(&length, reinterpret_cast<const char*>(options) + 4, 4);
    return std::string(reinterpret_cast<const char*>(options), 8 + size_t(length < 0 ? 0 : length));
}

}  // namespace

const char* callbackName(Callback::Kind kind) {
    static const char* const names[] = {
        "onThreadStart", "onThreadEnd", "onTcpConnectRequest", "onTcpConnected", "onTcpClosed",
        "onTcpReceive", "onTcpSend", "onTcpCanReceive", "onTcpCanSend", "onUdpCreated",
        "onUdpConnectRequest", "onUdpClosed", "onUdpReceive", "onUdpSend", "onUdpCanReceive",
        "onUdpCanSend"};
    return names[kind];
}

void RecordingHandler::on(Callback::Kind kind, Action action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_[kind] = std::move(action);
}

void RecordingHandler::onConnectRequest(
    std::function<void(unsigned long long, zorvapi::_ZORV_TCP_CONNECT_REQUEST*)> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectAction_ = std::move(action);
}

std::vector<Callback> RecordingHandler::callbacks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_;
}

std::vector<Callback> RecordingHandler::callbacksOf(Callback::Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Callback> matching;
    for (const Callback& callback : callbacks_)
        if (callback.kind == kind) matching.push_back(callback);
    return matching;
}

size_t RecordingHandler::count(Callback::Kind kind) const { return callbacksOf(kind).size(); }

bool RecordingHandler::waitFor(Callback::Kind kind, size_t wanted, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        size_t seen = 0;
        for (const Callback& callback : callbacks_) seen += callback.kind == kind;
        return seen >= wanted;
    });
}

void RecordingHandler::record(Callback callback) {
    Action action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks_.push_back(callback);
        action = actions_[callback.kind];
    }
    changed_.notify_all();
    if (action) action(callback);
}

void RecordingHandler::onThreadStart() { record({Callback::ThreadStart}); }
void RecordingHandler::onThreadEnd() { record({Callback::ThreadEnd}); }

void RecordingHandler::onTcpConnectRequest(unsigned long long id, zorvapi::_ZORV_TCP_CONNECT_REQUEST* request) {
    std::function<void(unsigned long long, zorvapi::_ZORV_TCP_CONNECT_REQUEST*)> action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        action = connectAction_;
    }
    if (action) action(id, request);
    record({Callback::TcpConnectRequest, id, bytesOf(request)});
}

void RecordingHandler::onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) {
    record({Callback::TcpConnected, id, bytesOf(connection)});
}
void RecordingHandler::onTcpClosed(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) {
    record({Callback::TcpClosed, id, bytesOf(connection)});
}
void RecordingHandler::onTcpReceive(unsigned long long id, const char* buf, int len) {
    record({Callback::TcpReceive, id, std::string(buf, size_t(len > 0 ? len : 0))});
}
void RecordingHandler::onTcpSend(unsigned long long id, const char* buf, int len) {
    record({Callback::TcpSend, id, std::string(buf, size_t(len > 0 ? len : 0))});
}
void RecordingHandler::onTcpCanReceive(unsigned long long id) { record({Callback::TcpCanReceive, id}); }
void RecordingHandler::onTcpCanSend(unsigned long long id) { record({Callback::TcpCanSend, id}); }
void RecordingHandler::onUdpCreated(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) {
    record({Callback::UdpCreated, id, bytesOf(endpoint)});
}
void RecordingHandler::onUdpConnectRequest(unsigned long long id, zorvapi::_ZORV_UDP_CONNECT_REQUEST* request) {
    std::function<void(unsigned long long, zorvapi::_ZORV_TCP_CONNECT_REQUEST*)> action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        action = connectAction_;
    }
    if (action) action(id, request);
    record({Callback::UdpConnectRequest, id, bytesOf(request)});
}
void RecordingHandler::onUdpClosed(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) {
    record({Callback::UdpClosed, id, bytesOf(endpoint)});
}
void RecordingHandler::onUdpReceive(unsigned long long id, const unsigned char* remoteAddress, const char* buf,
                                    int len, zorvapi::_ZORV_UDP_OPTIONS* options) {
    record({Callback::UdpReceive, id, std::string(buf, size_t(len > 0 ? len : 0)),
            std::string(reinterpret_cast<const char*>(remoteAddress), 28), optionBytes(options)});
}
void RecordingHandler::onUdpSend(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                                 zorvapi::_ZORV_UDP_OPTIONS* options) {
    record({Callback::UdpSend, id, std::string(buf, size_t(len > 0 ? len : 0)),
            std::string(reinterpret_cast<const char*>(remoteAddress), 28), optionBytes(options)});
}
void RecordingHandler::onUdpCanReceive(unsigned long long id) { record({Callback::UdpCanReceive, id}); }
void RecordingHandler::onUdpCanSend(unsigned long long id) { record({Callback::UdpCanSend, id}); }

}  // namespace zorvtest
