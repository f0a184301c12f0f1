// Test fixture: the far end of a control connection, a raw TCP socket on
// 127.0.0.1 that speaks the control wire from byte tables, and builders of
// those tables (little-endian, laid out by offset as on the wire).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qk_test {

using Bytes = std::vector<uint8_t>;

class CtrlPeer {
public:
    // Adopts a connected socket; -1 makes a peer whose every call fails.
    explicit CtrlPeer(int fd = -1) : fd_(fd) {}
    ~CtrlPeer();
    CtrlPeer(CtrlPeer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    CtrlPeer& operator=(CtrlPeer&& o) noexcept;
    CtrlPeer(const CtrlPeer&) = delete;
    CtrlPeer& operator=(const CtrlPeer&) = delete;

    // Connects to a transport server on 127.0.0.1 (blocking, at most a second).
    static CtrlPeer Connect(uint16_t port);

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // One write of all the bytes.
    bool Send(const Bytes& b) const;
    // Exactly n bytes, or fewer when the time runs out or the transport closes.
    Bytes Recv(size_t n, int timeout_ms = 1000) const;
    // Whatever arrives within the time (at most `max` bytes).
    Bytes RecvSome(int timeout_ms, size_t max = 65536) const;
    // True when the transport closed its end within the time.
    bool WaitClosed(int timeout_ms = 1000) const;
    void Close();

private:
    int fd_;
};

// A listening socket on 127.0.0.1 for a transport client to reach.
class PeerListener {
public:
    PeerListener();
    ~PeerListener();
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // The next connection, waiting at most the time; !ok() when none came.
    CtrlPeer Accept(int timeout_ms = 1000) const;

private:
    int fd_;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 bound but not listening: connects to it are refused
// until Listen() is called, on the same port.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    void Listen() const;
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

// Little-endian writers.
void PutU16(Bytes& b, size_t off, uint16_t v);
void PutU32(Bytes& b, size_t off, uint32_t v);
uint16_t GetU16(const Bytes& b, size_t off);
uint32_t GetU32(const Bytes& b, size_t off);

// The base header (16 bytes): magic, type and total length. The 24-byte
// form adds the extension length at 16..17 and zeros up to 24.
Bytes MsgHeader(uint32_t type, uint32_t total_len);
Bytes MsgHeader24(uint32_t type, uint32_t total_len, uint16_t ext_len);
// A whole load-balancer message: header, extension and the TLVs after it;
// the total length counts them.
Bytes LbMsg(uint16_t mask, uint8_t kind, uint8_t domains, uint8_t devs, uint8_t workers,
            const Bytes& tlvs = {});
// One TLV: kind, 0, the whole length, then the data.
Bytes Tlv(uint8_t kind, const Bytes& data);
// A channel message (types 2, 3, 4) naming a channel, with its payload.
Bytes ChannelMsg(uint32_t type, uint8_t ch_id, uint8_t ch_type, const Bytes& payload = {});
Bytes SecChannelMsg(uint16_t op);
Bytes Keepalive();
Bytes Concat(std::initializer_list<Bytes> parts);

}  // namespace qk_test
