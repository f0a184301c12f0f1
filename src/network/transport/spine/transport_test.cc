// The start's option check, the context it builds, the life cycle with its
// rollbacks, and the workers.
#include <arpa/inet.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "network/transport/spine/internal.h"
#include "network/transport/user_tcp/pelk_tcp_transport.h"
#include "network/transport/kernel_tcp/posix_tcp_transport.h"
#include "network/transport/spine/sched.h"
#include "network/transport/tcp/tcp_path.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

using Mutate = std::function<void(InitOptions&, uint32_t&)>;

// One row of the start table. The row is applied to a fresh copy of the base options and mask,
// then QkInit must return exactly the given code; a row with code 0 must also leave a context
// behind, which the loop then shuts down.
struct StartCase {
    const char* name;
    // Gets the mask by reference as well as the options, so a row can set a value without its
    // presence bit, or clear the bit of a value that is still there.
    Mutate mutate;
    int code;
    const char* text;  // a line the start must log, or nullptr
};

// Replaces the count and the first entries of the domain array; later entries keep their old
// content and lie beyond domain_num. There is no bound check here, so a list must fit the array.
void Domains(InitOptions& o, std::initializer_list<qk_domain_attr_t> ds) {
    o.domain_num = static_cast<uint32_t>(ds.size());
    int i = 0;
    for (const qk_domain_attr_t& d : ds) o.domains[i++] = d;
}

// The digit in each name is the first field, the priority. The third field is the service type and
// the last is io_depth, which the context test reads back as 64.
constexpr qk_domain_attr_t kClient0 = {0, 0, QK_SERVICE_CLIENT, 64};
constexpr qk_domain_attr_t kClient1 = {1, 0, QK_SERVICE_CLIENT, 64};
constexpr qk_domain_attr_t kServer0 = {0, 0, QK_SERVICE_SERVER, 64};
constexpr qk_domain_attr_t kServer1 = {1, 0, QK_SERVICE_SERVER, 64};

using TransportStartTest = TransportTest;

