#include "dump_filter.h"

#include <fstream>

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

bool EndpointMatch::parse(const std::string& text) {
    if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
        unsigned long port = std::stoul(text);
        if (port > 65535) return false;
        address.port = static_cast<uint16_t>(port);
        hasPort = true;
        return true;
    }
    if (!zorvcapture::parseAddress(text, address, &hasPort)) return false;
    hasAddress = true;
    return true;
}

namespace {

// A process names itself, and anyone may name a file: control bytes would reach the terminal of
// --live as they are.
std::string escaped(const std::string& text) {
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += char(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown;
}

}  // namespace

std::string DumpFilter::programName(unsigned pid) {
    if (pid == 0) return "unknown";
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) return "unknown";
    return escaped(name);
}

std::string DumpFilter::ownerText(unsigned long long id, bool udp, unsigned& pid) {
    zorvapi::_ZORV_OWNER owner{};
    if (zorvapi::zorv_queryOwner(id, udp, &owner) != ZORV_STATUS_OK ||
        (owner.processId == 0 && owner.uid == ZORVAPI_OWNER_NO_UID))
        return programName(pid);  // the driver does not tell, or knows nothing
    // What the driver captured when it intercepted the connection: still right once the
    // process has gone, or its pid was taken by another.
    pid = owner.processId;
    std::string text;
    if (owner.uid != ZORVAPI_OWNER_NO_UID) text = "uid " + std::to_string(owner.uid) + " ";
    text += owner.name[0] != '\0' ? escaped(owner.name) : "unknown";
    if (owner.exe[0] != '\0') text += " " + escaped(owner.exe);
    return text;
}

bool DumpFilter::wanted(const zorvcapture::Endpoint& a, const zorvcapture::Endpoint& b) const {
    if (matches_.empty()) return true;
    for (const EndpointMatch& m : matches_)
        if (m.matches(a) || m.matches(b)) return true;
    return false;
}

void DumpFilter::line(const char* what, const Shown& s, bool closing) {
    if (live_ == nullptr) return;
    std::string text = std::string(what) + (s.tcp ? " tcp " : " udp ") + s.local.text() + " -> " +
                       (s.hasRemote || s.tcp ? s.remote.text() : "*") + " " + owner(s);
    if (closing) {
        char tail[96];
        std::snprintf(tail, sizeof tail, " out %llu in %llu %.3fs", s.out, s.in, secondsSince(s.opened));
        text += tail;
    }
    std::fprintf(live_, "%s\n", text.c_str());
    std::fflush(live_);
}

void DumpFilter::onTcpConnected(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) {
    Shown s;
    s.local = zorvcapture::endpointFromSlot(connection->localAddress);
    s.remote = zorvcapture::endpointFromSlot(connection->remoteAddress);
    if (wanted(s.local, s.remote)) {
        s.pid = connection->processId;
        s.program = ownerText(id, false, s.pid);
        s.opened = std::chrono::steady_clock::now();
        if (capture_)
            capture_->tcpOpen(id, s.local, s.remote, connection->direction != zorvapi::ZORV_DIRECTION_IN, owner(s));
        line("open ", s, false);
        tcp_[id] = s;
    }
    PassThroughFilter::onTcpConnected(id, connection);
}

void DumpFilter::onTcpClosed(unsigned long long id, zorvapi::_ZORV_TCP_CONNECTION* connection) {
    auto found = tcp_.find(id);
    if (found != tcp_.end()) {
        if (capture_) capture_->tcpClose(id);
        line("close", found->second, true);
        tcp_.erase(found);
    }
    wired_.erase(id);
    PassThroughFilter::onTcpClosed(id, connection);
}

void DumpFilter::tcpData(unsigned long long id, bool outbound, const char* buf, int len) {
    auto found = tcp_.find(id);
    if (found == tcp_.end() || len < 0) return;
    (outbound ? found->second.out : found->second.in) += static_cast<unsigned long long>(len);
    if (capture_) capture_->tcpData(id, outbound, buf, static_cast<size_t>(len));
}

void DumpFilter::onTcpReceive(unsigned long long id, const char* buf, int len) {
    if (!wired_.count(id)) tcpData(id, false, buf, len);
    PassThroughFilter::onTcpReceive(id, buf, len);
}

void DumpFilter::onTcpSend(unsigned long long id, const char* buf, int len) {
    if (!wired_.count(id)) tcpData(id, true, buf, len);
    PassThroughFilter::onTcpSend(id, buf, len);
}

void DumpFilter::tlsWire(unsigned long long id, bool outbound, const char* data, size_t size) {
    wired_.insert(id);
    tcpData(id, outbound, data, static_cast<int>(size));
}

void DumpFilter::tlsSecret(const std::string& line) {
    if (capture_) capture_->secrets(line + "\n");
}

void DumpFilter::onUdpCreated(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) {
    Shown s;
    s.tcp = false;
    s.local = zorvcapture::endpointFromSlot(endpoint->localAddress);
    s.pid = endpoint->processId;
    s.program = ownerText(id, true, s.pid);
    s.opened = std::chrono::steady_clock::now();
    s.shownOpen = wanted(s.local, s.local);
    if (s.shownOpen) line("open ", s, false);
    udp_[id] = s;
    PassThroughFilter::onUdpCreated(id, endpoint);
}

void DumpFilter::onUdpClosed(unsigned long long id, zorvapi::_ZORV_UDP_ENDPOINT* endpoint) {
    auto found = udp_.find(id);
    if (found != udp_.end()) {
        if (capture_) capture_->udpClose(id);
        if (found->second.shownOpen) line("close", found->second, true);
        udp_.erase(found);
    }
    PassThroughFilter::onUdpClosed(id, endpoint);
}

void DumpFilter::closeRemaining() {
    for (auto& [id, s] : udp_) {
        if (capture_) capture_->udpClose(id);
        if (s.shownOpen) line("close", s, true);
    }
    udp_.clear();
}

void DumpFilter::udpData(unsigned long long id, bool outbound, const unsigned char* remoteAddress, const char* buf,
                         int len) {
    if (len < 0) return;
    zorvcapture::Endpoint remote = zorvcapture::endpointFromSlot(remoteAddress);
    auto found = udp_.find(id);
    if (found == udp_.end()) {  // a socket first seen through its data: its own address is unknown
        Shown s;
        s.tcp = false;
        s.local.v6 = remote.v6;
        s.program = ownerText(id, true, s.pid);
        s.opened = std::chrono::steady_clock::now();
        found = udp_.emplace(id, s).first;
    }
    Shown& s = found->second;
    if (!wanted(s.local, remote)) return;
    if (!s.hasRemote) {
        s.remote = remote;
        s.hasRemote = true;
    }
    if (!s.shownOpen) {
        s.shownOpen = true;
        line("open ", s, false);
    }
    (outbound ? s.out : s.in) += static_cast<unsigned long long>(len);
    if (capture_) capture_->udpDatagram(id, s.local, remote, outbound, buf, static_cast<size_t>(len), owner(s));
}

void DumpFilter::onUdpReceive(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                              zorvapi::_ZORV_UDP_OPTIONS* options) {
    udpData(id, false, remoteAddress, buf, len);
    PassThroughFilter::onUdpReceive(id, remoteAddress, buf, len, options);
}

void DumpFilter::onUdpSend(unsigned long long id, const unsigned char* remoteAddress, const char* buf, int len,
                           zorvapi::_ZORV_UDP_OPTIONS* options) {
    udpData(id, true, remoteAddress, buf, len);
    PassThroughFilter::onUdpSend(id, remoteAddress, buf, len, options);
}
