// The data path over the in-memory kind: SendMessage's checks, refusals and
// partial batches, the one-message send with its channel, credit, hook and
// post, the rate limits of the failure lines, PollCompletion's pollers,
// budget, statistics and quiescent point, ReturnMem's checks and counters,
// the callback registrations, GetConnInfo, traffic between two worker
// threads, and a steady traffic loop that allocates nothing.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/fixtures/alloc_count.h"
#include "network/transport/spine/connection.h"
#include "network/transport/spine/datapath.h"
#include "network/transport/spine/flow_control.h"
#include "network/transport/spine/internal.h"
#include "network/transport/fixtures/mem_kind.h"
#include "network/transport/spine/perf_clock.h"
#include "network/transport/spine/sched.h"
#include "network/transport/fixtures/test_kinds.h"

namespace qk_test {
namespace {

// Passed to QkInit as raw_len and used again in Start to size the registered memory. A message's
// 64 data bytes fit well inside it.
constexpr uint32_t kRawLen = 512;
// The header shares its meta block with the send work request at tx_wr_off, so this length has to
// stay at or below that offset.
constexpr uint32_t kHdrLen = 32;
constexpr uint32_t kDataLen = 64;
// Larger than the biggest batch a test hands over, 65 messages from index 0, so even the batch
// that is meant to be refused points at real entries.
constexpr uint32_t kMsgNum = 80;
// Starts a worker for both sides. Used as the service type of a poll it names no single domain,
// which one of the refused polls relies on.
constexpr uint8_t kBothRoles = QK_SERVICE_CLIENT | QK_SERVICE_SERVER;
// Used as indexes into wr_pools, a worker's dstat and an endpoint's domain_data, so they have to
// match the order in which the context numbers its domains.
constexpr uint32_t kClientDomain = 0;
constexpr uint32_t kServerDomain = 1;

// Builds an expected log line. All three values are passed as unsigned long, so a format may use
// only l-sized conversions such as %lx; values the format does not mention are ignored by
// snprintf. A line longer than 255 characters would be cut and then match nothing.
std::string Fmt(const char* fmt, uint64_t a, uint64_t b = 0, uint64_t c = 0) {
    char buf[256];
    snprintf(buf, sizeof(buf), fmt, static_cast<unsigned long>(a), static_cast<unsigned long>(b),
             static_cast<unsigned long>(c));
    return buf;
}

// Separate from Fmt because the flags are printed as a plain unsigned int: 0x1f becomes "1f",
// without a prefix.
std::string FlagsHex(unsigned flags) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%x", flags);
    return buf;
}

// Outgoing messages: a meta block with a kHdrLen-byte header, and kDataLen
// bytes of data, both patterned with the message's index.
struct alignas(64) MsgMem {
    // Holds the header at the front and the send work request at tx_wr_off. 256 bytes must cover
    // both; the header-length test asserts this against the context's real offset.
    char meta[256];
    char data[kDataLen];
    // Points into this same object, so a MsgMem must not be moved or copied once its iovecs are
    // set.
    iovec iov[2];
};

// The BufVectorT entries lie side by side, so at(i) serves both as one message and as the start of
// a batch. Both vectors get their full size in the constructor and are not resized afterwards,
// which keeps the iovec pointers valid; a copied Outbox would still point into the source's
// memory.
class Outbox {
public:
    // The tag keeps the two directions apart. With tag 0x10, message 5 has a header of 0x15 bytes
    // and data of the complement, 0xea. Request headers run from 0x10 to 0x5f and reply headers
    // (tag 0x80) from 0x80 to 0xcf, so the two ranges do not meet.
    explicit Outbox(uint8_t tag) : mem_(kMsgNum), bv_(kMsgNum) {
        for (uint32_t i = 0; i < kMsgNum; ++i) {
            MsgMem& m = mem_[i];
            memset(m.meta, tag + i, kHdrLen);
            memset(m.data, ~(tag + i), kDataLen);
            m.iov[0] = {m.meta, kHdrLen};
            m.iov[1] = {m.data, kDataLen};
            bv_[i] = {m.iov, 2};
        }
    }
    BufVectorT* at(uint32_t i) { return &bv_[i]; }
    // Where the send path will place the work request of message i. It needs a started context,
    // since the offset comes from there.
    qk_wr_t* wr(const qk_ctx_t* ctx, uint32_t i) {
        return reinterpret_cast<qk_wr_t*>(mem_[i].meta + ctx->tx_wr_off);
    }

private:
    std::vector<MsgMem> mem_;
    std::vector<BufVectorT> bv_;
};

// What a receive callback was handed.
struct Delivery {
    uint64_t conn;
    uint16_t worker;
    uint8_t prio;
    int count;
};
// The strings are copies and stay good after the message is given back. The iovecs still point at
// the delivered buffers and may be used only while the test holds the message, that is with
// give_back off.
struct Received {
    std::string meta;
    std::string data;
    iovec iov[2];
    int iov_num;
    // The vector points into this Received, which must stay in place while it is used. iov has two
    // entries, so this holds for messages of at most two iovecs, as the Outbox builds them.
    BufVectorT bv() { return {iov, iov_num}; }
};
struct Inbox {
    std::vector<Delivery> calls;
    std::vector<Received> msgs;
    // Switched off by tests that need to hold a message; they then call ReturnMem themselves
    // through Received::bv().
    bool give_back = true;  // ReturnMem inside the callback
};

// The receive context must be an Inbox, so a connection that uses this callback needs
// RegisterConnectionRxContext first; Start does that for both endpoints.
void OnRecv(uint64_t conn, uint16_t worker, uint8_t prio, BufVectorT* msgs, int count, void* rx_ctx) {
    auto* in = static_cast<Inbox*>(rx_ctx);
    in->calls.push_back({conn, worker, prio, count});
    for (int i = 0; i < count; ++i) {
        Received r{};
        r.iov_num = msgs[i].iov_num;
        // Copies no more than the two slots there are, while iov_num keeps the number that was
        // delivered.
        for (int k = 0; k < r.iov_num && k < 2; ++k) r.iov[k] = msgs[i].iov[k];
        r.meta.assign(static_cast<char*>(r.iov[0].iov_base), r.iov[0].iov_len);
        if (r.iov_num > 1) r.data.assign(static_cast<char*>(r.iov[1].iov_base), r.iov[1].iov_len);
        in->msgs.push_back(r);
        // Last in the loop because the buffer may carry another message as soon as it is given
        // back; the bytes have been copied by then.
        if (in->give_back) ReturnMem(&msgs[i]);
    }
}

struct SendDone {
    uint64_t conn;
    void* send_ctx;
    uint32_t status;
};
// The send callback receives no context of the test's own, so completions are gathered in a
// global, which SetUp empties before each test.
std::vector<SendDone> g_sent;
void OnSent(uint64_t conn, void* send_ctx, uint32_t status) { g_sent.push_back({conn, send_ctx, status}); }

// A recording flow control: every credit taken and given back; takes with
// the index refuse_at (from 0), or all with refuse_all, are refused.
struct Credit {
    qk_ep_t* ep;
    uint16_t sub_queue;
    uint32_t count;
    uint32_t domain;
    // Lets whole vectors of credits be compared, so the tests check order and number as well as
    // the fields.
    bool operator==(const Credit&) const = default;
};
std::vector<Credit> g_takes;
std::vector<Credit> g_gives;
// Minus one matches no index, because the number of takes starts at 0.
int g_refuse_at = -1;
bool g_refuse_all = false;
// The decision is made before the take is recorded, so the vector's size is the index of this
// take: with g_refuse_at = 2 the first two pass and the third is refused. Refused takes are
// recorded too, so g_takes counts attempts, not credits held.
int RecTake(qk_ctx_t*, qk_ep_t* ep, uint16_t sq, uint32_t count, uint32_t domain) {
    const bool refuse = g_refuse_all || static_cast<int>(g_takes.size()) == g_refuse_at;
    g_takes.push_back({ep, sq, count, domain});
    return refuse ? -1 : 0;
}
// Kept apart from the takes, so a test can tell a credit that was refused from one that was taken
// and then given back.
void RecGive(qk_ctx_t*, qk_ep_t* ep, uint16_t sq, uint32_t count, uint32_t domain) {
    g_gives.push_back({ep, sq, count, domain});
}

// Setup has two stages. SetUp plugs in the in-memory kind and clears the globals; Start, called by
// the test, brings up the context and the linked pair. Tests that need the library uninitialised
// simply act before Start, or never call it.
class DatapathTest : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        qk_mem::Reset();
        qk_mem::Plug();
        // Set before Start, so initialisation and memory registration run with it in place;
        // TearDown removes it last.
        chunk_env_ = std::make_unique<ScopedEnv>("QK_CHUNK_SIZE", "64K");
        // These recorders are globals and outlive the fixture, so what the previous test left has
        // to go.
        g_sent.clear();
        g_takes.clear();
        g_gives.clear();
        g_refuse_at = -1;
        g_refuse_all = false;
    }

    void TearDown() override {
        // The context may still point at fc_, a member of this fixture. The saved table goes back,
        // under the write lock, before the base class tears down, so the shutdown does not run on
        // the recording functions.
        if (saved_fc_ != nullptr) {
            rpc_write_lock();
            ctx_->fc = saved_fc_;
            rpc_write_unlock();
        }
        TransportTest::TearDown();
        qk_mem::Reset();
        // The block was registered with the library, so it is freed only after the base teardown.
        // It is null if Start never ran or the test already freed it, and free accepts that.
        free(block_);
        chunk_env_.reset();
    }

    // `workers` workers with a client domain (0) and a server domain (1), the
    // in-memory kind, the memory registered, every worker started for both
    // roles, receive and send callbacks, and a client and a server endpoint
    // linked to each other.
    void Start(uint32_t workers = 2) {
        // A failed ASSERT in here leaves Start but not the test that called it, so the first
        // failure reported is the one to read; later ones may only follow from it.
        InitOptions o = ClientServerOptions();
        o.worker_num = workers;
        o.raw_len = kRawLen;
        ASSERT_EQ(QkInit(&o, kBaseMask | QK_OPT_RAW_LEN), 0) << LogCapture::All();
        ctx_ = get_qk_ctx();
        qk_mem::SetGroupPollers(ctx_);
        // Room for one meta block and one raw block per work request of all domains, plus 1 MiB to
        // spare. For example, 1000 requests with 256-byte meta blocks need 1000 * (256 + 512) =
        // 768000 bytes, and 1816576 with the spare.
        uint64_t total = 0;
        for (uint32_t d = 0; d < ctx_->domain_num; ++d) total += qk_wr_total_num(ctx_, d);
        const uint64_t size = total * (ctx_->meta_block + ctx_->raw_len) + (1u << 20);
        block_ = aligned_alloc(4096, size);
        ASSERT_NE(block_, nullptr);
        ASSERT_GE(RegisterMems(block_, size), 0) << LogCapture::All();
        WorkerInitOptions wo{kBothRoles};
        for (uint16_t w = 0; w < workers; ++w) ASSERT_EQ(QkWorkerInit(w, &wo), 0);
        // Handle 0 sets the context's defaults. Endpoints copy these when they are created, so
        // both registrations have to come before Connect.
        ASSERT_EQ(RegisterReceiveCallback(0, QK_ALL_WORKERS, OnRecv), 0);
        ASSERT_EQ(RegisterSendCallback(0, OnSent), 0);
        link_ = qk_mem::Connect(ctx_);
        ASSERT_NE(link_.client_ch, nullptr);
        ASSERT_NE(link_.server_ch, nullptr);
        client_ = link_.client->handle;
        server_ = link_.server->handle;
        // The contexts differ per endpoint, so they are set once the handles exist. From here
        // requests land in server_in_ and replies in client_in_.
        ASSERT_EQ(RegisterConnectionRxContext(client_, QK_ALL_WORKERS, &client_in_), 0);
        ASSERT_EQ(RegisterConnectionRxContext(server_, QK_ALL_WORKERS, &server_in_), 0);
        // Drops whatever the setup logged, so that a test's line counts start from zero.
        LogCapture::Clear();
    }

    // The flow-control table replaced by the recording one until TearDown.
    void RecordCredits() {
        // Copies the live table and replaces two entries, leaving the other flow-control functions
        // as they were. Call it once per test: a second call would save the recording table as the
        // one to restore.
        rpc_write_lock();
        saved_fc_ = ctx_->fc;
        fc_ = *ctx_->fc;
        fc_.fc_take_credit = RecTake;
        fc_.fc_return_credit = RecGive;
        ctx_->fc = &fc_;
        rpc_write_unlock();
    }

    // `n` requests from the client's worker 0 to the server's worker `to`.
    int Request(int n, int* sent, uint16_t to = 1, uint32_t first = 0, void* send_ctx = nullptr) {
        // The third field of Mode picks the receiving worker. The batch is n neighbouring messages
        // starting at `first`, so first + n must stay within the Outbox's 80 entries unless the
        // count is one that gets refused.
        Mode m{0, 0, to};
        return SendMessage(client_, 0, requests_.at(first), n, &m, send_ctx, sent);
    }

    // Polls the server's worker for its domain.
    int PollServer(uint16_t worker = 1, int budget = 64) {
        return PollCompletion(worker, QK_SERVICE_SERVER, 0, budget);
    }
    int PollClient(uint16_t worker = 0, int budget = 64) {
        return PollCompletion(worker, QK_SERVICE_CLIENT, 0, budget);
    }

    // Work requests now lying in the domain's pool. The fall from a count taken earlier is the
    // number of messages out, which is how tests see that a return really arrived.
    uint32_t Pooled(uint32_t d) const { return qk_ring_count(ctx_->wr_pools[d]->ring); }
    // domain_data[d] is an array with one block per worker. The reference is to the live counters,
    // not a snapshot.
    qk_ep_dstat_t& EpCount(qk_ep_t* ep, uint32_t d, uint16_t w) {
        return static_cast<qk_ep_dstat_t*>(ep->domain_data[d])[w];
    }
    // Moving the test clock is half of it; update_clock then carries the new time into the
    // context, where the rate limiters and the poll stamps take it from.
    void Later(uint64_t us) {
        TestClock::AdvanceUs(us);
        update_clock(ctx_);
    }
    // An ASSERT that fails inside f returns from f alone, so the lock is still released.
    void Locked(const std::function<void()>& f) {
        rpc_write_lock();
        f();
        rpc_write_unlock();
    }

    qk_ctx_t* ctx_ = nullptr;
    void* block_ = nullptr;
    std::unique_ptr<ScopedEnv> chunk_env_;
    qk_mem::Link link_{};
    uint64_t client_ = 0;
    uint64_t server_ = 0;
    Inbox client_in_;
    Inbox server_in_;
    Outbox requests_{0x10};
    Outbox replies_{0x80};
    qk_fc_t fc_{};
    // Null means the table was not replaced, and TearDown then leaves the context's own alone.
    const qk_fc_t* saved_fc_ = nullptr;
};