// Each rule of the check and of the construction in turn; the first failing
// rule decides, and a refused start leaves no context.
TEST_F(TransportStartTest, OptionRulesInOrder) {
    // Every row starts from options that pass by themselves, as the first row shows, so a refusal
    // comes from the row's own change. Limits are tested from both sides, such as 16 and 17
    // addresses.
    const StartCase cases[] = {
        {"base", [](InitOptions&, uint32_t&) {}, 0, "QkInit option mask is 1555, "},
        {"no ip_addr_num bit", [](InitOptions&, uint32_t& m) { m &= ~QK_OPT_IP_ADDR_NUM; }, -1736,
         "ip address is not set."},
        {"no ip_addr bit", [](InitOptions&, uint32_t& m) { m &= ~QK_OPT_IP_ADDR; }, -1736,
         "ip address is not set."},
        {"ip rule before worker rule",
         [](InitOptions& o, uint32_t& m) {
             // Breaks two rules at once. Getting -1736 and not the worker rule's -1712 proves that
             // the address rule is checked first.
             m &= ~QK_OPT_IP_ADDR;
             o.worker_num = 0;
         },
         -1736, nullptr},
        {"pelk without cpu list",
         [](InitOptions& o, uint32_t& m) {
             // The user-space kind needs both a CPU list and the EAL flag. This row gives the flag
             // alone and the next one the list alone, and each must be refused with the same code
             // and text.
             o.transport |= Bit(QK_TRANS_PELK_TCP);
             m |= QK_OPT_PELK_EAL_INIT;
         },
         -1700, "Pelk tcp coremask or dpdk init flag may be not set.<0x100613>"},
        {"pelk without eal flag",
         [](InitOptions& o, uint32_t& m) {
             o.transport |= Bit(QK_TRANS_PELK_TCP);
             m |= QK_OPT_PELK_CPUS;
         },
         -1700, "Pelk tcp coremask or dpdk init flag"},
        {"pelk bit read without the transport bit",
         [](InitOptions& o, uint32_t& m) {
             // The check looks at o.transport even when the mask says it was not given. Building
             // the context does not: without the bit it falls back to RC, as the end of
             // StandInKindsAreNotAvailableYet shows.
             o.transport = Bit(QK_TRANS_PELK_TCP);
             m &= ~QK_OPT_TRANSPORT;
         },
         -1700, "Pelk tcp coremask or dpdk init flag"},
        {"ip_addr_num 0", [](InitOptions& o, uint32_t&) { o.ip_addr_num = 0; }, -1730,
         "invalid ip address num, max ip address num is 16, options ip address num 0."},
        {"ip_addr_num 17", [](InitOptions& o, uint32_t&) { o.ip_addr_num = 17; }, -1730,
         "options ip address num 17."},
        {"ip_addr_num 16", [](InitOptions& o, uint32_t&) { o.ip_addr_num = 16; }, 0, nullptr},
        {"worker_num 0", [](InitOptions& o, uint32_t&) { o.worker_num = 0; }, -1712,
         "invalid worker num, max worker num is 32 options worker num is 0."},
        {"worker_num 33", [](InitOptions& o, uint32_t&) { o.worker_num = 33; }, -1712,
         "options worker num is 33."},
        {"no worker bit", [](InitOptions&, uint32_t& m) { m &= ~QK_OPT_WORKER_NUM; }, -1712,
         "invalid worker num"},
        {"no domain bit", [](InitOptions&, uint32_t& m) { m &= ~QK_OPT_DOMAIN; }, -1700,
         "domain num is not set."},
        {"domain_num 0", [](InitOptions& o, uint32_t&) { o.domain_num = 0; }, -1700,
         "domain number is valid, max domain num is 4, option domain num is 0."},
        {"domain_num 5", [](InitOptions& o, uint32_t&) { o.domain_num = 5; }, -1700,
         "option domain num is 5."},
        {"meta_block 128",
         [](InitOptions& o, uint32_t& m) {
             o.meta_block = 128;
             m |= QK_OPT_META_BLOCK;
         },
         -1700, "meta block 128 is invaild."},
        {"meta_block 130",
         [](InitOptions& o, uint32_t& m) {
             o.meta_block = 130;
             m |= QK_OPT_META_BLOCK;
         },
         -1700, "meta block 130 is invaild."},
        {"meta_block 136",
         [](InitOptions& o, uint32_t& m) {
             // The accepted counterpart of 128 and 130. ContextTakesEveryOptionGiven shows what it
             // yields: 136 - 128 leaves a header length of 8, whereas 128 would leave none.
             o.meta_block = 136;
             m |= QK_OPT_META_BLOCK;
         },
         0, nullptr},
        {"meta_block ignored without its bit", [](InitOptions& o, uint32_t&) { o.meta_block = 130; },
         0, nullptr},
        {"xrcd_file null",
         [](InitOptions& o, uint32_t& m) {
             o.xrcd_file = nullptr;
             m |= QK_OPT_XRCD_FILE;
         },
         -1741, "the XRC domain file must be a path of 1 to 4095 bytes."},
        {"xrcd_file empty",
         [](InitOptions& o, uint32_t& m) {
             o.xrcd_file = "";
             m |= QK_OPT_XRCD_FILE;
         },
         -1741, "the XRC domain file must be a path of 1 to 4095 bytes."},
        {"xrcd_file of 4096 bytes",
         [](InitOptions& o, uint32_t& m) {
             // The string is static because the options keep only the pointer, and QkInit reads it
             // after this lambda has returned. With 4096 characters it is one over the limit.
             static const std::string path(4096, 'x');
             o.xrcd_file = path.c_str();
             m |= QK_OPT_XRCD_FILE;
         },
         -1741, "the XRC domain file must be a path of 1 to 4095 bytes."},
        {"xrcd_file of 4095 bytes",
         [](InitOptions& o, uint32_t& m) {
             // The longest path that is accepted; together with the row above it pins the limit
             // between 4095 and 4096.
             static const std::string path(4095, 'x');
             o.xrcd_file = path.c_str();
             m |= QK_OPT_XRCD_FILE;
         },
         0, nullptr},
        {"xrcd_file ignored without its bit", [](InitOptions& o, uint32_t&) { o.xrcd_file = ""; }, 0, nullptr},
        {"max_mr_num 2048",
         [](InitOptions& o, uint32_t& m) {
             o.max_mr_num = 2048;
             m |= QK_OPT_MAX_MR_NUM;
         },
         0, nullptr},
        {"max_mr_num 2049",
         [](InitOptions& o, uint32_t& m) {
             // One above the accepted 2048 of the row before, so an off-by-one in the comparison
             // makes one of the two rows fail.
             o.max_mr_num = 2049;
             m |= QK_OPT_MAX_MR_NUM;
         },
         -1709, "mr num is bigger than 2048."},
        {"RC with XRC", [](InitOptions& o, uint32_t&) { o.transport = Bit(0) | Bit(1); }, -1723,
         "Failed to init transport."},
        {"no kind", [](InitOptions& o, uint32_t&) { o.transport = 0; }, -1723,
         "enables no known transport kind"},
        {"a bit naming no kind", [](InitOptions& o, uint32_t&) { o.transport |= 0x10; }, -1723,
         "enables no known transport kind"},
        {"io_depth 0", [](InitOptions& o, uint32_t&) { o.domains[0].io_depth = 0; }, -1741,
         "Failed to init domain 0, invalid io depth"},
        {"priority 2", [](InitOptions& o, uint32_t&) { o.domains[0].priority = 2; }, -1741, nullptr},
        {"service type 3", [](InitOptions& o, uint32_t&) { o.domains[0].service_type = 3; }, -1741,
         nullptr},
        {"equal domains at 0 and 1",
         [](InitOptions& o, uint32_t&) { Domains(o, {kClient0, kClient0, kServer0}); }, -1741,
         "Could not allowed to configure two domains with the same domain attr"},
        {"equal domains at 0 and 2",
         [](InitOptions& o, uint32_t&) { Domains(o, {kServer1, kClient0, kServer1}); }, -1741,
         "Could not allowed to configure two domains with the same domain attr"},
        {"equal domains at 2 and 3",
         [](InitOptions& o, uint32_t&) { Domains(o, {kClient0, kServer0, kClient1, kClient1}); },
         -1741, "Could not allowed to configure two domains with the same domain attr"},
        {"lone high-priority domain", [](InitOptions& o, uint32_t&) { Domains(o, {kClient1}); },
         -1741, "invalid domain attr, must set normal priority domain"},
        {"server without a normal domain",
         [](InitOptions& o, uint32_t&) { Domains(o, {kClient0, kServer1}); }, -1741,
         "invalid domain attr, must set normal priority domain"},
        {"client domains of priorities 0 and 1",
         [](InitOptions& o, uint32_t&) { Domains(o, {kClient1, kClient0}); }, 0, nullptr},
        {"four domains", [](InitOptions& o, uint32_t&) { Domains(o, {kServer1, kClient0, kServer0, kClient1}); },
         0, nullptr},
    };
    // Options, mask and log are renewed for each row, so neither a change nor a log line of one
    // row can reach the next. The trace puts the row's name into a failure message.
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::Clear();
        InitOptions o = BaseOptions();
        uint32_t mask = kBaseMask;
        c.mutate(o, mask);
        EXPECT_EQ(QkInit(&o, mask), c.code);
        // Rows without a text check the code alone. Where there is a text, it must be logged
        // exactly once, which also catches a rule that reports twice.
        if (c.text != nullptr) {
            EXPECT_EQ(LogCapture::Count(c.text), 1) << LogCapture::All();
        }
        // A started library must be shut down before the next row, because a start while one is
        // running is refused with -1700 and would spoil the rows after it.
        if (c.code == 0) {
            EXPECT_NE(get_qk_ctx(), nullptr);
            QkExit();
        }
        // Holds on both paths: after the exit of a good start and directly after a refused one.
        EXPECT_EQ(get_qk_ctx(), nullptr);
    }
}

TEST_F(TransportStartTest, OptionCheckLogsFromItsFunctionAtError) {
    InitOptions o = BaseOptions();
    o.worker_num = 40;
    ASSERT_EQ(QkInit(&o, kBaseMask), -1712);
    const std::vector<LogLine> lines = LogCapture::Lines();
    // One line means that the check stopped at its first failing rule and no later stage added a
    // message. The assertion also guards the indexing below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].function, "qk_init_option_check");
    EXPECT_EQ(lines[0].level, QK_LOG_ERROR);
    EXPECT_EQ(lines[0].file, "transport.cc");
}

