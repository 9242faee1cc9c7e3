// The sockets of transparent mode. Intercepted traffic reaches zorvnet through nftables'
// TPROXY: a TCP connection is accepted on a transparent listener with its original
// destination as the accepted socket's own address; a UDP datagram arrives on a transparent
// socket with its original destination in a control message. Every socket zorvnet opens in
// this mode carries its mark, which the rules never intercept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "config.h"

namespace zorvnet {

// IPv4-mapped IPv6 addresses (as a dual-stack socket reports them) become IPv4 addresses.
Address unmapped(const Address& address);

// Sets SO_MARK; false without CAP_NET_ADMIN.
bool setMark(int fd, uint32_t mark);

// True when this process has CAP_NET_ADMIN in its network namespace (which the rules need)
// and may open transparent sockets and set marks. CAP_NET_RAW alone lets the sockets through,
// and a user namespace of its own gives capabilities over its own network namespaces only.
bool mayIntercept();
// What zorvnet says when mayIntercept() is false.
constexpr const char* INTERCEPT_NEEDS = "--transparent needs CAP_NET_ADMIN in this network namespace (run it as root)";

// A non-blocking dual-stack transparent socket bound to [::]:0 (the kernel picks the port,
// returned in `port`): a listener for TCP, a datagram socket that reports each datagram's
// original destination for UDP. -1 with a reason in `error`.
int openTransparentListener(uint32_t mark, uint16_t& port, std::string& error);
int openTransparentUdp(uint32_t mark, uint16_t& port, std::string& error);

// The original destination of an accepted TCP connection.
bool originalDestination(int fd, Address& out);

// One datagram from a transparent UDP socket, with its sender and its original destination.
// The result of recvmsg; `to` stays empty (length 0) when no destination came with it.
ssize_t receiveDatagram(int fd, char* buffer, size_t size, Address& from, Address& to);

// Sends one datagram to `to` as if from `from` (a remote address: the reply path of an
// intercepted UDP socket), from a transparent socket with the mark. False when it failed.
bool sendAs(const Address& from, const Address& to, const char* data, size_t length, uint32_t mark);

// Sends one UDP datagram from `from` to `to` through a raw socket with the mark: the source is
// a local address and port that another socket holds (the reply path of an intercepted
// inbound datagram). Needs CAP_NET_RAW, which maySendRawUdp() tells.
bool sendRawUdp(const Address& from, const Address& to, const char* data, size_t length, uint32_t mark);
bool maySendRawUdp();

// Ends a TCP connection with a reset rather than an orderly close.
void resetAndClose(int fd);

}  // namespace zorvnet
