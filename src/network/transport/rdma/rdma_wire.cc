// The RDMA kinds' channel-init payloads, receive lengths and XRC domain file.
#include "network/transport/rdma/rdma_wire.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "network/transport/rdma/rdma_rx.h"

namespace {

// Converts the channel-init payload between a qk_rdma_nego_t and little-endian bytes, works out a
// receive completion's lengths, and opens the file behind the XRC domain. The RC and XRC forms
// share the first 48 bytes; XRC adds a worker count at offset 48 and queue numbers from offset 52.
// Builders and parsers check sizes before they write to their output, so a -1 leaves it untouched.
void put32(uint8_t* p, uint32_t v) {
    v = htole32(v);
    memcpy(p, &v, 4);
}

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return le32toh(v);
}

// Offsets 0..47: the queue pair's info, the MTU and a zero word.
void put_common(const qk_rdma_nego_t* n, uint8_t* buf) {
    const qk_rdma_qp_info_t& i = n->info;
    put32(buf + 0, i.lid);
    put32(buf + 4, i.send_qpn);
    put32(buf + 8, i.recv_qpn);
    put32(buf + 12, i.psn);
    put32(buf + 16, i.psn2);
    put32(buf + 20, i.rsvd);
    memcpy(buf + 24, i.gid, 16);
    put32(buf + 40, n->mtu);
    put32(buf + 44, 0);
}

void get_common(const uint8_t* p, qk_rdma_nego_t* out) {
    qk_rdma_qp_info_t& i = out->info;
    i.lid = get32(p + 0);
    i.send_qpn = get32(p + 4);
    i.recv_qpn = get32(p + 8);
    i.psn = get32(p + 12);
    i.psn2 = get32(p + 16);
    i.rsvd = get32(p + 20);
    memcpy(i.gid, p + 24, 16);
    out->mtu = get32(p + 40);
}

}  // namespace

int qk_rc_nego_build(const qk_rdma_nego_t* n, uint8_t* buf, uint32_t room) {
    if (room < QK_RC_NEGO_LEN) return -1;
    memset(buf, 0, QK_RC_NEGO_LEN);
    put_common(n, buf);
    return static_cast<int>(QK_RC_NEGO_LEN);
}

int qk_xrc_nego_build(const qk_rdma_nego_t* n, uint8_t* buf, uint32_t room) {
    if (n->worker_num > QK_XRC_NEGO_MAX_WORKERS) return -1;
    // The worker limit is checked first, so this sum cannot wrap and the loop stays inside srqn.
    // Two workers give 64 bytes: numbers at 52 and 56, then four zero bytes.
    const uint32_t len = qk_xrc_nego_send_len(n->worker_num);
    if (room < len) return -1;
    memset(buf, 0, len);
    put_common(n, buf);
    put32(buf + 48, n->worker_num);
    for (uint32_t i = 0; i < n->worker_num; ++i) put32(buf + 52 + 4 * i, n->srqn[i]);
    return static_cast<int>(len);
}

int qk_rc_nego_parse(const uint8_t* p, uint32_t len, qk_rdma_nego_t* out) {
    if (p == nullptr || len < QK_RC_NEGO_LEN) return -1;
    memset(out, 0, sizeof(*out));
    get_common(p, out);
    return 0;
}

int qk_xrc_nego_parse(const uint8_t* p, uint32_t len, qk_rdma_nego_t* out) {
    if (p == nullptr || len < qk_xrc_nego_min_len(0)) return -1;
    // The first length check makes the count readable; the second uses it. A count of 3 needs at
    // least 64 bytes.
    const uint32_t n = get32(p + 48);
    if (n > QK_XRC_NEGO_MAX_WORKERS || len < qk_xrc_nego_min_len(n)) return -1;
    memset(out, 0, sizeof(*out));
    get_common(p, out);
    out->worker_num = n;
    for (uint32_t i = 0; i < n; ++i) out->srqn[i] = get32(p + 52 + 4 * i);
    return 0;
}

int qk_rdma_rx_fill(qk_ctx_t* ctx, qk_rdma_rx_info_t* rx, qk_wr_t* wr, const ibv_wc* wc) {
    const uint32_t imm = be32toh(wc->imm_data);
    wr->rx.imm = imm;
    // The high nibble, which the XRC kind reads as the domain, is kept and only the low one comes
    // from the peer: class 0x20 with immediate 0x35 becomes 0x25.
    wr->rx.cls = static_cast<uint8_t>((wr->rx.cls & 0xf0) | (imm & 0xf));
    if (wc->opcode == IBV_WC_RECV_RDMA_WITH_IMM) {
        wr->rx.meta_len = 0;
        wr->rx.data_len = 0;
        return 0;
    }
    // Five bits count 4-byte words beyond the first, so the range is 4 to 128. Immediate 0x35 has
    // 3 there and gives 16 bytes.
    const uint32_t meta_len = ((imm >> 4) & 0x1f) * 4 + 4;
    // The sender's first element always covers the whole header area: less
    // than that, or a meta length beyond it, is not a message of ours.
    if (wc->byte_len < ctx->hdr_len || meta_len > ctx->hdr_len) {
        QK_LOG_RATE(get_current_time(ctx), QK_LOG_ERROR,
                    "rx_done with bad length, byte_len %u, meta_len %u, hdr_len %u, qp_num %u.\n",
                    wc->byte_len, meta_len, ctx->hdr_len, wc->qp_num);
        return_wr(rx, 1, &wr);
        return -1;
    }
    wr->rx.meta_len = static_cast<uint16_t>(meta_len);
    wr->rx.data_len = wc->byte_len - ctx->hdr_len;
    return 0;
}

int qk_rdma_open_xrcd_file(const char* path) {
    // Other users can plant a symlink, a FIFO or a file of theirs in a
    // shared directory: none is followed, waited on or used.
    const int fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0440);
    if (fd < 0) {
        QK_LOG(QK_LOG_WARNING, "Couldn't create the file for the XRC Domain but not stopping %d\n", errno);
        return -1;
    }
    struct stat st;
    // The test is made on the open descriptor rather than the path, so what was checked is what is
    // used even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        QK_LOG(QK_LOG_WARNING, "The file for the XRC Domain is not a regular file of this user, using a private domain.\n");
        close(fd);
        return -1;
    }
    return fd;
}