TEST_F(TransportStartTest, ContextTakesDefaultsAndOneAllocation) {
    InitOptions o = BaseOptions();
    // Three addresses make dev_num 3 with one device slot per address. The count has to match the
    // addresses filled in, since the log line and the slots are checked for all three.
    o.ip_addr_num = 3;
    inet_pton(AF_INET, "10.0.0.2", o.ip_addr[1]);
    inet_pton(AF_INET, "10.0.0.3", o.ip_addr[2]);
    // Set before QkInit because the context takes its log flags at the start: 16 at this level, 31
    // at the debug level used in the next test.
    SetNetLogLevels(QK_LOG_INFO);
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    EXPECT_EQ(LogCapture::Count("ip_addr[0] 10.0.0.1 ip_addr[1] 10.0.0.2 ip_addr[2] 10.0.0.3 "), 1);
    qk_ctx_t* c = get_qk_ctx();
    ASSERT_NE(c, nullptr);
    // The offsets follow from the block size: 256 - 128 gives hdr_len 128, the send offset equals
    // hdr_len, and the receive offset lies 64 further, at 192. The next test has 8, 8 and 72 for a
    // block of 136.
    EXPECT_EQ(c->meta_block, 256u);
    EXPECT_EQ(c->hdr_len, 128u);
    EXPECT_EQ(c->tx_wr_off, 128u);
    EXPECT_EQ(c->rx_wr_off, 192u);
    EXPECT_EQ(c->raw_len, 16896u);
    EXPECT_EQ(c->max_send_sge, 6);
    EXPECT_EQ(c->max_recv_sge, 2);
    EXPECT_EQ(c->max_io_per_batch, 64);
    EXPECT_EQ(c->max_mr_num, 128u);
    EXPECT_EQ(c->sq_depth, 4096);
    EXPECT_EQ(c->rq_depth, 4096);
    EXPECT_EQ(c->tx_cq_depth, 65536u);
    EXPECT_EQ(c->rx_cq_depth, 65536u);
    EXPECT_EQ(c->refill_batch, 128);
    EXPECT_EQ(c->dispatcher_cpu, 255);
    EXPECT_EQ(c->log_flags, 16);
    EXPECT_EQ(c->opt_flags, 0);
    EXPECT_EQ(c->tcp_cross_comm, 0);
    EXPECT_STREQ(c->xrcd_file, "/tmp/xrc_domain");
    EXPECT_EQ(c->worker_num, 2);
    EXPECT_EQ(c->dev_num, 3);
    EXPECT_EQ(c->dev_class, 0);
    // Context, workers, regions, device slots, domains: one block, in order.
    EXPECT_EQ(reinterpret_cast<char*>(c->workers), reinterpret_cast<char*>(c + 1));
    // Each array begins where the one before it ends, so the steps are the element counts: 2
    // workers, 128 regions, 3 device slots. A change of order or of a default count has to be
    // followed here.
    EXPECT_EQ(reinterpret_cast<char*>(c->mrs), reinterpret_cast<char*>(c->workers + 2));
    EXPECT_EQ(reinterpret_cast<char*>(c->dev_slots), reinterpret_cast<char*>(c->mrs + 128));
    EXPECT_EQ(reinterpret_cast<char*>(c->domains), reinterpret_cast<char*>(c->dev_slots + 3));
    for (int i = 0; i < 3; ++i) {
        const qk_dev_slot_t& s = c->dev_slots[i];
        EXPECT_EQ(s.dev_id, i);
        EXPECT_EQ(s.type, 0);
        EXPECT_EQ(s.dev_class, 0);
        // Compares all 16 bytes although inet_pton writes just four for IPv4, so the rest of the
        // address field must be carried over too.
        EXPECT_EQ(memcmp(s.ip_addr, o.ip_addr[i], 16), 0);
        // An unnamed device has an empty string and not a null pointer; the assertion comes first
        // because the next line reads through it.
        ASSERT_NE(s.dev_name, nullptr);
        EXPECT_EQ(s.dev_name[0], '\0');
    }
    EXPECT_EQ(c->domains[0].io_depth, 64u);
    QkExit();
}

TEST_F(TransportStartTest, ContextTakesEveryOptionGiven) {
    InitOptions o = BaseOptions();
    // Each value from here on differs from the default checked in the test above, so an option
    // that is ignored cannot pass by chance.
    o.meta_block = 136;
    o.raw_len = 4096;
    o.max_send_sge = 9;
    o.max_recv_sge = 3;
    o.max_io_per_batch = 32;
    o.max_mr_num = 7;
    o.dispatcher_cpu = 300;  // kept as a byte
    o.sq_depth = 100;
    o.rq_depth = 200;
    o.tx_cq_depth = 300;
    o.rx_cq_depth = 400;
    o.ip_addr_num = 2;
    std::string xrcd_file = "/run/tevo-a/xrc_domain";
    o.xrcd_file = xrcd_file.c_str();
    // Latency statistics and cross communication get no value in the options above. Their mask
    // bits alone turn them on, which shows below as opt_flags 1 and tcp_cross_comm 1.
    const uint32_t mask = kBaseMask | QK_OPT_META_BLOCK | QK_OPT_RAW_LEN | QK_OPT_MAX_SEND_SGE |
                          QK_OPT_MAX_RECV_SGE | QK_OPT_MAX_IO_PER_BATCH | QK_OPT_MAX_MR_NUM |
                          QK_OPT_DISPATCHER_CPU | QK_OPT_SQ_DEPTH | QK_OPT_RQ_DEPTH |
                          QK_OPT_TX_CQ_DEPTH | QK_OPT_RX_CQ_DEPTH | QK_OPT_LATENCY_STAT |
                          QK_OPT_TCP_CROSS_COMM | QK_OPT_XRCD_FILE;
    SetNetLogLevels(QK_LOG_DEBUG);
    ASSERT_EQ(QkInit(&o, mask), 0);
    // The new text is shorter than the path and fits the buffer the string already has, so a
    // context that kept just the pointer would now read the wrong name.
    xrcd_file.assign("overwritten");  // the context holds its own copy
    qk_ctx_t* c = get_qk_ctx();
    EXPECT_EQ(c->meta_block, 136u);
    EXPECT_EQ(c->hdr_len, 8u);
    EXPECT_EQ(c->tx_wr_off, 8);
    EXPECT_EQ(c->rx_wr_off, 72);
    EXPECT_EQ(c->raw_len, 4096u);
    EXPECT_EQ(c->max_send_sge, 9);
    EXPECT_EQ(c->max_recv_sge, 3);
    EXPECT_EQ(c->max_io_per_batch, 32);
    EXPECT_EQ(c->max_mr_num, 7u);
    // 300 does not fit in a byte: 300 - 256 leaves 44. An out-of-range CPU number is cut down and
    // not refused.
    EXPECT_EQ(c->dispatcher_cpu, 300 & 0xff);
    EXPECT_EQ(c->sq_depth, 100);
    EXPECT_EQ(c->rq_depth, 200);
    EXPECT_EQ(c->tx_cq_depth, 300u);
    EXPECT_EQ(c->rx_cq_depth, 400u);
    EXPECT_EQ(c->opt_flags, 1);
    EXPECT_EQ(c->tcp_cross_comm, 1);
    EXPECT_STREQ(c->xrcd_file, "/run/tevo-a/xrc_domain");
    EXPECT_EQ(c->log_flags, 31);  // the log level was below info at start
    // Two addresses give class 1, while the three addresses of the previous test give class 0.
    EXPECT_EQ(c->dev_class, 1);
    QkExit();
}