using DatapathDeathTest = DatapathTest;

// ---------------------------------------------------------------------------
// SendMessage.

TEST_F(DatapathTest, ABatchOfAtMost64IsPostedAndALargerOneRefusedWhole) {
    Start();
    struct Case {
        int count;
        int ret;
        int sent;  // 77: left untouched
        int posted;
    };
    // 64 is the largest batch. 65 is turned away before *sent is written, so the 77 stays. A count
    // of zero or below is no error: it returns 0, sets *sent to 0 and posts nothing.
    const Case cases[] = {{64, 0, 64, 64}, {65, -1706, 77, 0}, {0, 0, 0, 0}, {-3, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        LogCapture::Clear();
        server_in_.calls.clear();
        // The counters run on through all the cases, so each case compares differences.
        const uint64_t posts = qk_mem::Stats(0).posts;
        const uint64_t stat_tx = ctx_->workers[0].stat_tx;
        int sent = 77;
        EXPECT_EQ(Request(c.count, &sent), c.ret);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(qk_mem::Stats(0).posts - posts, static_cast<uint64_t>(c.posted));
        EXPECT_EQ(ctx_->workers[0].stat_tx - stat_tx, static_cast<uint64_t>(c.posted));
        EXPECT_EQ(PollServer(), c.posted);
        // 64 messages of two iovecs make 128, and they arrive in one callback; the cases that post
        // nothing must cause no call at all.
        EXPECT_EQ(server_in_.calls.size(), c.posted > 0 ? 1u : 0u) << "one channel, 128 iovecs: one call";
        const std::string refused = Fmt("Invalid param, ep->conn 0x%lx, conn 0x%lx num 65, max 64.\n", client_, client_);
        EXPECT_EQ(LogCapture::Count(refused), c.count == 65 ? 1 : 0);
        // Collects the completions, so the same meta blocks can be sent again in the next case.
        PollClient();
    }
}

TEST_F(DatapathTest, RefusedSendsPostNothing) {
    Start();
    qk_ep_t* ep = link_.client;
    int sent = 77;
    struct Case {
        const char* name;
        std::function<void()> set, undo;
        uint64_t conn;
        uint16_t worker;
        int* sent;
        int ret;
        // 77 marks refusals made while the arguments are checked, which leave *sent alone. The
        // later refusals, for a stopped worker or an unusable endpoint, have already set it to 0.
        int sent_after;
        std::string line;
    };
    // The expected lines are built here, before any `set` has run. That is why the last row masks
    // READY out of the flags by hand: at this moment the bit is still set, while the logged value
    // will lack it.
    const Case cases[] = {
        {"NULL handle", {}, {}, 0, 0, &sent, -1706, 77, "Invalid param, ep->conn 0x0, conn 0x0 num 1, max 64.\n"},
        {"not the endpoint's handle", {}, {}, client_ + 64, 0, &sent, -1706, 77,
         Fmt("Invalid param, ep->conn 0x0, conn 0x%lx num 1, max 64.\n", client_ + 64)},
        {"no sent", {}, {}, client_, 0, nullptr, -1706, 77,
         Fmt("Invalid param, ep->conn 0x%lx, conn 0x%lx num 1, max 64.\n", client_, client_)},
        {"worker beyond the workers", {}, {}, client_, 2, &sent, -1706, 77,
         Fmt("Invalid param, ep->conn 0x%lx, conn 0x%lx num 1, max 64.\n", client_, client_)},
        {"stopped worker", [] { QkWorkerExit(0); },
         [] {
             WorkerInitOptions wo{kBothRoles};
             QkWorkerInit(0, &wo);
         },
         client_, 0, &sent, -1707, 0, "worker id 0 is not valid\n"},
        {"endpoint in ERROR", [&] { Locked([&] { ep->state = QK_EP_STATE_ERROR; }); },
         [&] { Locked([&] { ep->state = QK_EP_STATE_CONNECTED; }); }, client_, 0, &sent, -1751, 0,
         Fmt("ep 0x%lx is in error state, could never be recovered\n", client_)},
        {"endpoint not yet READY", [&] { Locked([&] { ep->flags &= ~QK_EP_F_READY; }); },
         [&] { Locked([&] { ep->flags |= QK_EP_F_READY; }); }, client_, 0, &sent, -1739, 0,
         Fmt("ep 0x%lx is in initialization<flags:0x", client_) + FlagsHex(ep->flags & ~QK_EP_F_READY) + ">\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that need no preparation hold an empty function, and calling one would throw.
        if (c.set) c.set();
        LogCapture::Clear();
        sent = 77;
        Mode m{0, 0, 1};
        EXPECT_EQ(SendMessage(c.conn, c.worker, requests_.at(0), 1, &m, nullptr, c.sent), c.ret);
        EXPECT_EQ(sent, c.sent_after);
        EXPECT_EQ(LogCapture::Count(c.line), 1) << LogCapture::All();
        EXPECT_EQ(qk_mem::Stats(0).posts, 0u);
        EXPECT_EQ(ctx_->workers[0].stat_tx, 0u);
        // Puts the endpoint or worker back, so the next row meets its own refusal and not the one
        // before.
        if (c.undo) c.undo();
    }
}

// The send work request sits at tx_wr_off of the meta block: a header that
// fills the room exactly goes out whole, one byte more is refused before any
// channel, credit or byte of the block is touched.
TEST_F(DatapathTest, AHeaderLongerThanItsRoomIsRefusedNotOverwritten) {
    Start();
    RecordCredits();
    // The room for the header is the offset itself: bytes 0 to room - 1 belong to the header, and
    // the work request starts at byte room.
    const uint32_t room = ctx_->tx_wr_off;
    ASSERT_LE(room + sizeof(qk_wr_t), sizeof(MsgMem::meta));
    auto* meta = static_cast<char*>(requests_.at(0)->iov[0].iov_base);
    // Fills the whole block, beyond the header too, so a single byte written by the refused send
    // shows up in the comparison with `before`.
    memset(meta, 0x5a, sizeof(MsgMem::meta));
    const std::string before(meta, sizeof(MsgMem::meta));
    int sent = 77;
    // One byte over, so the header's last byte would share its place with the first byte of the
    // work request.
    requests_.at(0)->iov[0].iov_len = room + 1;
    EXPECT_EQ(Request(1, &sent), QK_ERR_INVALID);
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(std::string(meta, sizeof(MsgMem::meta)) == before) << "the block was written";
    EXPECT_TRUE(g_takes.empty());
    EXPECT_EQ(qk_mem::Stats(0).posts, 0u);
    EXPECT_EQ(LogCapture::Count(Fmt("ep 0x%lx header of %lu bytes does not fit the %lu bytes before the send work "
                                    "request, message refused.\n",
                                    client_, room + 1, room)),
              1)
        << LogCapture::All();

    // The boundary itself is allowed: the header ends right where the work request begins.
    requests_.at(0)->iov[0].iov_len = room;
    EXPECT_EQ(Request(1, &sent), 0);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(qk_mem::Stats(0).posts, 1u);
    requests_.at(0)->iov[0].iov_len = kHdrLen;
}

TEST_F(DatapathTest, TheThirdOfFiveRefusedByFlowControlEndsTheBatch) {
    Start();
    RecordCredits();
    // Takes are counted from 0, so this refuses the third message.
    g_refuse_at = 2;
    int sent = 0;
    EXPECT_EQ(Request(5, &sent), -1748);
    // The first two stay sent although the call returns an error. A caller has to go on from
    // message `sent`, not from the start of the batch.
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(ctx_->workers[0].stat_tx, 2u);
    EXPECT_EQ(ctx_->workers[0].dstat[kClientDomain].stat_tx, 2u);
    EXPECT_EQ(EpCount(link_.client, kClientDomain, 0).tx, 2u);
    EXPECT_EQ(qk_mem::Stats(0).posts, 2u);
    // One credit per message, for the receiving sub-queue in the channel's domain.
    const Credit one{link_.client, 1, 1, kClientDomain};
    // Three takes for five messages: two granted, one refused, and none for messages four and
    // five, because the batch stops at the first failure.
    EXPECT_EQ(g_takes, (std::vector<Credit>{one, one, one}));
    EXPECT_TRUE(g_gives.empty()) << "a refused credit is not given back";
    EXPECT_EQ(LogCapture::Count(Fmt("Send limit by flow control, ep 0x%lx, worker_id 0 channel priority 0 "
                                    "remote_sub_queue 1.\n",
                                    client_)),
              1);
}

// The single-message failures after the checks: what is asked of flow control
// and what is given back, the code and the line.
TEST_F(DatapathTest, AFailedSendGivesItsCreditBack) {
    Start();
    RecordCredits();
    int hook_result = QK_HOOK_CONTINUE;
    // The hook is a plain function pointer, so its lambda cannot capture. A static pointer lets it
    // reach the local variable, and the rows can change the result without registering again.
    static int* s_hook_result;
    s_hook_result = &hook_result;
    const qk_hook_fn_t refuse = [](void*, void*, void*, void*, void*) { return *s_hook_result; };
    const qk_hook_t hook[] = {{refuse, QK_HOOK_TYPE_PRE_SEND, 50}};
    Locked([&] { ASSERT_EQ(qk_hooks_register(hook, 1), 0); });
    const Credit one{link_.client, 1, 1, kClientDomain};
    struct Case {
        const char* name;
        std::function<void()> set, undo;
        int ret;
        // How far the send got: no channel means no credit was asked for, a refused credit is
        // taken zero times over and so not returned, and a failure after that must return exactly
        // what was taken.
        size_t takes, gives;
        std::string line;
    };
    // The rows follow the order of the send: channel, credit, then the post or the hook in front
    // of it. The error of the failing step comes back unchanged as SendMessage's result, for
    // instance -1729 from the kind.
    const Case cases[] = {
        {"no channel", [&] { Locked([&] { link_.client_ch->ch.state = QK_CH_STATE_DISCONNECTED; }); },
         [&] { Locked([&] { link_.client_ch->ch.state = QK_CH_STATE_CONNECTED; }); }, -1719, 0, 0,
         Fmt("ep 0x%lx No available channel, worker id 0 channel priority 0 remote worker id 1.\n", client_)},
        {"refused by flow control", [] { g_refuse_all = true; }, [] { g_refuse_all = false; }, -1748, 1, 0,
         "Send limit by flow control"},
        {"the kind refuses", [] { qk_mem::SetPostResult(-1729); }, [] { qk_mem::SetPostResult(0); }, -1729, 1, 1,
         Fmt("Failed to post send, errno -1729, ep = 0x%lx, ch = 0x%lx, worker id 0.\n", client_,
             reinterpret_cast<uint64_t>(link_.client_ch))},
        {"a hook refuses", [&] { hook_result = -1741; }, [&] { hook_result = QK_HOOK_CONTINUE; }, -1741, 1, 1,
         "Failed to post send, errno -1741"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        LogCapture::Clear();
        g_takes.clear();
        g_gives.clear();
        int sent = 77;
        // Three messages are offered, but the first failure ends the batch, so at most one take
        // and one give are recorded.
        EXPECT_EQ(Request(3, &sent), c.ret);
        EXPECT_EQ(sent, 0);
        EXPECT_EQ(g_takes, std::vector<Credit>(c.takes, one));
        EXPECT_EQ(g_gives, std::vector<Credit>(c.gives, one));
        EXPECT_EQ(LogCapture::Count(c.line), 1) << LogCapture::All();
        EXPECT_EQ(qk_mem::Stats(0).posts, 0u);
        EXPECT_EQ(ctx_->workers[0].stat_tx, 0u);
        EXPECT_EQ(ctx_->workers[0].dstat[kClientDomain].stat_tx, 0u);
        EXPECT_EQ(EpCount(link_.client, kClientDomain, 0).tx, 0u);
        c.undo();
    }
    // The hook reads a local of this test through the static pointer, so it has to be gone before
    // the test returns.
    Locked([&] { qk_hooks_deregister(hook, 1); });
}

// What the PRE_SEND hooks are given: the send work request filled in, the
// message and the mode.
struct HookSaw {
    void* ctx;
    void* worker;
    // A copy made during the call, because the block itself can change afterwards; wr_at keeps the
    // address so that the place can be checked as well.
    qk_wr_t wr;
    void* wr_at;
    void* msg;
    void* mode;
};
std::vector<HookSaw> g_hook_saw;
// Returning 0 tells the send that the hook has dealt with the message. QK_HOOK_CONTINUE would pass
// it on to the kind, and an error code would fail the send.
int TakeEverySend(void* ctx, void* worker, void* wr, void* msg, void* mode) {
    g_hook_saw.push_back({ctx, worker, *static_cast<qk_wr_t*>(wr), wr, msg, mode});
    return 0;
}

TEST_F(DatapathTest, APreSendHookReturningZeroTakesTheMessageInsteadOfTheKind) {
    Start();
    // SetUp does not clear this global, so the test does.
    g_hook_saw.clear();
    const qk_hook_t hook[] = {{TakeEverySend, QK_HOOK_TYPE_PRE_SEND, 50}};
    Locked([&] { ASSERT_EQ(qk_hooks_register(hook, 1), 0); });
    qk_wr_t* wr = requests_.wr(ctx_, 0);
    // With the block full of ones, a field found to be zero in the hook must have been written by
    // the send, not left over by chance.
    memset(wr, 0xff, sizeof(*wr));
    int sent = 0;
    Mode m{0, 0, 1};
    int token = 0;
    EXPECT_EQ(SendMessage(client_, 0, requests_.at(0), 1, &m, &token, &sent), 0);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(qk_mem::Stats(0).posts, 0u) << "post_send skipped";
    // A message taken by a hook still counts as sent, for the worker and for the endpoint, even
    // though the kind never saw it.
    EXPECT_EQ(ctx_->workers[0].stat_tx, 1u);
    EXPECT_EQ(EpCount(link_.client, kClientDomain, 0).tx, 1u);
    ASSERT_EQ(g_hook_saw.size(), 1u);
    const HookSaw& s = g_hook_saw[0];
    EXPECT_EQ(s.ctx, ctx_);
    EXPECT_EQ(s.worker, &ctx_->workers[0]);
    EXPECT_EQ(s.wr_at, wr);
    EXPECT_EQ(s.msg, requests_.at(0));
    EXPECT_EQ(s.mode, &m);
    EXPECT_EQ(s.wr.ch, &link_.client_ch->ch);
    EXPECT_EQ(s.wr.tx.cleared, nullptr);
    EXPECT_EQ(s.wr.tx.send_ctx, &token);
    EXPECT_EQ(s.wr.tx.status, 0u);
    EXPECT_EQ(s.wr.tx.worker_id, 0);
    EXPECT_EQ(s.wr.tx.done, 0);
    EXPECT_EQ(s.wr.tx.cls, 0) << "application messages are class 0";
    // The transport's own messages carry the low nibble of their class.
    uint8_t cls = 0x5a;
    // Called directly because SendMessage offers no class argument. 0x5a has the low nibble 0xa,
    // so 0x0a is what reaches the work request.
    EXPECT_EQ(send_message_internal(ctx_, link_.client, &ctx_->workers[0], requests_.at(1), &m, &cls, nullptr), 0);
    EXPECT_EQ(g_hook_saw.back().wr.tx.cls, 0x0a);
    EXPECT_EQ(g_hook_saw.back().wr.tx.send_ctx, nullptr);
    Locked([&] { qk_hooks_deregister(hook, 1); });
}

// Each failure line has its own limiter: 8 lines, then none until the
// transport clock has moved a whole window on.
TEST_F(DatapathTest, FailureLinesAreLimitedToEightPerWindowAndSite) {
    Start();
    // The recording table grants every credit unless told otherwise, so the only refusals are
    // those the rows provoke.
    RecordCredits();
    qk_ep_t* ep = link_.client;
    struct Case {
        const char* line;
        uint64_t window_us;
        std::function<void()> set, undo;
    };
    const Case cases[] = {
        {"No available channel", 100000,
         [&] { Locked([&] { link_.client_ch->ch.state = QK_CH_STATE_DISCONNECTED; }); },
         [&] { Locked([&] { link_.client_ch->ch.state = QK_CH_STATE_CONNECTED; }); }},
        {"Send limit by flow control", 1000000, [] { g_refuse_all = true; }, [] { g_refuse_all = false; }},
        {"Failed to post send", 50000, [] { qk_mem::SetPostResult(-1729); }, [] { qk_mem::SetPostResult(0); }},
        {"is in error state", 1000000, [&] { Locked([&] { ep->state = QK_EP_STATE_ERROR; }); },
         [&] { Locked([&] { ep->state = QK_EP_STATE_CONNECTED; }); }},
        {"is in initialization", 1000000, [&] { Locked([&] { ep->flags &= ~QK_EP_F_READY; }); },
         [&] { Locked([&] { ep->flags |= QK_EP_F_READY; }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        c.set();
        LogCapture::Clear();
        // The log is cleared once per row, so the result is the total so far. Of 20 failures 8 are
        // logged, hence 8, still 8 within the same window, and 16 once a new one has opened.
        auto flood = [&] {
            for (int i = 0; i < 20; ++i) {
                int sent = 0;
                EXPECT_NE(Request(1, &sent), 0);
            }
            return LogCapture::Count(c.line);
        };
        EXPECT_EQ(flood(), 8);
        // One microsecond short of the window, then that last microsecond. Together they pin the
        // exact edge: for the 50000 us window, 49999 is too early and 50000 is enough.
        Later(c.window_us - 1);
        EXPECT_EQ(flood(), 8) << "the window has not passed";
        Later(1);
        EXPECT_EQ(flood(), 16);
        c.undo();
        Later(2000000);  // the next site starts with its own window
    }
}

// Without a context there is no transport clock; the lines are still limited
// per second of the monotonic clock, not for good after the first eight.
TEST_F(DatapathTest, LinesWithoutAContextOpenAFreshWindowEverySecond) {
    // One line each for SendMessage, PollCompletion and ReturnMem, in that order. Start is not
    // called here, so there is no context and the worker count reads 0.
    const std::string lines[] = {"QK transport not initialized or already exit.\n",
                                 "Not initialized, or Wrong worker ID. worker id 0, worker num 0 \n",
                                 "QK context not initialized or already exit.\n"};
    auto flood = [&] {
        for (int i = 0; i < 20; ++i) {
            int sent = 0;
            Mode m{};
            // Without a context the send reports -1700, the poll reports no work, and the return
            // has no result to give, so its log line is the only trace.
            EXPECT_EQ(SendMessage(1, 0, requests_.at(0), 1, &m, nullptr, &sent), -1700);
            EXPECT_EQ(PollCompletion(0, QK_SERVICE_CLIENT, 0, 8), 0);
            ReturnMem(requests_.at(0));
        }
    };
    flood();
    for (const std::string& l : lines) EXPECT_EQ(LogCapture::Count(l), 8) << l;
    // Only the test clock moves; Later would not do here, as it needs a context to update.
    TestClock::AdvanceUs(1000000);
    flood();
    for (const std::string& l : lines) EXPECT_EQ(LogCapture::Count(l), 16) << l;
}

// ---------------------------------------------------------------------------
// PollCompletion.

struct PollerRun {
    int id;
    uint16_t worker;
    uint32_t domain;
    int budget;
};
std::vector<PollerRun> g_runs;
// The work that each poller will claim to have done, set by the test before it polls.
int g_work[2] = {0, 0};
// The template makes two separate functions from one body, so the group holds two distinct
// pointers and a record shows which of them ran.
template <int Id>
int RecPoller(qk_ctx_t*, qk_worker_t* w, uint32_t d, void*, int budget) {
    g_runs.push_back({Id, w->id, d, budget});
    return g_work[Id];
}

TEST_F(DatapathTest, EveryPollerRunsOnceWithTheBudgetLeftOverByTheOnesBefore) {
    Start();
    qk_mem::SetGroupPollers(ctx_, RecPoller<0>, RecPoller<1>);
    struct Case {
        int budget;
        int work0, work1;
    };
    // The claimed work is subtracted without a floor. With budget 0 and work 3 from the first
    // poller, the second gets -3; with budget 10 and work 4 and 9 both still run and the poll
    // returns 13.
    const Case cases[] = {{0, 0, 0}, {0, 3, 0}, {10, 4, 9}, {-5, 1, 2}, {64, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.budget << " " << c.work0 << " " << c.work1);
        g_runs.clear();
        g_work[0] = c.work0;
        g_work[1] = c.work1;
        const uint64_t polls = ctx_->workers[1].poll_count;
        // Moves the clock on, so that last_poll has to be stamped anew in this case and cannot
        // pass with an older value.
        Later(1234);
        EXPECT_EQ(PollServer(1, c.budget), c.work0 + c.work1) << "the budget consumed";
        ASSERT_EQ(g_runs.size(), 2u);
        // Either poller may run first. The test accepts both orders and works out the second
        // budget from whichever came first.
        EXPECT_NE(g_runs[0].id, g_runs[1].id);
        EXPECT_EQ(g_runs[0].budget, c.budget);
        EXPECT_EQ(g_runs[1].budget, c.budget - g_work[g_runs[0].id]);
        for (const PollerRun& r : g_runs) {
            EXPECT_EQ(r.worker, 1);
            EXPECT_EQ(r.domain, kServerDomain);
        }
        EXPECT_EQ(ctx_->workers[1].poll_count, polls + 1);
        EXPECT_EQ(ctx_->workers[1].last_poll, get_current_time(ctx_));
    }
}

TEST_F(DatapathTest, TheDeliveryPollerTakesNoMoreThanTheBudget) {
    Start();
    int sent = 0;
    ASSERT_EQ(Request(5, &sent), 0);
    // A budget of 0 delivers nothing and loses nothing: the five messages then come out as 2 and
    // 3.
    EXPECT_EQ(PollServer(1, 0), 0);
    EXPECT_TRUE(server_in_.msgs.empty());
    EXPECT_EQ(PollServer(1, 2), 2);
    EXPECT_EQ(PollServer(1, 64), 3);
    EXPECT_EQ(server_in_.msgs.size(), 5u);
}

TEST_F(DatapathTest, APollOfNoDomainOrNoWorkerRunsNothing) {
    Start();
    qk_mem::SetGroupPollers(ctx_, RecPoller<0>, RecPoller<1>);
    // Both would report work, so a poller that ran by mistake would show in the return value as
    // well as in g_runs.
    g_work[0] = g_work[1] = 1;
    struct Case {
        uint16_t worker;
        uint8_t service;
        uint8_t prio;
        const char* line;
    };
    // Both roles together name no single domain, priority 1 has no client domain in this setup,
    // and worker 2 is one past the last of two workers.
    const Case cases[] = {
        {0, kBothRoles, 0, "could not get domain id, service type 3, channel priority 0.\n"},
        {0, QK_SERVICE_CLIENT, 1, "could not get domain id, service type 1, channel priority 1.\n"},
        {2, QK_SERVICE_CLIENT, 0, "Not initialized, or Wrong worker ID. worker id 2, worker num 2 \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture::Clear();
        g_runs.clear();
        EXPECT_EQ(PollCompletion(c.worker, c.service, c.prio, 16), 0);
        EXPECT_EQ(LogCapture::Count(c.line), 1) << LogCapture::All();
        EXPECT_TRUE(g_runs.empty());
        EXPECT_EQ(ctx_->workers[0].poll_count, 0u);
    }
}

// The control thread's health checks read a worker's poll count and time
// while the worker polls.
TEST_F(DatapathTest, PollStampsAreReadByTheControlCycles) {
    Start();
    Later(10000);
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i) PollServer();
    });
    // Runs on this thread while the worker thread polls. The exact count is compared only after
    // the join, when nothing writes it any more.
    for (int i = 0; i < 20; ++i) RunCycle(0);
    worker.join();
    EXPECT_EQ(ctx_->workers[1].poll_count, 1000u);
    EXPECT_EQ(ctx_->workers[1].last_poll, get_current_time(ctx_));
}

// The perf clock reads the monotonic-clock seam while it is not calibrated.
class UncalibratedPerfClock {
public:
    // Saves the calibration and sets it to 0 for the object's lifetime, so that durations come
    // from the test clock. The destructor restores it, also when an ASSERT leaves the test early.
    UncalibratedPerfClock() : saved_(__atomic_load_n(&g_qk_perf_clock.cycles_per_msec, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&g_qk_perf_clock.cycles_per_msec, 0, __ATOMIC_RELEASE);
    }
    ~UncalibratedPerfClock() { __atomic_store_n(&g_qk_perf_clock.cycles_per_msec, saved_, __ATOMIC_RELEASE); }

private:
    uint64_t saved_;
};

uint64_t g_clock_ns = 0;
uint64_t g_elapse_ns = 0;
// Moves the clock forward while the poller is being timed, so the measured run lasts exactly
// g_elapse_ns.
int Elapse(qk_ctx_t*, qk_worker_t*, uint32_t, void*, int) {
    g_clock_ns += g_elapse_ns;
    TestClock::SetNs(g_clock_ns);
    return 0;
}
// Leaves the clock alone, so its measured time is 0.
int Idle(qk_ctx_t*, qk_worker_t*, uint32_t, void*, int) { return 0; }

TEST_F(DatapathTest, LatencyBucketsCountRunsAboveTheirEdges) {
    Start();
    UncalibratedPerfClock uncalibrated;
    qk_mem::SetGroupPollers(ctx_, Elapse, Idle);
    // Starts from a point five seconds past the test clock's start and only moves forward from
    // there.
    g_clock_ns = TestClock::StartNs() + 5000000000ull;
    TestClock::SetNs(g_clock_ns);
    // Positions follow the order given to SetGroupPollers: Elapse is poller 0 and Idle is poller 1
    // of the group.
    qk_poller_t* timed = &ctx_->workers[0].sched->groups[QK_TRANS_POSIX_TCP].pollers[0];
    qk_poller_t* idle = &ctx_->workers[0].sched->groups[QK_TRANS_POSIX_TCP].pollers[1];
    // Off: nothing is measured.
    g_elapse_ns = 500;
    PollClient();
    EXPECT_EQ(timed->runs, 0u);
    SetOptions so{1};
    ASSERT_EQ(QkSet(&so, QK_SET_LATENCY_STAT), 0);
    struct Case {
        uint64_t ns;
        int bucket;  // -1: none
    };
    // The edges are 50, 100, 200, 1000 and 10000 ns, and a run counts in a bucket only if it is
    // above the edge: 100 is still bucket 0 and 101 is bucket 1. Runs of 50 ns or less reach no
    // bucket but still count in runs, total and maximum.
    const Case cases[] = {{0, -1},   {50, -1},   {51, 0},    {100, 0},    {101, 1},
                          {200, 1},  {201, 2},   {1000, 2},  {1001, 3},   {10000, 3},
                          {10001, 4}, {999999, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        *timed = {Elapse, nullptr, 0, 0, 0, {}};
        *idle = {Idle, nullptr, 0, 0, 0, {}};
        g_elapse_ns = c.ns;
        PollClient();
        EXPECT_EQ(timed->runs, 1u);
        EXPECT_EQ(timed->total_ns, c.ns);
        EXPECT_EQ(timed->max_ns, c.ns);
        for (int b = 0; b < QK_POLLER_HIST_NUM; ++b) EXPECT_EQ(timed->hist[b], b == c.bucket ? 1u : 0u) << b;
        // The idle poller is counted too, with a time of 0: the time spent in Elapse must not be
        // charged to its neighbour.
        EXPECT_EQ(idle->runs, 1u);
        EXPECT_EQ(idle->max_ns, 0u);
    }
    // The maximum and the total over several runs.
    *timed = {Elapse, nullptr, 0, 0, 0, {}};
    // 300 falls in bucket 2, 20000 in bucket 4 and 40 in none. The total is 300 + 20000 + 40 =
    // 20340, and the maximum stays at 20000 after the shorter run that follows.
    for (uint64_t ns : {300u, 20000u, 40u}) {
        g_elapse_ns = ns;
        PollClient();
    }
    EXPECT_EQ(timed->runs, 3u);
    EXPECT_EQ(timed->total_ns, 20340u);
    EXPECT_EQ(timed->max_ns, 20000u);
    EXPECT_EQ(timed->hist[2], 1u);
    EXPECT_EQ(timed->hist[4], 1u);
}

// A poll by a worker that does not read the domain (stopped, or not serving
// it) must not make it a reader the domain's deferred frees wait for.
TEST_F(DatapathTest, APollOutsideTheWorkersDomainsHoldsNoDeferredFreeBack) {
    struct Case {
        const char* name;
        uint16_t stray;    // polls the server domain without reading it
        uint16_t reader;   // the domain's remaining reader
        uint8_t stray_roles;  // 0: stopped
    };
    // In the first row worker 1 is stopped and worker 0 still reads the domain. In the second,
    // worker 0 comes back as a client only and worker 1 is the reader.
    const Case cases[] = {{"stopped worker", 1, 0, 0}, {"client-only worker", 0, 1, QK_SERVICE_CLIENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        ASSERT_EQ(QkWorkerExit(c.stray), 0);
        if (c.stray_roles != 0) {
            WorkerInitOptions wo{c.stray_roles};
            ASSERT_EQ(QkWorkerInit(c.stray, &wo), 0);
        }
        // The stray worker polls once and never again. Had this made it a reader, the free below
        // would wait for a second poll that does not come.
        PollServer(c.stray);
        // The callback captures nothing, so the flag has to be static, and it is reset by hand for
        // each row.
        static bool freed;
        freed = false;
        Locked([&] { ASSERT_EQ(rcu_postpone(ctx_, kServerDomain, [](void*) { freed = true; }, nullptr), 0); });
        // The remaining reader passes its quiescent point after the free was queued, which is all
        // that the free should need.
        PollServer(c.reader);
        Locked([&] { rcu_try_free(ctx_, kServerDomain, 0); });
        EXPECT_TRUE(freed);
        // Each row starts its own context, so this one is shut down here, before its memory is
        // freed. Setting block_ to null keeps TearDown from freeing it a second time.
        QkExit();
        free(block_);
        block_ = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Delivery and ReturnMem.

TEST_F(DatapathTest, AMessageGoesOutAndComesBackWithEveryCounter) {
    Start();
    int sent = 0;
    int token = 7;
    // Taken before anything is sent, to be compared once while three messages are held and again
    // when all are back.
    const uint32_t full = Pooled(kServerDomain);
    ASSERT_EQ(Request(3, &sent, 1, 0, &token), 0);
    // Keeps the messages out of the pool, so that delivery and return can be checked as two
    // separate steps.
    server_in_.give_back = false;
    EXPECT_EQ(PollServer(), 3);
    ASSERT_EQ(server_in_.calls.size(), 1u);
    const Delivery& dl = server_in_.calls[0];
    EXPECT_EQ(dl.conn, server_);
    EXPECT_EQ(dl.worker, 1);
    EXPECT_EQ(dl.prio, 0);
    EXPECT_EQ(dl.count, 3);
    ASSERT_EQ(server_in_.msgs.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const BufVectorT* out = requests_.at(i);
        EXPECT_EQ(server_in_.msgs[i].iov_num, 2);
        EXPECT_EQ(server_in_.msgs[i].meta, std::string(static_cast<char*>(out->iov[0].iov_base), kHdrLen));
        EXPECT_EQ(server_in_.msgs[i].data, std::string(static_cast<char*>(out->iov[1].iov_base), kDataLen));
    }
    qk_worker_t& rw = ctx_->workers[1];
    EXPECT_EQ(rw.stat_rx, 3u);
    EXPECT_EQ(rw.dstat[kServerDomain].received, 3u);
    EXPECT_EQ(EpCount(link_.server, kServerDomain, 1).received, 3u);
    EXPECT_EQ(Pooled(kServerDomain), full - 3);
    // The sender's completions on its next poll.
    EXPECT_TRUE(g_sent.empty());
    // Completions belong to the sender's own poll; the receiver's poll before it has not triggered
    // the send callback.
    PollClient();
    ASSERT_EQ(g_sent.size(), 3u);
    for (const SendDone& s : g_sent) {
        EXPECT_EQ(s.conn, client_);
        // One send context covers the whole batch and comes back once for each of its messages.
        EXPECT_EQ(s.send_ctx, &token);
        EXPECT_EQ(s.status, 0u);
    }
    qk_worker_t& sw = ctx_->workers[0];
    EXPECT_EQ(sw.stat_tx, 3u);
    EXPECT_EQ(sw.dstat[kClientDomain].stat_tx, 3u);
    EXPECT_EQ(sw.stat_tx_done, 3u);
    EXPECT_EQ(EpCount(link_.client, kClientDomain, 0).tx, 3u);
    EXPECT_EQ(EpCount(link_.client, kClientDomain, 0).tx_done, 3u);
    // Returns, on the receiving worker.
    for (Received& r : server_in_.msgs) {
        // A rebuilt vector is enough, because the work request is found from the address of the
        // first iovec and not from the BufVectorT that the callback was given.
        BufVectorT bv = r.bv();
        ReturnMem(&bv);
    }
    EXPECT_EQ(rw.stat_rx_done, 3u);
    EXPECT_EQ(rw.dstat[kServerDomain].returned, 3u);
    EXPECT_EQ(EpCount(link_.server, kServerDomain, 1).returned, 3u);
    EXPECT_EQ(qk_mem::Stats(1).returns, 3u);
    EXPECT_EQ(Pooled(kServerDomain), full);
}

// Zero means the hook has taken the message, as with the send hooks.
int TakeEveryReturn(void*, void*, void*, void*, void*) { return 0; }

TEST_F(DatapathTest, AReturnTakenByAHookNeverReachesTheKind) {
    Start();
    const qk_hook_t hook[] = {{TakeEveryReturn, QK_HOOK_TYPE_PRE_RETURN_MEM, 50}};
    Locked([&] { ASSERT_EQ(qk_hooks_register(hook, 1), 0); });
    int sent = 0;
    ASSERT_EQ(Request(2, &sent), 0);
    EXPECT_EQ(PollServer(), 2);
    // The worker's own stat_rx_done rises although a hook took the return, whereas the counters
    // per domain and per endpoint stay at 0, since they go with returns handed to the kind.
    EXPECT_EQ(ctx_->workers[1].stat_rx_done, 2u);
    EXPECT_EQ(qk_mem::Stats(1).returns, 0u);
    EXPECT_EQ(ctx_->workers[1].dstat[kServerDomain].returned, 0u);
    EXPECT_EQ(EpCount(link_.server, kServerDomain, 1).returned, 0u);
    Locked([&] { qk_hooks_deregister(hook, 1); });
}

TEST_F(DatapathTest, AReturnThatCannotBeTrustedChangesNothing) {
    Start();
    // A META_TX block, and memory not registered at all.
    void* tx_block = aligned_alloc(4096, 4096);
    ASSERT_GE(RegisterMem(tx_block, 4096, QK_MR_META_TX), 0);
    std::vector<char> loose(256);
    int sent = 0;
    ASSERT_EQ(Request(1, &sent), 0);
    server_in_.give_back = false;
    ASSERT_EQ(PollServer(), 1);
    Received& held = server_in_.msgs.at(0);
    // A real delivered message whose work request the rows below spoil and repair. It lies
    // rx_wr_off bytes after the start of the meta block.
    auto* wr = reinterpret_cast<qk_wr_t*>(static_cast<char*>(held.iov[0].iov_base) + ctx_->rx_wr_off);
    struct Case {
        const char* name;
        void* meta;
        std::function<void()> set, undo;
        std::string line;
    };
    // The first two rows fail on the region the address belongs to, before any work request can be
    // read from it. The other two use a proper receive block and fail on what its work request
    // says.
    const Case cases[] = {
        {"a META_TX region", tx_block, {}, {}, "The first iov of message is not META_RX.\n"},
        {"unregistered memory", loose.data(), {}, {}, "The first iov of message is not META_RX.\n"},
        {"a worker beyond the workers", held.iov[0].iov_base, [&] { wr->rx.worker_id = 9; },
         [&] { wr->rx.worker_id = 1; }, "Wrong worker id in rx WR, recv worker id is 9, worker_num is 2.\n"},
        {"no channel", held.iov[0].iov_base, [&] { wr->ch = nullptr; }, [&] { wr->ch = &link_.server_ch->ch; },
         "No channel in rx WR.\n"},
    };
    // Already one below the full pool, because the held message is out.
    const uint32_t pooled = Pooled(kServerDomain);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.set) c.set();
        LogCapture::Clear();
        iovec iov{c.meta, kHdrLen};
        BufVectorT bv{&iov, 1};
        ReturnMem(&bv);
        EXPECT_EQ(LogCapture::Count(c.line), 1) << LogCapture::All();
        // The braced list copies both workers, so this looks at a snapshot taken after the refused
        // return.
        for (const qk_worker_t& w : {ctx_->workers[0], ctx_->workers[1]}) {
            EXPECT_EQ(w.stat_rx_done, 0u);
            EXPECT_EQ(w.dstat[kServerDomain].returned, 0u);
        }
        EXPECT_EQ(qk_mem::Stats(1).returns, 0u);
        EXPECT_EQ(Pooled(kServerDomain), pooled);
        if (c.undo) c.undo();
    }
    // With the fields repaired, the same message goes back normally, which shows that the refused
    // attempts neither used it up nor damaged it.
    BufVectorT bv = held.bv();
    ReturnMem(&bv);
    EXPECT_EQ(Pooled(kServerDomain), pooled + 1);
    free(tx_block);
}

// A request straight from the pool, given back as if it had been delivered:
// nothing counted it as received.
void ReturnUncounted(qk_ctx_t* ctx, qk_channel_t* ch) {
    void* obj = nullptr;
    // Bypasses delivery, so the received counters stay at 0 while the request itself is a real
    // one.
    qk_ring_dequeue(ctx->wr_pools[kServerDomain]->ring, &obj);
    auto* wr = static_cast<qk_wr_t*>(obj);
    // The channel and the worker id are filled in so that ReturnMem's earlier checks pass and the
    // return gets as far as the comparison of the counters.
    wr->ch = ch;
    wr->rx.worker_id = 1;
    iovec iov{wr->rx.meta, kHdrLen};
    BufVectorT bv{&iov, 1};
    ReturnMem(&bv);
}

TEST_F(DatapathDeathTest, MoreReturnsThanReceivesEndTheProcess) {
    // In this style the child process runs the test binary afresh instead of going on from a fork
    // of a process that may have threads. Start stands inside the statement, so the context exists
    // in the child alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Start();
            ReturnUncounted(ctx_, &link_.server_ch->ch);
        },
        "worker 1 domain 1 returned 1 messages but received 0");
}

// A returned request may go to the next message at once, on another worker:
// the return must not read it after giving it back.
TEST_F(DatapathTest, AReturnRacingTheNextUseOfItsRequest) {
    Start();
    int sent = 0;
    ASSERT_EQ(Request(1, &sent), 0);
    server_in_.give_back = false;
    ASSERT_EQ(PollServer(), 1);
    // The pool empty, so that the next request goes out in the returned one.
    std::vector<void*> stash(Pooled(kServerDomain));
    // Takes everything out and shrinks the vector to the number really obtained, so that the same
    // amount can be put back at the end.
    stash.resize(qk_ring_dequeue_bulk(ctx_->wr_pools[kServerDomain]->ring, stash.data(),
                                      static_cast<uint32_t>(stash.size())));
    // Retries until a request is free, which happens only when the main thread gives back the held
    // one. It sends message 1, because message 0 was sent before and its completion has not been
    // polled.
    std::thread sender([&] {
        int n = 0;
        while (Request(1, &n, 1, 1) != 0) {
        }
    });
    BufVectorT bv = server_in_.msgs.at(0).bv();
    ReturnMem(&bv);
    sender.join();
    // Two received without a second poll: the count rises when a message takes its request, ahead
    // of delivery. One return against two receives keeps the counters in order.
    EXPECT_EQ(ctx_->workers[1].dstat[kServerDomain].received, 2u);
    EXPECT_EQ(ctx_->workers[1].dstat[kServerDomain].returned, 1u);
    // Refills the pool that was emptied for the race before the fixture is torn down.
    qk_ring_enqueue_bulk(ctx_->wr_pools[kServerDomain]->ring, stash.data(), static_cast<uint32_t>(stash.size()));
}

// ---------------------------------------------------------------------------
// Callbacks and GetConnInfo.

void RecvF(uint64_t, uint16_t, uint8_t, BufVectorT*, int, void*) {}
// These have empty bodies; the tests identify a registration by comparing the function's address.
void RecvG(uint64_t, uint16_t, uint8_t, BufVectorT*, int, void*) {}
void RecvH(uint64_t, uint16_t, uint8_t, BufVectorT*, int, void*) {}
void SendS(uint64_t, void*, uint32_t) {}
int StatusCb(void*, uint64_t, int) { return 0; }

TEST_F(DatapathTest, AWorkersOwnCallbackOutlivesAWholeConnectionOne) {
    Start(3);
    // Registered before the whole-connection callback, so the test shows that the later, wider
    // call skips a slot that was set for one worker.
    ASSERT_EQ(RegisterReceiveCallback(server_, 2, RecvG), 0);
    ASSERT_EQ(RegisterReceiveCallback(server_, QK_ALL_WORKERS, RecvF), 0);
    EXPECT_EQ(link_.server->rx_cb[0].cb, RecvF);
    EXPECT_EQ(link_.server->rx_cb[1].cb, RecvF);
    EXPECT_EQ(link_.server->rx_cb[2].cb, RecvG);
    // The same for the receive context, and delivery uses the pair.
    Inbox own;
    // A second call for the same worker does replace its callback; only the whole-connection form
    // leaves such a slot alone.
    ASSERT_EQ(RegisterReceiveCallback(server_, 2, OnRecv), 0);
    ASSERT_EQ(RegisterConnectionRxContext(server_, 2, &own), 0);
    ASSERT_EQ(RegisterConnectionRxContext(server_, QK_ALL_WORKERS, &server_in_), 0);
    EXPECT_EQ(link_.server->rx_cb[2].ctx, &own);
    EXPECT_EQ(link_.server->rx_cb[0].ctx, &server_in_);
    int sent = 0;
    // Sent to worker 2, whose callback and context are both its own, so the messages land in `own`
    // and the shared inbox stays empty.
    ASSERT_EQ(Request(2, &sent, 2), 0);
    EXPECT_EQ(PollServer(2), 2);
    EXPECT_EQ(own.msgs.size(), 2u);
    EXPECT_TRUE(server_in_.msgs.empty());
}

TEST_F(DatapathTest, DefaultsGoToNewEndpointsAndAWholeConnectionCallReplacesThem) {
    Start(2);
    ASSERT_EQ(RegisterSendCallback(0, SendS), 0);
    ASSERT_EQ(RegisterReceiveCallback(0, QK_ALL_WORKERS, RecvF), 0);
    ASSERT_EQ(RegisterReceiveCallback(0, 1, RecvG), 0);
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(RegisterConnectionRxContext(0, QK_ALL_WORKERS, &a), 0);
    ASSERT_EQ(RegisterConnectionRxContext(0, 1, &b), 0);
    EXPECT_EQ(ctx_->send_cb, SendS);
    EXPECT_EQ(ctx_->recv_cb, RecvF);
    EXPECT_EQ(ctx_->workers[1].recv_cb, RecvG);
    EXPECT_EQ(ctx_->rx_ctx, &a);
    EXPECT_EQ(ctx_->workers[1].rx_ctx, &b);
    // Allocated after the defaults were set, because they are copied at creation. Slot 1 takes
    // worker 1's own default over the context's, slot 0 the context's.
    qk_ep_t* ep = qk_ep_alloc(ctx_, true);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->send_cb, SendS);
    EXPECT_EQ(ep->rx_cb[0].cb, RecvF);
    EXPECT_EQ(ep->rx_cb[0].ctx, &a);
    EXPECT_EQ(ep->rx_cb[1].cb, RecvG);
    EXPECT_EQ(ep->rx_cb[1].ctx, &b);
    // The registration calls look endpoints up by handle, so this one, made without a connection,
    // has to be put in the array first.
    Locked([&] { ASSERT_GE(qk_ep_array_insert(ctx_->ep_array, ep->handle, ep), 0); });
    // Slots holding a default take the whole-connection value.
    ASSERT_EQ(RegisterReceiveCallback(ep->handle, QK_ALL_WORKERS, RecvH), 0);
    ASSERT_EQ(RegisterConnectionRxContext(ep->handle, QK_ALL_WORKERS, &c), 0);
    for (uint32_t w = 0; w < 2; ++w) {
        EXPECT_EQ(ep->rx_cb[w].cb, RecvH);
        EXPECT_EQ(ep->rx_cb[w].ctx, &c);
    }
    ASSERT_EQ(RegisterSendCallback(ep->handle, OnSent), 0);
    EXPECT_EQ(ep->send_cb, OnSent);
    EXPECT_EQ(ctx_->send_cb, SendS);
    ASSERT_EQ(RegisterConnStatusCallback(ep->handle, StatusCb, &a), 0);
    EXPECT_EQ(ep->status_cb, StatusCb);
    EXPECT_EQ(ep->status_cb_arg, &a);
    // Out of the array before it is freed, so that no lookup can find the handle of a freed
    // endpoint.
    Locked([&] { qk_ep_array_remove(ctx_->ep_array, ep->handle); });
    ep_totally_free(ep);
}

// Every registration and GetConnInfo refuse a handle that is not a live
// endpoint, and a worker id beyond the workers; without a context, all.
TEST_F(DatapathTest, RegistrationsRefuseWhatTheyCannotSet) {
    ConnInfo info{};
    using Call = std::function<int(uint64_t conn)>;
    struct Case {
        const char* name;
        Call call;
        const char* wrong_conn;  // the line for a handle that is not live
    };
    // The same table runs twice: first without a context, where handle 1 is never looked up, then
    // with one, where the handle itself is what gets refused.
    const Case calls[] = {
        {"status", [](uint64_t h) { return RegisterConnStatusCallback(h, StatusCb, nullptr); },
         "Wrong connection ID, conn 0x%lx.\n"},
        {"send", [](uint64_t h) { return RegisterSendCallback(h, SendS); },
         "Wrong connection ID,ep conn is 0x0 conn 0x%lx.\n"},
        {"receive", [](uint64_t h) { return RegisterReceiveCallback(h, QK_ALL_WORKERS, RecvF); },
         "Wrong connection ID,ep conn is 0x0 conn 0x%lx.\n"},
        {"receive context", [](uint64_t h) { return RegisterConnectionRxContext(h, 1, nullptr); },
         "Wrong connection ID,ep conn is 0x0 conn 0x%lx.\n"},
        {"conn info", [&](uint64_t h) { return GetConnInfo(h, &info); },
         "Wrong connection ID,ep conn is 0x0 conn 0x%lx.\n"},
    };
    for (const Case& c : calls) {
        SCOPED_TRACE(c.name);
        LogCapture::Clear();
        EXPECT_EQ(c.call(1), -1);
        EXPECT_EQ(LogCapture::Count("QK transport not initialized or already exit.\n"), 1);
    }
    Start();
    for (const Case& c : calls) {
        SCOPED_TRACE(c.name);
        // One handle close to a live one and one unrelated: a near miss must not be taken for the
        // endpoint next to it.
        for (uint64_t h : {server_ + 8, uint64_t{12345}}) {
            LogCapture::Clear();
            EXPECT_EQ(c.call(h), -1);
            EXPECT_EQ(LogCapture::Count(Fmt(c.wrong_conn, h)), 1) << LogCapture::All();
        }
    }
    // For the registrations 0 means the defaults, but there is no connection whose addresses could
    // be reported for it.
    EXPECT_EQ(GetConnInfo(0, &info), -1) << "no NULL handle";
    // The worker check applies to the defaults and to a live endpoint alike. With two workers, ids
    // 2 and 5 are both out of range.
    for (uint64_t h : {uint64_t{0}, server_}) {
        LogCapture::Clear();
        EXPECT_EQ(RegisterReceiveCallback(h, 2, RecvF), -1);
        EXPECT_EQ(RegisterConnectionRxContext(h, 5, nullptr), -1);
        EXPECT_EQ(LogCapture::Count("Wrong sub_queue, sub_queue 2, worker_num is 2.\n"), 1);
        EXPECT_EQ(LogCapture::Count("Wrong sub_queue, sub_queue 5, worker_num is 2.\n"), 1);
    }
    EXPECT_EQ(ctx_->recv_cb, OnRecv);
    EXPECT_EQ(link_.server->rx_cb[0].cb, OnRecv);
}

TEST_F(DatapathTest, ConnInfoIsTheControlConnectionsAddresses) {
    Start();
    // Gives the address in network byte order, the form ConnInfo uses; the ports are converted
    // with htons for the same reason.
    auto addr = [](const char* ip) {
        in_addr a{};
        inet_pton(AF_INET, ip, &a);
        return a.s_addr;
    };
    struct Case {
        uint64_t conn;
        const char *peer, *local;
        uint16_t peer_port, local_port;
    };
    // The two rows mirror each other: what is the peer for one end is the local side for the
    // other.
    const Case cases[] = {{client_, "10.0.0.2", "10.0.0.1", 42000, 41000},
                          {server_, "10.0.0.1", "10.0.0.2", 41000, 42000}};
    for (const Case& c : cases) {
        ConnInfo info;
        // Filled with a pattern first, so a field that GetConnInfo left unwritten would not match
        // by luck.
        memset(&info, 0xee, sizeof(info));
        ASSERT_EQ(GetConnInfo(c.conn, &info), 0);
        EXPECT_EQ(info.peer.ip, addr(c.peer));
        EXPECT_EQ(info.peer.port, htons(c.peer_port));
        EXPECT_EQ(info.local.ip, addr(c.local));
        EXPECT_EQ(info.local.port, htons(c.local_port));
    }
}

// ---------------------------------------------------------------------------
// Traffic.

// Requests from the client's worker 0 on one thread, answered one for one by
// the server's worker 1 on another; at most 64 outstanding.
std::atomic<int> g_client_done{0};
std::atomic<int> g_server_done{0};
void ClientSent(uint64_t, void*, uint32_t) { ++g_client_done; }
void ServerSent(uint64_t, void*, uint32_t) { ++g_server_done; }

TEST_F(DatapathTest, TwoWorkerThreadsExchangeRequestsAndReplies) {
    Start();
    constexpr int kRequests = 5000;
    g_client_done = 0;
    g_server_done = 0;
    ASSERT_EQ(RegisterSendCallback(client_, ClientSent), 0);
    ASSERT_EQ(RegisterSendCallback(server_, ServerSent), 0);
    // Lets either thread stop both loops. Without it, a failed send on one side would leave the
    // other waiting and the join would never return.
    std::atomic<bool> failed{false};
    std::thread server([&] {
        int replied = 0;
        while (replied < kRequests && !failed) {
            // The poll completes the replies sent before, so their meta
            // blocks can go again.
            const size_t before = server_in_.msgs.size();
            PollServer();
            // The inbox grows by what this poll delivered. One poll has a budget of 64, so the
            // reply batch stays within SendMessage's limit.
            const int due = static_cast<int>(server_in_.msgs.size() - before);
            // Keeps the inbox small. It comes after `due` is worked out, and `before` is read
            // again on the next pass, so clearing loses no count.
            if (server_in_.msgs.size() > 1024) server_in_.msgs.clear();
            if (due == 0) continue;
            int sent = 0;
            Mode m{0, 0, 0};
            if (SendMessage(server_, 1, replies_.at(0), due, &m, nullptr, &sent) != 0) failed = true;
            replied += sent;
        }
        while (g_server_done < kRequests && !failed) PollServer();
    });
    int requested = 0;
    // client_in_ is not cleared in this test, so its size is the number of replies so far. The
    // loop also waits for the send completions, which may come later than the last reply.
    while ((client_in_.msgs.size() < static_cast<size_t>(kRequests) || g_client_done < kRequests) && !failed) {
        const int outstanding = requested - static_cast<int>(client_in_.msgs.size());
        if (requested < kRequests && outstanding < 64) {
            int sent = 0;
            // Four at a time, or whatever is left, so the total never passes kRequests.
            if (Request(kRequests - requested < 4 ? kRequests - requested : 4, &sent) != 0) failed = true;
            requested += sent;
        }
        PollClient();
    }
    // The workers' counters are compared only after the server thread has ended and can no longer
    // change them.
    server.join();
    ASSERT_FALSE(failed);
    EXPECT_EQ(g_client_done, kRequests);
    EXPECT_EQ(g_server_done, kRequests);
    const qk_worker_t& cw = ctx_->workers[0];
    const qk_worker_t& sw = ctx_->workers[1];
    EXPECT_EQ(cw.stat_tx, static_cast<uint64_t>(kRequests));
    EXPECT_EQ(cw.stat_tx_done, static_cast<uint64_t>(kRequests));
    EXPECT_EQ(cw.stat_rx, static_cast<uint64_t>(kRequests));
    EXPECT_EQ(cw.stat_rx_done, static_cast<uint64_t>(kRequests));
    EXPECT_EQ(sw.stat_tx, static_cast<uint64_t>(kRequests));
    EXPECT_EQ(sw.stat_rx_done, static_cast<uint64_t>(kRequests));
    EXPECT_EQ(EpCount(link_.server, kServerDomain, 1).returned, static_cast<uint64_t>(kRequests));
    EXPECT_EQ(EpCount(link_.client, kClientDomain, 0).returned, static_cast<uint64_t>(kRequests));
    // Both pools full again means that no work request was lost or is still held in either
    // direction.
    EXPECT_EQ(Pooled(kServerDomain), qk_wr_total_num(ctx_, kServerDomain));
    EXPECT_EQ(Pooled(kClientDomain), qk_wr_total_num(ctx_, kClientDomain));
}

// Answers every request at once from inside the callback and gives it back.
void Echo(uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void*) {
    // Keeps nothing of the message, unlike OnRecv, whose vectors and strings would allocate. The
    // replies are sent by Rounds after the poll.
    for (int i = 0; i < count; ++i) ReturnMem(&msgs[i]);
}

class SteadyTrafficTest : public DatapathTest {
protected:
    // Rounds of 8 requests to the server's worker 1 and 8 replies back, each
    // side polled for its deliveries and completions; no callback keeps
    // anything. Whether every message went and came back.
    bool Rounds(int rounds) {
        for (int i = 0; i < rounds; ++i) {
            int sent = 0;
            Mode to_server{0, 0, 1};
            Mode to_client{0, 0, 0};
            if (SendMessage(client_, 0, requests_.at(0), 8, &to_server, nullptr, &sent) != 0 || sent != 8) return false;
            // Besides the 8 requests, this poll handles the completions of the server's earlier
            // sends; the 8 expected here are deliveries.
            if (PollServer() != 8) return false;
            if (SendMessage(server_, 1, replies_.at(0), 8, &to_client, nullptr, &sent) != 0 || sent != 8) return false;
            if (PollClient() != 8) return false;
            // Completes the replies, so that their meta blocks are free for the next round. Its
            // result does not matter, as no request is waiting.
            PollServer();
        }
        return true;
    }
    void SetUp() override {
        DatapathTest::SetUp();
        Start();
        ASSERT_EQ(RegisterReceiveCallback(client_, QK_ALL_WORKERS, Echo), 0);
        ASSERT_EQ(RegisterReceiveCallback(server_, QK_ALL_WORKERS, Echo), 0);
        // No send callback at all, because OnSent appends to a vector and would be counted as an
        // allocation of the data path.
        ASSERT_EQ(RegisterSendCallback(client_, nullptr), 0);
        ASSERT_EQ(RegisterSendCallback(server_, nullptr), 0);
        ASSERT_TRUE(Rounds(100));  // first-use work out of the way
    }
    // The counter sees what the thread allocates: the checks below cannot
    // pass by counting nothing.
    static void ExpectCounting() {
        // Starts a new count, so the tests call this after they have checked their own.
        AllocCount::Start();
        int* p = new int(1);
        void* m = malloc(16);
        // Seen escaping, so that neither pair is optimised away.
        asm volatile("" : : "g"(p), "g"(m) : "memory");
        delete p;
        free(m);
        AllocCount::Stop();
        EXPECT_EQ(AllocCount::News(), 1u);
        if (AllocCount::MallocCounted()) {
            // At least two: the explicit malloc and the one beneath operator new.
            EXPECT_GE(AllocCount::Mallocs(), 2u);
        }
    }
};

TEST_F(SteadyTrafficTest, CallsNoOperatorNew) {
    AllocCount::Start();
    const bool ok = Rounds(5000);
    AllocCount::Stop();
    // Checked after the count has stopped, so nothing the test framework does for an assertion is
    // included. If a round failed, a count of zero would prove nothing.
    ASSERT_TRUE(ok);
    EXPECT_EQ(AllocCount::News(), 0u);
    ExpectCounting();
}

TEST_F(SteadyTrafficTest, CallsNoMalloc) {
    // Where malloc is not counted, the zero below would hold trivially, so the test is skipped
    // instead of passing.
    if (!AllocCount::MallocCounted()) GTEST_SKIP() << "the sanitizers' allocators are not counted";
    AllocCount::Start();
    const bool ok = Rounds(5000);
    AllocCount::Stop();
    ASSERT_TRUE(ok);
    EXPECT_EQ(AllocCount::Mallocs(), 0u);
    ExpectCounting();
}

}  // namespace
}  // namespace qk_test
