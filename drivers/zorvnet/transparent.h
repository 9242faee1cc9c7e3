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

// A non-blocking dual-stack transparent socket bound to [::]:port (0: the kernel picks the
// port, returned in `port`): a listener for TCP, a datagram socket that reports each datagram's
// original destination for UDP. `group`: in a SO_REUSEPORT group, among which the kernel shares
// out connections and flows: with port 0 the socket makes it (bound first, so it never joins
// another's group), with a port it joins the group there. -1 with a reason in `error`.
int openTransparentListener(uint32_t mark, uint16_t& port, bool group, std::string& error);
int openTransparentUdp(uint32_t mark, uint16_t& port, bool group, std::string& error);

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

// Whether closing TCP socket `fd` resets its connection (SO_LINGER with a zero timeout) or, as
// by default, ends it in order once what was sent has gone.
void resetOnClose(int fd, bool reset);

// Ends a TCP connection with a reset rather than an orderly close.
void resetAndClose(int fd);

// Whether `address` is one of this host's own (the kernel routes it locally), as nftables'
// `fib daddr type local` tells it. False when the kernel cannot say.
bool isLocalAddress(const Address& address);

// Transparent mode for this network namespace, held by one process at a time and let go when
// that process ends, however it ends (kill -9 included). The hold is a lock on a file named
// after the namespace in `folder` (/run/zorvnet: only root can make it or open what is in it,
// so no other user can take the namespace first), which also says who holds it. Where that
// folder cannot be made (a user namespace, a read-only /run), it is an abstract Unix socket,
// which the kernel keeps per network namespace; an instance that finds it taken connects to
// learn the holder from the peer credentials, and the holder accepts and closes those
// connections (probes()).
class TransparentHold {
public:
    explicit TransparentHold(std::string folder = "/run/zorvnet") : folder_(std::move(folder)) {}
    ~TransparentHold() { release(); }
    TransparentHold(const TransparentHold&) = delete;
    TransparentHold& operator=(const TransparentHold&) = delete;

    // Takes the hold for the calling thread's network namespace. False with one line in
    // `error`, which names the holder when another process has it.
    bool take(std::string& error);
    // The abstract socket's listener while the hold is one, else -1.
    int probes() const { return file_ < 0 ? socket_ : -1; }
    void release();

private:
    std::string folder_;
    int folderFd_ = -1;
    std::string name_;  // the lock file's, in the folder
    int file_ = -1;
    int socket_ = -1;
};

}  // namespace zorvnet