TEST_F(TransportStartTest, KindMaskPicksSchedulerPolicyAndKinds) {
    // A single kind has a policy of its own. In a mix RC decides first (5), then XRC (4), and the
    // two TCP kinds together give 6; for example 0xd holds RC and both TCP kinds and gets 5. Masks
    // with both 0x1 and 0x2 are left out because such a start is refused with -1723.
    const struct {
        uint8_t mask;
        uint8_t policy;
    } cases[] = {{0x1, 1}, {0x2, 0}, {0x4, 2}, {0x8, 3}, {0x5, 5}, {0x6, 4},
                 {0x9, 5}, {0xa, 4}, {0xc, 6}, {0xd, 5}, {0xe, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        InitOptions o = BaseOptions();
        o.transport = c.mask;
        // The extra mask is passed for every row so that those with the user-space kind get past
        // its option rule; the other rows must not be disturbed by it.
        ASSERT_EQ(QkInit(&o, kBaseMask | kPelkMask), 0);
        const qk_ctx_t* ctx = get_qk_ctx();
        EXPECT_EQ(ctx->transport, c.mask);
        ASSERT_NE(ctx->sched, nullptr);
        EXPECT_EQ(ctx->sched->id, c.policy);
        // Goes over all kinds and not just the chosen ones: the slot of a kind that is not in the
        // mask must be null.
        for (uint8_t k = 0; k < QK_TRANS_NUM; ++k)
            EXPECT_EQ(ctx->transports[k], (c.mask & Bit(k)) != 0 ? TestKind(k) : nullptr) << int(k);
        QkExit();
    }
}

TEST_F(TransportStartTest, StartExitStartAgain) {
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    QkExit();
    EXPECT_EQ(get_qk_ctx(), nullptr);
    EXPECT_EQ(LogCapture::Count("Qk exit over."), 1);
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    QkExit();
    // The list is not cleared between the rounds, so it shows the whole sequence: the kind is
    // started and cleaned once per round, and the second start does not build on leftovers of the
    // first.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"init 3", "clean 3", "init 3", "clean 3"}));
    EXPECT_EQ(rpc_lock, 0);
}

// The refusal must leave the running library alone.
TEST_F(TransportStartTest, SecondStartRefusedAndFirstKept) {
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    qk_ctx_t* first = get_qk_ctx();
    LogCapture::Clear();
    EXPECT_EQ(QkInit(&o, kBaseMask), -1700);
    EXPECT_STREQ(TransportErrToStr(-1700), "QkInit is not called or init failed");
    EXPECT_EQ(LogCapture::Count("error: QK transport already initialized."), 1);
    EXPECT_EQ(LogCapture::Lines()[0].function, "qk_init_internal");
    EXPECT_EQ(LogCapture::Count("Qk exit"), 0);
    EXPECT_EQ(get_qk_ctx(), first);
    // Still a single entry: the refused start neither started the kind again nor cleaned the one
    // in use.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"init 3"}));
    QkExit();
    EXPECT_EQ(get_qk_ctx(), nullptr);
}

TEST_F(TransportStartTest, UserSpaceTcpFailureFallsBackToKernelTcp) {
    Script(QK_TRANS_PELK_TCP).init_result = -1755;
    InitOptions o = BaseOptions();
    o.transport = Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP);
    // A code other than 0 does not always mean that nothing runs. With -1759 the library is up on
    // kernel TCP, so the caller still owes a QkExit, unlike after the other refusals tested here.
    ASSERT_EQ(QkInit(&o, kBaseMask | kPelkMask), -1759);
    qk_ctx_t* c = get_qk_ctx();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->transport, Bit(QK_TRANS_POSIX_TCP));
    EXPECT_EQ(c->transports[QK_TRANS_PELK_TCP], nullptr);
    EXPECT_EQ(c->transports[QK_TRANS_POSIX_TCP], TestKind(QK_TRANS_POSIX_TCP));
    // Kernel TCP alone would have policy 3, so 6 shows that the policy is picked before the kinds
    // start and is not picked again after the fallback.
    EXPECT_EQ(c->sched->id, 6);  // the policy chosen for both kinds stays
    EXPECT_EQ(LogCapture::Count("Failed to init transport 2."), 1);
    QkExit();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"init 2", "init 3", "clean 3"}));
}

TEST_F(TransportStartTest, UserSpaceTcpFailureWithoutKernelTcpFails) {
    Script(QK_TRANS_PELK_TCP).init_result = -1755;
    InitOptions o = BaseOptions();
    o.transport = Bit(QK_TRANS_PELK_TCP);
    // The kind's own -1755 is replaced by -1700 here. The next test shows the contrast: a failing
    // RC or kernel TCP hands its code through.
    EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), -1700);
    EXPECT_EQ(get_qk_ctx(), nullptr);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"init 2"}));
}

// A kind is cleaned only when its init_ctx succeeded; the failing kind's code
// comes back unchanged.
TEST_F(TransportStartTest, FailedKindStartCleansOnlyStartedKinds) {
    // Kinds start in ascending order. If RC (0) fails, kernel TCP (3) is never tried; if kernel
    // TCP fails, RC is already up and must be cleaned.
    const struct {
        uint8_t failing;
        std::vector<std::string> calls;
    } cases[] = {
        {QK_TRANS_RC, {"init 0"}},
        {QK_TRANS_POSIX_TCP, {"init 0", "init 3", "clean 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.failing));
        ClearCalls();
        // Scripted results last from one row to the next, so both kinds are set back to success
        // before the failing one is chosen.
        Script(QK_TRANS_RC).init_result = 0;
        Script(QK_TRANS_POSIX_TCP).init_result = 0;
        Script(c.failing).init_result = -1713;
        InitOptions o = BaseOptions();
        o.transport = Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP);
        EXPECT_EQ(QkInit(&o, kBaseMask), -1713);
        EXPECT_EQ(get_qk_ctx(), nullptr);
        EXPECT_EQ(Calls(), c.calls);
        // The log is not cleared between the rows. The count is still 1 because each row looks for
        // a different kind number; a second row with the same failing kind would need a clear.
        EXPECT_EQ(LogCapture::Count("Failed to init transport " + std::to_string(c.failing) + "."), 1);
    }
}

// The three hook outcomes the start has to tell apart: 0 ends it with -1700, a code of the hook's
// own is returned as it is, and QK_HOOK_CONTINUE lets it go on.
int HookZero(void*, void*, void*, void*, void*) { return 0; }
int HookCode(void*, void*, void*, void*, void*) { return -1733; }
int HookGoOn(void*, void*, void*, void*, void*) { return QK_HOOK_CONTINUE; }

// A POST_INIT hook that takes over fails the start; a result of 0 must not
// pass for success.
TEST_F(TransportStartTest, PostInitHookDecidesTheStart) {
    const struct {
        qk_hook_fn_t fn;
        int code;
    } cases[] = {{HookGoOn, 0}, {HookCode, -1733}, {HookZero, -1700}};
    for (const auto& c : cases) {
        // Static because the lambda below captures nothing and the registered record is used after
        // that lambda returns. The initialisation happens once, so the assignment on the next line
        // gives it the row's function.
        static qk_hook_t hook;
        hook = {c.fn, QK_HOOK_TYPE_POST_INIT, 0};
        // The hook is registered while the kind starts, which is early enough for it to be run as
        // a POST_INIT hook of the same start.
        Script(QK_TRANS_POSIX_TCP).on_init = [](qk_ctx_t*) { return qk_hooks_register(&hook, 1); };
        LogCapture::Clear();
        InitOptions o = BaseOptions();
        EXPECT_EQ(QkInit(&o, kBaseMask), c.code);
        EXPECT_EQ(LogCapture::Count("Failed to run POST_INIT hook."), c.code == 0 ? 0 : 1);
        EXPECT_EQ(get_qk_ctx() != nullptr, c.code == 0);
        if (get_qk_ctx() != nullptr) QkExit();
        // The list must be empty after a failed start as well as after an exit; a hook left behind
        // would take part in the next row's start.
        EXPECT_EQ(g_qk_hooks, nullptr);
    }
}

TEST_F(TransportStartTest, StandInKindsAreNotAvailableYet) {
    UnplugTestKinds();
    // Every kind is real: RC and XRC find no RDMA device here (no device
    // tree), and say so; the user-space kind does not start here (its
    // configuration file or its stack is missing) and without kernel TCP the
    // start fails.
    for (uint8_t k = 0; k < QK_TRANS_POSIX_TCP; ++k) {
        SCOPED_TRACE(int(k));
        LogCapture::Clear();
        InitOptions o = BaseOptions();
        o.transport = Bit(k);
        // RC and XRC pass their own error on. The user-space kind ends in the general -1700,
        // because there is no kernel TCP in the mask to fall back to.
        const int want = k == QK_TRANS_PELK_TCP ? -1700 : QK_ERR_NO_DEVICE;
        EXPECT_EQ(QkInit(&o, kBaseMask | kPelkMask), want);
        EXPECT_EQ(LogCapture::Count("Failed to init transport " + std::to_string(k) + "."), 1);
        if (k != QK_TRANS_PELK_TCP) {
            EXPECT_EQ(LogCapture::Count("No RDMA device on this host."), 1);
            EXPECT_EQ(LogCapture::Count("Failed to get ib device by ip addr 10.0.0.1."), 0);
            EXPECT_STREQ(TransportErrToStr(want), "no RDMA device, or failed to open ibv context");
        } else {
            // Which of the three messages appears depends on the host, so the counts are added up.
            // The sum must be 1, since the first failing step ends the start.
            EXPECT_EQ(LogCapture::Count("The configuration file of pelk is missing.") +
                          LogCapture::Count("Failed to initialize jxtcp lib.") +
                          LogCapture::Count("Failed to initialize DPDK"),
                      1);
        }
        EXPECT_EQ(get_qk_ctx(), nullptr);
    }
    const qk_transport_t* getters[] = {get_rdma_rc_transport(), get_rdma_xrc_transport(),
                                       get_pelk_tcp_transport(), get_posix_tcp_transport()};
    // The array is indexed by kind number, so its order has to follow the kind values; the lookup
    // by number must return the very same record as the getter.
    for (uint8_t k = 0; k < QK_TRANS_NUM; ++k) {
        EXPECT_EQ(getters[k]->kind, k);
        EXPECT_EQ(qk_transport_by_kind(k), getters[k]);
    }
    EXPECT_EQ(get_pelk_tcp_transport()->init_ctx, PelkInitCtx);
    EXPECT_EQ(get_pelk_tcp_transport()->start_listen, PelkCreateSockCtx);
    EXPECT_EQ(get_pelk_tcp_transport()->post_send, PelkSendMessage);
    // Without a mask bit the default kind is RC alone.
    LogCapture::Clear();
    InitOptions o = BaseOptions();
    EXPECT_EQ(QkInit(&o, kBaseMask & ~QK_OPT_TRANSPORT), QK_ERR_NO_DEVICE);
    EXPECT_EQ(LogCapture::Count("Failed to init transport 0."), 1);
}

// Each refused start that built nothing must drop its thread-local key, or
// the process runs out of keys and no start succeeds any more.
TEST_F(TransportStartTest, RefusedStartsLeaveNoWorkerKey) {
    InitOptions bad = BaseOptions();
    // glibc on Linux allows 1024 thread-local keys per process, so 1100 refusals that each lost a
    // key would use them up before the good start below.
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(QkInit(&bad, kBaseMask & ~QK_OPT_IP_ADDR), -1736);
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    WorkerInitOptions w{QK_SERVICE_CLIENT};
    ASSERT_EQ(QkWorkerInit(1, &w), 0);
    // Worker 1 is used and not 0, so a thread value that was merely left at zero cannot pass.
    // After the exit the same thread must read -1 again.
    EXPECT_EQ(get_wrk_idx(), 1);
    QkExit();
    EXPECT_EQ(get_wrk_idx(), -1);
}

TEST_F(TransportStartTest, ExitBeforeStartOnlyLogs) {
    QkExit();
    const std::vector<LogLine> lines = LogCapture::Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Qk already exit.\n");
    EXPECT_EQ(lines[0].level, QK_LOG_INFO);
}

TEST_F(TransportStartTest, SetSwitchesLatencyStatistics) {
    SetOptions s{1};
    // Without a running library the call is refused with an error line. The same options are
    // accepted once the context exists, and a null pointer is refused even then.
    EXPECT_EQ(QkSet(&s, QK_SET_LATENCY_STAT), -1741);
    EXPECT_EQ(LogCapture::Count("Not initialized or already exited"), 1);
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    EXPECT_EQ(QkSet(&s, QK_SET_LATENCY_STAT), 0);
    EXPECT_EQ(get_qk_ctx()->opt_flags & 1, 1);
    s.latency_stat = 0;
    // The value is already 0 here but the mask does not name it, so the flag stays on. Two lines
    // down the same structure with the bit turns it off.
    EXPECT_EQ(QkSet(&s, 0), 0);  // without the bit nothing changes
    EXPECT_EQ(get_qk_ctx()->opt_flags & 1, 1);
    EXPECT_EQ(QkSet(&s, QK_SET_LATENCY_STAT), 0);
    EXPECT_EQ(get_qk_ctx()->opt_flags & 1, 0);
    EXPECT_EQ(QkSet(nullptr, QK_SET_LATENCY_STAT), -1741);
}

TEST_F(TransportStartTest, TransInfoReportsLimits) {
    TransInfo info{};
    EXPECT_EQ(GetTransInfo(&info), -1700);
    // Unlike QkSet, asking for the limits before the start returns its error without logging
    // anything.
    EXPECT_TRUE(LogCapture::Lines().empty());
    // The rows agree with (raw_len - 88) / 160, rounded down: 16896 gives 16808 / 160 = 105, 248
    // gives exactly 1 and 247 still 0. A length of 40 lies below the 88 and must give 0; an
    // unsigned subtraction would wrap there.
    const struct {
        uint32_t raw_len;
        uint16_t rndv;
    } cases[] = {{16896, 105}, {88, 0}, {248, 1}, {247, 0}, {40, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw_len);
        InitOptions o = BaseOptions();
        o.raw_len = c.raw_len;
        o.max_send_sge = 5;
        ASSERT_EQ(QkInit(&o, kBaseMask | QK_OPT_RAW_LEN | QK_OPT_MAX_SEND_SGE), 0);
        ASSERT_EQ(GetTransInfo(&info), 0);
        EXPECT_EQ(info.max_send_sge, 5);
        EXPECT_EQ(info.max_rndv_sge, c.rndv);
        EXPECT_EQ(info.raw_len, c.raw_len);
        QkExit();
    }
}

TEST(TransportWrTotalTest, FollowsKindsDevicesAndDepth) {
    // The two depths lie on either side of 256, the least depth that is counted, so domain 0 is
    // counted as 256 and domain 1 as its real 1000.
    qk_domain_attr_t doms[2] = {{0, 0, QK_SERVICE_CLIENT, 100}, {1, 0, QK_SERVICE_CLIENT, 1000}};
    // No start is needed: the function is given a zeroed context in which the fields it depends on
    // are filled in by hand.
    qk_ctx_t c{};
    c.domains = doms;
    c.worker_num = 4;
    // Each total is workers times depth plus a share per kind. For RC and XRC that is 3 * 256, 192
    // or 80 (device class 2, 1 or 0) * devices * 128 for RC or 4 for XRC. RC on three devices of
    // class 0 gives 3 * 80 * 3 * 128 + 4 * 256 = 93184. The user-space kind adds 256 * 4, kernel
    // TCP nothing.
    const struct {
        uint8_t transport;
        uint8_t dev_num, dev_class;
        uint32_t domain;
        uint32_t want;
    } cases[] = {
        {Bit(QK_TRANS_POSIX_TCP), 1, 2, 0, 4 * 256},
        {Bit(QK_TRANS_POSIX_TCP), 1, 2, 1, 4 * 1000},
        {Bit(QK_TRANS_XRC), 1, 2, 0, 3 * 256 * 1 * 4 + 4 * 256},
        {Bit(QK_TRANS_XRC), 2, 1, 0, 3 * 192 * 2 * 4 + 4 * 256},
        {Bit(QK_TRANS_RC), 3, 0, 0, 3 * 80 * 3 * 128 + 4 * 256},
        {Bit(QK_TRANS_PELK_TCP), 1, 2, 0, 256 * 4 + 4 * 256},
        {Bit(QK_TRANS_PELK_TCP), 1, 2, 1, 4 * 1000},  // only priority-0 domains
        {Bit(QK_TRANS_XRC), 5, 0, 1, 3 * 80 * 5 * 4 + 4 * 1000},
        {Bit(QK_TRANS_RC), 1, 2, 1, 3 * 256 * 1 * 128 + 4 * 1000},
        {Bit(QK_TRANS_RC), 2, 1, 0, 3 * 192 * 2 * 128 + 4 * 256},
        {Bit(QK_TRANS_RC) | Bit(QK_TRANS_POSIX_TCP), 2, 1, 0, 3 * 192 * 2 * 128 + 4 * 256},
        {Bit(QK_TRANS_XRC) | Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP), 2, 1, 0,
         3 * 192 * 2 * 4 + 256 * 4 + 4 * 256},
        {Bit(QK_TRANS_XRC) | Bit(QK_TRANS_PELK_TCP), 2, 1, 1, 3 * 192 * 2 * 4 + 4 * 1000},
        {Bit(QK_TRANS_PELK_TCP) | Bit(QK_TRANS_POSIX_TCP), 3, 0, 0, 256 * 4 + 4 * 256},
    };
    for (const auto& x : cases) {
        c.transport = x.transport;
        c.dev_num = x.dev_num;
        c.dev_class = x.dev_class;
        EXPECT_EQ(qk_wr_total_num(&c, x.domain), x.want) << int(x.transport) << " " << x.domain;
    }
    // io_depth counts from 256 up.
    c.transport = Bit(QK_TRANS_POSIX_TCP);
    // 1, 255 and 256 all give 1024; 257 is the first depth that counts as itself, giving 1028.
    for (const auto& [depth, want] : {std::pair<uint32_t, uint32_t>{1, 4 * 256}, {255, 4 * 256}, {256, 4 * 256},
                                      {257, 4 * 257}}) {
        doms[0].io_depth = depth;
        EXPECT_EQ(qk_wr_total_num(&c, 0), want) << depth;
    }
    doms[0].io_depth = UINT32_MAX;  // saturates instead of wrapping
    c.transport = Bit(QK_TRANS_POSIX_TCP);
    // Four times this depth wrapped to 32 bits would be 4294967292, which is also huge, so only an
    // exact comparison tells the two apart.
    EXPECT_EQ(qk_wr_total_num(&c, 0), UINT32_MAX);
}

using TransportWorkerTest = TransportTest;

TEST_F(TransportWorkerTest, WorkerRecordsAfterStart) {
    InitOptions o = BaseOptions();
    o.worker_num = 3;
    // The second domain is deeper than 256, so the domains need rings of different sizes: 3 * 256
    // = 768 and 3 * 300 = 900.
    Domains(o, {kClient0, {0, 0, QK_SERVICE_SERVER, 300}});
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    qk_ctx_t* c = get_qk_ctx();
    for (uint16_t i = 0; i < 3; ++i) {
        const qk_worker_t& w = c->workers[i];
        EXPECT_EQ(w.id, i);
        EXPECT_EQ(w.flags, 0);
        EXPECT_EQ(w.tid, 0u);
        for (uint32_t d = 0; d < 2; ++d) {
            ASSERT_NE(w.evq[d].rx_evq, nullptr);
            // Every worker's ring is sized for the total of the whole domain, over all workers,
            // and not for one worker's share of it.
            EXPECT_EQ(w.evq[d].rx_evq->capacity, qk_wr_total_num(c, d));
            EXPECT_EQ(qk_ring_count(w.evq[d].rx_evq), 0u);
            EXPECT_TRUE(qk_list_empty(&w.evq[d].tx_evq));
            EXPECT_EQ(w.evq[d].state, QK_EVQ_LOCK | QK_EVQ_RCU);
        }
        // Only configured domains get a ring; the first slot after them stays null.
        EXPECT_EQ(w.evq[2].rx_evq, nullptr);
    }
    EXPECT_EQ(qk_wr_total_num(c, 1), 3u * 300);
    QkExit();
}

TEST_F(TransportWorkerTest, StartAndStopOnItsThread) {
    // Domain 0 serves clients and domain 1 servers, so a worker's mask has bit 0, bit 1 or both.
    // The last row asks for no service: the worker still becomes active, but with an empty mask.
    const struct {
        uint16_t service;
        uint8_t domain_mask;
        bool all;
    } cases[] = {{QK_SERVICE_CLIENT, 0x1, false},
                 {QK_SERVICE_SERVER, 0x2, false},
                 {QK_SERVICE_CLIENT | QK_SERVICE_SERVER, 0x3, true},
                 {0, 0, false}};
    for (const auto& x : cases) {
        SCOPED_TRACE(x.service);
        ClearCalls();
        LogCapture::Clear();
        InitOptions o = BaseOptions();
        Domains(o, {kClient0, kServer0});
        ASSERT_EQ(QkInit(&o, kBaseMask), 0);
        qk_worker_t* w = &get_qk_ctx()->workers[1];
        // The start runs on a thread of its own because it ties the index and the thread id to
        // whichever thread calls it.
        OnThread([&] {
            WorkerInitOptions wo{x.service};
            ASSERT_EQ(QkWorkerInit(1, &wo), 0);
            EXPECT_EQ(get_wrk_idx(), 1);
            EXPECT_EQ(w->tid, static_cast<uint32_t>(gettid()));
        });
        EXPECT_EQ(get_wrk_idx(), -1);  // bound to the worker's thread only
        EXPECT_EQ(w->flags, QK_WORKER_ACTIVE | (x.all ? QK_WORKER_ALL_DOMAINS : 0));
        EXPECT_EQ(w->domain_mask, x.domain_mask);
        EXPECT_EQ(w->service_type, x.service);
        // A running worker is marked as seen only in the domains it serves, so the value has to
        // equal the domain's bit in the mask.
        for (uint32_t d = 0; d < 2; ++d)
            EXPECT_EQ(w->rcu_node[d].seen, (x.domain_mask >> d) & 1u) << d;
        // The number is built in decimal after a hexadecimal prefix, which matches the log only
        // while the service values stay below 10.
        EXPECT_EQ(LogCapture::Count("worker 1 init, set service type 0x" + std::to_string(x.service)),
                  1);
        OnThread([&] { EXPECT_EQ(QkWorkerExit(1), 0); });
        EXPECT_EQ(w->flags & QK_WORKER_ACTIVE, 0);
        EXPECT_EQ(w->tid, 0u);
        EXPECT_EQ(w->domain_mask, x.domain_mask);  // stays
        EXPECT_EQ(w->rcu_node[0].seen + w->rcu_node[1].seen, 0u);
        EXPECT_EQ(LogCapture::Count("worker 1 exit."), 1);
        // Checked before QkExit, so the list ends with the worker's own teardown and has no clean
        // entry yet.
        EXPECT_EQ(Calls(), (std::vector<std::string>{"init 3", "listen 3 w1", "destroy 3 w1"}));
        QkExit();
    }
}

// A worker started again after a stop serves the domains of its new mask only.
TEST_F(TransportWorkerTest, RestartServesItsNewMask) {
    InitOptions o = BaseOptions();
    Domains(o, {kClient0, kServer0});
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    qk_worker_t* w = &get_qk_ctx()->workers[0];
    OnThread([&] {
        WorkerInitOptions wo{QK_SERVICE_CLIENT};
        ASSERT_EQ(QkWorkerInit(0, &wo), 0);
        ASSERT_EQ(QkWorkerExit(0), 0);
        wo.service_type = QK_SERVICE_SERVER;
        ASSERT_EQ(QkWorkerInit(0, &wo), 0);
    });
    // 0x2 and not 0x3: the second start replaces the mask and does not add to it.
    EXPECT_EQ(w->domain_mask, 0x2);
    EXPECT_EQ(w->flags, QK_WORKER_ACTIVE);
    EXPECT_EQ(w->rcu_node[0].seen, 0u);
    EXPECT_EQ(w->rcu_node[1].seen, 1u);
}

TEST_F(TransportWorkerTest, RefusesUnknownWorkers) {
    WorkerInitOptions wo{QK_SERVICE_CLIENT};
    EXPECT_EQ(QkWorkerInit(0, &wo), -1741);
    InitOptions o = BaseOptions();
    ASSERT_EQ(QkInit(&o, kBaseMask), 0);
    // The base options start two workers, so ids 0 and 1 exist and 2 is the first one outside.
    EXPECT_EQ(QkWorkerInit(2, &wo), -1741);
    EXPECT_EQ(QkWorkerInit(0, nullptr), -1741);
    EXPECT_EQ(QkWorkerExit(2), -1741);
    // Both the start and the stop of worker 2 are counted here. The two lines for worker 0 come
    // from the call before the start and from the null options.
    EXPECT_EQ(LogCapture::Count("Not initialized, or Wrong worker ID. worker id 2"), 2);
    EXPECT_EQ(LogCapture::Count("Not initialized, or Wrong worker ID. worker id 0"), 2);
}

// The failing kind and every kind below it that has socket contexts undo the
// worker's start; the worker stays inactive, bound and with its domains.
TEST_F(TransportWorkerTest, FailedListenRollsBackDownToKindZero) {
    // Kinds listen in ascending order and are undone in descending order, beginning with the one
    // that failed. In the second row kind 3 was not reached and does not appear; in the third,
    // kind 0 is enabled but has no listen or destroy entries.
    const struct {
        uint8_t mask;
        uint8_t failing;
        std::vector<std::string> calls;
    } cases[] = {
        {Bit(2) | Bit(3), 3, {"listen 2 w0", "listen 3 w0", "destroy 3 w0", "destroy 2 w0"}},
        {Bit(2) | Bit(3), 2, {"listen 2 w0", "destroy 2 w0"}},
        {Bit(0) | Bit(3), 3, {"listen 3 w0", "destroy 3 w0"}},
    };
    for (const auto& x : cases) {
        SCOPED_TRACE(int(x.mask));
        Script(2).listen_result = 0;
        Script(3).listen_result = 0;
        Script(x.failing).listen_result = -1755;
        InitOptions o = BaseOptions();
        o.transport = x.mask;
        ASSERT_EQ(QkInit(&o, kBaseMask | kPelkMask), 0);
        // Drops the entries of QkInit, so the list compared below holds just the worker's calls.
        ClearCalls();
        qk_worker_t* w = &get_qk_ctx()->workers[0];
        OnThread([&] {
            WorkerInitOptions wo{QK_SERVICE_CLIENT};
            // The scripted -1755 is not passed on; the worker's start has a code of its own for a
            // failed listen.
            EXPECT_EQ(QkWorkerInit(0, &wo), -1754);
            EXPECT_EQ(get_wrk_idx(), 0);
            // An inactive worker must not hold deferred frees back.
            EXPECT_EQ(w->rcu_node[0].seen, 0u);
            // A stop after the failed start must not destroy the contexts again.
            EXPECT_EQ(QkWorkerExit(0), 0);
        });
        // Compared after the stop inside the lambda, so a second destroy from that stop would show
        // up as an extra entry.
        EXPECT_EQ(Calls(), x.calls);
        EXPECT_EQ(LogCapture::Count("Failed to start_listen for transport " +
                                    std::to_string(x.failing) + ", work 0."),
                  1);
        EXPECT_EQ(w->flags & QK_WORKER_ACTIVE, 0);
        EXPECT_EQ(w->domain_mask, 0x1);
        // A retry is allowed.
        Script(x.failing).listen_result = 0;
        OnThread([&] {
            WorkerInitOptions wo{QK_SERVICE_CLIENT};
            EXPECT_EQ(QkWorkerInit(0, &wo), 0);
        });
        EXPECT_NE(w->flags & QK_WORKER_ACTIVE, 0);
        QkExit();
        // Two rows fail on kind 3 with the same message, so without this the last row would count
        // it twice.
        LogCapture::Clear();
    }
}

TEST_F(TransportStartTest, ChannelStateGoesToTheChannelsKind) {
    qk_channel_t ch{};
    ch.kind = TestKind(QK_TRANS_XRC);
    // The 7 comes from the test kind's operation, and the recorded call shows that both arguments
    // arrive in their order, 4 and then 9.
    EXPECT_EQ(channel_transfer_state(&ch, 4, 9), 7);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"state 1 e4 a9"}));
    // A kind without the operation gives -1734, which is kept apart from the -1741 for a null
    // channel.
    qk_transport_t bare{};
    ch.kind = &bare;
    EXPECT_EQ(channel_transfer_state(&ch, 4, 9), -1734);
    EXPECT_EQ(channel_transfer_state(nullptr, 4, 9), -1741);
}

}  // namespace
}  // namespace qk_test
