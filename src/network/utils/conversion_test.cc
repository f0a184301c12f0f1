/*
 * Tests the conversions between slices and iovecs on top of a fake transport. The receive cases
 * pull messages through a Receiver, which wraps each one in a slice, and then watch how many
 * messages the transport has got back while the slice and its copies are released. The send cases
 * lay pieces over one buffer, set the transport's limits and compare the resulting iovecs with
 * expected offsets. Cases that depend on cached limits, log limiting or counters at zero run on a
 * new thread, since that state is per thread. Failing checks abort, so they run in a child
 * process.
 */
#include "network/utils/conversion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer/ioslice_test_util.h"
#include "common/log/log_limit.h"
#include "fixtures/fake_transport.h"
#include "fixtures/log_capture.h"

namespace moruk::tevo::network {
namespace {

using common::IOPiece;
using common::IOSlice;

// The transport's limits are read once per thread and kept, and the log rate
// limiter is per thread: cases that depend on either run on a thread of their own.
template <class F>
void OnFreshThread(F f) {
    // The join before returning lets f capture the caller's locals by reference. A fatal assertion
    // inside f leaves only f; the caller goes on after this call.
    std::thread t(f);
    t.join();
}

// Death tests match standard error; a failed check reports on standard output.
#define EXPECT_CHECK_FAILS_WITH(stmt, text) \
    EXPECT_EXIT(                            \
        {                                   \
            ::dup2(STDERR_FILENO, STDOUT_FILENO); \
            stmt;                           \
        },                                  \
        ::testing::KilledBySignal(SIGABRT), text)

// Delivers messages through the fake transport the way the layer receives
// them: the receive callback, on the polling thread, wraps each message with
// IoVecToIoSlice (data vectors after the header, the header as owner).
class Receiver {
public:
    // Messages are posted on one worker and delivered on the other; Receive polls both from the
    // calling thread, which thereby becomes the thread that must drop the last block.
    static constexpr uint16_t kRxWorker = 0;
    static constexpr uint16_t kTxWorker = 1;

    explicit Receiver(test::FakeTransport* t) : t_(t) {
        auto [client, server] = t_->Link();
        client_ = client;
        EXPECT_EQ(t_->RegisterReceiveCallback(server, kRxWorker, &Receiver::OnReceive), 0);
        // OnReceive gets this address back as ctx, so the Receiver must stay where it is while
        // messages can still arrive.
        EXPECT_EQ(t_->RegisterConnectionRxContext(server, kRxWorker, this), 0);
    }

    // Sends a message of a header of header_len bytes and the given data
    // vectors and polls it in on the calling thread.
    IOSlice Receive(const std::vector<std::string>& data, size_t header_len = 44) {
        std::string header(header_len, 'h');
        // A copy, because iovec needs non-const pointers and data is const. The vectors below
        // point into these strings, so neither the header nor this vector may change until the
        // message has been polled in.
        std::vector<std::string> bytes = data;
        std::vector<iovec> iov{{header.data(), header.size()}};
        for (auto& d : bytes) iov.push_back({d.data(), d.size()});
        BufVectorT msg{iov.data(), static_cast<int>(iov.size())};
        Mode mode{0, 0, kRxWorker};
        int posted = 0;
        EXPECT_EQ(t_->SendMessage(client_, kTxWorker, &msg, 1, &mode, nullptr, &posted), 0);
        EXPECT_EQ(posted, 1);
        // Cleared before polling, so that a message that fails to arrive shows up as a missing
        // value and not as the slice of an earlier call.
        got_.reset();
        t_->PollCompletion(kRxWorker, 0, 0, 0);
        t_->PollCompletion(kTxWorker, 0, 0, 0);
        EXPECT_TRUE(got_.has_value());
        // Moved out so that the Receiver holds no reference of its own, which would delay the
        // return of the message. If nothing arrived, the caller gets an empty slice and the
        // failure is already recorded.
        return got_ ? std::move(*got_) : IOSlice();
    }

    // The vectors of the last message delivered, header first.
    const std::vector<iovec>& delivered() const { return delivered_; }

private:
    static void OnReceive(uint64_t, uint16_t, uint8_t, BufVectorT* msgs, int count, void* ctx) {
        auto* self = static_cast<Receiver*>(ctx);
        for (int i = 0; i < count; ++i) {
            BufVectorT& m = msgs[i];
            // Copied, so that a test can compare buffer addresses after the callback has returned.
            self->delivered_.assign(m.iov, m.iov + m.iov_num);
            // The first vector is the header, hence the shift by one and the count less one. If
            // several messages come in one call, only the last is kept; assigning over the earlier
            // slice releases it.
            self->got_ = IoVecToIoSlice(m.iov + 1, m.iov_num - 1, m.iov);
        }
    }

    test::FakeTransport* t_;
    uint64_t client_ = 0;
    std::optional<IOSlice> got_;
    std::vector<iovec> delivered_;
};

// Each vector has its own letter and its own length, so a swapped or shortened vector changes the
// joined text. DataVectors(3) gives 100 times 'a', 101 times 'b' and 102 times 'c'.
std::vector<std::string> DataVectors(int n, size_t len = 100) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(std::string(len + i, static_cast<char>('a' + i)));
    return v;
}

std::string Concat(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& p : v) s += p;
    return s;
}

class MemRefTest : public common::testing::SliceTest {
protected:
    test::FakeTransport* transport() const { return net_->transport(); }

    // Declared before rx_, whose initializer uses it. Held by pointer so that a test can shut the
    // network down early; after that rx_ must not be used, since it keeps the plain transport
    // pointer.
    std::unique_ptr<test::FakeNetwork> net_ = std::make_unique<test::FakeNetwork>();
    Receiver rx_{net_->transport()};
};

TEST_F(MemRefTest, FifteenDataVectorsAreHeldTogetherAndReturnedWhole) {
    // The counters belong to the thread and carry on from test to test, so only differences are
    // compared.
    const TlsBufStat before = GetTlsBufStat();
    const auto data = DataVectors(memref::MemRef::kMaxDataVectors);
    {
        IOSlice s = rx_.Receive(data);
        // Zero copy: one piece per delivered data vector, pointing into it.
        ASSERT_EQ(s.backing_block_num(), data.size());
        for (size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(s.backing_block(i).data(), rx_.delivered()[i + 1].iov_base);
            EXPECT_EQ(s.backing_block(i).size(), data[i].size());
        }
        EXPECT_EQ(s.to_string(), Concat(data));
        EXPECT_EQ(transport()->outstanding(), 1);
        // Half of the 1605 data bytes is 802: the first seven blocks (721 bytes) go, along with 81
        // bytes of the eighth. The remaining blocks must still hold the whole message.
        s.pop_front(s.size() / 2);  // drops some of the blocks, not the message
        EXPECT_EQ(transport()->returned(), 0);
    }
    EXPECT_EQ(transport()->returned(), 1);
    EXPECT_EQ(transport()->outstanding(), 0);
    EXPECT_EQ(transport()->bad_returns(), 0);
    const TlsBufStat after = GetTlsBufStat();
    EXPECT_EQ(after.received_count - before.received_count, 1u);
    EXPECT_EQ(after.returned_count - before.returned_count, 1u);
    // Header bytes count too: 44 + 1605 = 1649.
    EXPECT_EQ(after.returned_bytes - before.returned_bytes, 44 + Concat(data).size());
}

TEST_F(MemRefTest, HeaderOnlyMessageIsStillReturned) {
    {
        // No data vectors follow the header, so the slice gets a single block of length 0 whose
        // only job is to carry the reference.
        IOSlice s = rx_.Receive({});
        EXPECT_EQ(s.size(), 0u);
        EXPECT_EQ(s.backing_block_num(), 1u);
        // The copy shares that empty block, so clearing the first slice must not give the message
        // back; the end of the scope does.
        IOSlice copy = s;
        s.clear();
        EXPECT_EQ(transport()->returned(), 0);
    }
    EXPECT_EQ(transport()->returned(), 1);
    EXPECT_EQ(transport()->bad_returns(), 0);
}

// A data vector of length 0 is a block like any other and does not end the
// message early.
TEST_F(MemRefTest, EmptyDataVectorKeepsItsReference) {
    {
        // Three blocks, three references. Popping "abc" releases at least the first, and the block
        // of "de" still keeps the message.
        IOSlice s = rx_.Receive({"abc", "", "de"});
        EXPECT_EQ(s.to_string(), "abcde");
        s.pop_front(3);
        EXPECT_EQ(transport()->returned(), 0);
    }
    EXPECT_EQ(transport()->returned(), 1);
}

// Holders of one received message: the first slice, a copy of it and a
// sub-slice that shares only some of its blocks.
enum Holder { kOriginal, kCopy, kSub };

class MemRefReleaseOrderTest : public MemRefTest,
                               public ::testing::WithParamInterface<std::vector<Holder>> {};

// The count of returned messages is tested before each release, so a message given back too early
// is reported with the step at which it happened.
TEST_P(MemRefReleaseOrderTest, MessageIsReturnedOnceWhenTheLastBlockGoes) {
    const auto data = DataVectors(3);
    std::optional<IOSlice> held[3];
    held[kOriginal] = rx_.Receive(data);
    held[kCopy] = *held[kOriginal];
    held[kSub].emplace();
    // Takes 102 bytes from offset 100, that is all 101 bytes of the second block and one byte of
    // the third. The sub-slice has no share in the first block.
    held[kOriginal]->append_to(&*held[kSub], data[1].size() + 1, data[0].size());  // blocks 1 and 2
    EXPECT_EQ(held[kSub]->to_string(), data[1] + data[2].substr(0, 1));

    const auto& order = GetParam();
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(transport()->returned(), 0) << "before release " << i;
        held[order[i]].reset();
    }
    EXPECT_EQ(transport()->returned(), 1);
    EXPECT_EQ(transport()->double_returns(), 0);
    EXPECT_EQ(transport()->bad_returns(), 0);
}

// All six orders of the three holders, so each of them is the last one in two of the runs.
INSTANTIATE_TEST_SUITE_P(AllOrders, MemRefReleaseOrderTest,
                         ::testing::Values(std::vector<Holder>{kOriginal, kCopy, kSub},
                                           std::vector<Holder>{kOriginal, kSub, kCopy},
                                           std::vector<Holder>{kCopy, kOriginal, kSub},
                                           std::vector<Holder>{kCopy, kSub, kOriginal},
                                           std::vector<Holder>{kSub, kOriginal, kCopy},
                                           std::vector<Holder>{kSub, kCopy, kOriginal}));

// Only the last release is bound to the receiving thread; copies may go anywhere.
TEST_F(MemRefTest, CopiesMayBeDroppedOnOtherThreads) {
    IOSlice s = rx_.Receive(DataVectors(4));
    std::vector<std::thread> threads;
    // Each thread owns its copy through the capture and clears it there. The original s stays
    // alive until all are joined, so none of these threads can make the last release, whatever the
    // timing.
    for (int i = 0; i < 4; ++i) threads.emplace_back([copy = s]() mutable { copy.clear(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(transport()->returned(), 0);
    s.clear();
    EXPECT_EQ(transport()->returned(), 1);
}

// The message is received inside the death statement, so both the receiving and the failing
// release happen in the child and the parent's transport and counters are not touched. The moved
// slice holds all the references, which makes the other thread's release the last one.
TEST_F(MemRefTest, LastReleaseOnAnotherThreadEndsTheProcess) {
    EXPECT_CHECK_FAILS_WITH(
        {
            IOSlice s = rx_.Receive(DataVectors(2));
            std::thread([moved = std::move(s)]() mutable { moved.clear(); }).join();
        },
        "tid == alloc_tid");
}

TEST_F(MemRefTest, ConstructorRefusesWhatDoesNotFit) {
    // Null addresses are enough here, because the constructor copies the vectors and adds up their
    // lengths without reading the memory.
    const iovec header{nullptr, 44};
    std::vector<iovec> data(16, iovec{nullptr, 1});
    // 16 is the first count that does not fit beside the header, and -1 below becomes a huge
    // number through the cast. The expected text is a regular expression, hence the escaped
    // parentheses.
    EXPECT_CHECK_FAILS_WITH(new memref::MemRef(data.data(), 16, &header),
                            "static_cast<uint32_t>\\(data_iov_num\\) < sizeof\\(bufs\\)");
    EXPECT_CHECK_FAILS_WITH(new memref::MemRef(data.data(), -1, &header),
                            "static_cast<uint32_t>\\(data_iov_num\\) < sizeof\\(bufs\\)");
    EXPECT_CHECK_FAILS_WITH(new memref::MemRef(data.data(), 1, nullptr), "header_iov != nullptr");
}

// Upsets the counters directly, messages first and bytes second, since each pair has a check of
// its own. One goes through GetTlsBufStat and the other through ResetTlsBufStat, so both are shown
// to check. The changes are made in the child and do not spoil later tests.
TEST_F(MemRefTest, ReturningMoreThanReceivedFailsTheCheck) {
    EXPECT_CHECK_FAILS_WITH(
        {
            memref::MemRef::tls_stat.returned_count = memref::MemRef::tls_stat.received_count + 1;
            GetTlsBufStat();
        },
        "tls_stat.received_count >= tls_stat.returned_count");
    EXPECT_CHECK_FAILS_WITH(
        {
            memref::MemRef::tls_stat.returned_bytes = memref::MemRef::tls_stat.received_bytes + 1;
            ResetTlsBufStat();
        },
        "tls_stat.received_bytes >= tls_stat.returned_bytes");
}

TEST_F(MemRefTest, CountersAndTheirReset) {
    OnFreshThread([&] {
        // Arguments in order: messages received, messages returned, bytes received, bytes
        // returned.
        auto expect = [](uint64_t rc, uint64_t tc, uint64_t rb, uint64_t tb) {
            const TlsBufStat s = GetTlsBufStat();
            EXPECT_EQ(s.received_count, rc);
            EXPECT_EQ(s.returned_count, tc);
            EXPECT_EQ(s.received_bytes, rb);
            EXPECT_EQ(s.returned_bytes, tb);
        };
        expect(0, 0, 0, 0);  // zero at thread start
        // The result is discarded, so the message is returned at the end of this statement: 44
        // header bytes + 10 data bytes = 54 both ways.
        rx_.Receive({"0123456789"});
        expect(1, 1, 54, 54);
        ResetTlsBufStat();
        expect(0, 0, 0, 0);

        // This message counts 44 + 5 = 49 bytes and stays out; the next one counts 44 + 1 = 45 and
        // comes back at once.
        IOSlice kept = rx_.Receive({"abc", "de"});
        rx_.Receive({"x"});
        expect(2, 1, 49 + 45, 45);
        ResetTlsBufStat();
        expect(1, 0, 49, 0);  // what is still outstanding
        // Received before the reset and returned after it. Had the reset put the received counters
        // to 0, this release would fail the check.
        kept.clear();
        expect(1, 1, 49, 49);
    });
}

// After the layer's shutdown the interface is gone; a slice released then
// must not call through it.
TEST_F(MemRefTest, ReleaseAfterShutdownReturnsNothing) {
    IOSlice s = rx_.Receive({"abc"});
    const TlsBufStat before = GetTlsBufStat();
    net_.reset();
    ASSERT_EQ(TransportInterface::Get(), nullptr);
    s.clear();
    // The release is still counted on this thread although no transport was there to take the
    // buffers.
    EXPECT_EQ(GetTlsBufStat().returned_count, before.returned_count + 1);
}

TEST_F(MemRefTest, NullHeaderOwnsNothing) {
    char a[3] = {'a', 'b', 'c'}, b[2] = {'d', 'e'};
    // The middle vector has length 0 and must still become a block, so three blocks are expected
    // from both overloads.
    iovec iov[] = {{a, 3}, {a + 3, 0}, {b, 2}};
    const TlsBufStat before = GetTlsBufStat();
    for (IOSlice s : {IoVecToIoSlice(iov, 3), IoVecToIoSlice(iov, 3, nullptr)}) {
        ASSERT_EQ(s.backing_block_num(), 3u);
        EXPECT_EQ(s.backing_block(0).data(), a);
        EXPECT_EQ(s.backing_block(2).data(), b);
        EXPECT_EQ(s.to_string(), "abcde");
    }
    // A null vector pointer gives an empty slice whatever the count says.
    EXPECT_TRUE(IoVecToIoSlice(nullptr, 3).empty());
    EXPECT_TRUE(IoVecToIoSlice(nullptr, 3, nullptr).empty());
    EXPECT_EQ(transport()->returned() + transport()->bad_returns(), 0);
    EXPECT_EQ(GetTlsBufStat().received_count, before.received_count);
}

// --- send side

// Builds a slice of foreign pieces over one buffer, at the given (offset,
// length) places: pieces that follow each other in the buffer are contiguous.
struct Layout {
    std::vector<std::pair<size_t, size_t>> pieces;
};

// The slice only points into buf, which therefore has to outlive it; the null callback means
// nothing is released.
IOSlice SliceOver(const std::string& buf, const Layout& l) {
    IOSlice s;
    for (auto [off, len] : l.pieces)
        s.append_user_data(const_cast<char*>(buf.data()) + off, len, nullptr, nullptr);
    return s;
}

// The gap of one byte keeps neighbours from merging: Scattered(3, 100) starts its pieces at 0, 101
// and 202.
Layout Scattered(int n, size_t len) {
    Layout l;
    for (int i = 0; i < n; ++i) l.pieces.push_back({i * (len + 1), len});
    return l;
}

// One row of the table: the transport's limits, the pieces going in, and what must come out. The
// rows that expect flattening leave vectors empty and name a log text; the others do the reverse.
struct ToIoVecCase {
    const char* name;
    TransInfo info;
    int info_code;  // GetTransInfo fails with it when not 0
    Layout layout;
    // (offset, length) of each expected vector in the buffer; empty when the
    // slice is expected to be flattened into one copy.
    std::vector<std::pair<size_t, size_t>> vectors;
    const char* log;  // the expected info line, or null
};

// Found by GoogleTest when it prints the parameter, so a failure shows the row's name.
void PrintTo(const ToIoVecCase& c, std::ostream* os) { *os << c.name; }

class IOSliceToIoVecTest : public common::testing::SliceTest,
                           public ::testing::WithParamInterface<ToIoVecCase> {
protected:
    test::FakeNetwork net_;
};

TEST_P(IOSliceToIoVecTest, AppendsTheDataVectors) {
    const ToIoVecCase& c = GetParam();
    // Set before the new thread starts, because the first conversion there reads the limits and
    // keeps them.
    net_.transport()->SetTransInfo(c.info);
    if (c.info_code != 0) net_.transport()->FailTransInfo(c.info_code);
    // Large enough for the widest layout, Scattered(5, 4000), which ends at 4 * 4001 + 4000 =
    // 20004.
    const std::string buf = Bytes(40000);
    OnFreshThread([&] {
        test::LogCapture logs;
        IOSlice s = SliceOver(buf, c.layout);
        // Taken before the call, which may replace the slice; both the slice and the sent vectors
        // must still give these bytes.
        const std::string bytes = s.to_string();
        char header[44];
        std::vector<iovec> out{{header, sizeof(header)}};

        IOSliceToIoVec(&s, &out);

        ASSERT_GE(out.size(), 1u);
        EXPECT_EQ(out[0].iov_base, header);  // the header stays first
        EXPECT_EQ(s.to_string(), bytes);
        std::string sent;
        for (size_t i = 1; i < out.size(); ++i)
            sent.append(static_cast<const char*>(out[i].iov_base), out[i].iov_len);
        EXPECT_EQ(sent, bytes);
        if (c.vectors.empty()) {
            // Flattened: one vector over the slice's one new block.
            ASSERT_EQ(out.size(), 2u);
            ASSERT_EQ(s.backing_block_num(), 1u);
            EXPECT_EQ(out[1].iov_base, s.backing_block(0).data());
            // An address outside buf shows that the bytes were really copied.
            EXPECT_FALSE(out[1].iov_base >= buf.data() && out[1].iov_base < buf.data() + buf.size());
        } else {
            ASSERT_EQ(out.size(), c.vectors.size() + 1);
            for (size_t i = 0; i < c.vectors.size(); ++i) {
                EXPECT_EQ(out[i + 1].iov_base, buf.data() + c.vectors[i].first) << i;
                EXPECT_EQ(out[i + 1].iov_len, c.vectors[i].second) << i;
            }
        }
        // Only lines of the network channel count, so that other logging cannot disturb the
        // comparison.
        std::vector<test::LogCapture::Line> lines;
        for (const auto& l : logs.Lines())
            if (l.channel == "network") lines.push_back(l);
        if (c.log) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].severity, 2);  // info
            EXPECT_NE(lines[0].message.find(c.log), std::string::npos) << lines[0].message;
        } else {
            EXPECT_TRUE(lines.empty());
        }
    });
}

// The first number is one more than the data vectors allowed (6 gives 5, and 2 gives 1 in the last
// row). The second is used as it stands, as the row with 3 and its text "(5 > 3)" shows.
const TransInfo kDefaultInfo{6, 105, 16896};  // 5 data vectors up to 16896 bytes

// The size picks the limit and the merged count is held against it. Seven pieces of 100 bytes make
// 700, within 16896, so 7 > 5 flattens; seven of 2500 make 17500, above 16896, so the limit is 105
// and they pass. In the first row the pieces at 0, 10 and 30 join into 35 bytes and those at 100
// and 107 into 8, so five pieces need two vectors.
INSTANTIATE_TEST_SUITE_P(
    Cases, IOSliceToIoVecTest,
    ::testing::Values(
        ToIoVecCase{"ContiguousPiecesMerge", kDefaultInfo, 0,
                    Layout{{{0, 10}, {10, 20}, {30, 5}, {100, 7}, {107, 1}}},
                    {{0, 35}, {100, 8}}, nullptr},
        ToIoVecCase{"EmptyPiecesDropped", kDefaultInfo, 0,
                    Layout{{{0, 0}, {0, 10}, {50, 0}, {10, 4}, {200, 0}, {300, 3}, {303, 0}}},
                    {{0, 14}, {300, 3}}, nullptr},
        ToIoVecCase{"AtTheLimit", kDefaultInfo, 0, Scattered(5, 100),
                    {{0, 100}, {101, 100}, {202, 100}, {303, 100}, {404, 100}}, nullptr},
        ToIoVecCase{"AboveTheLimitFlattens", kDefaultInfo, 0, Scattered(7, 100), {},
                    "io_size: 700, sge_num > io_max_sge (7 > 5)"},
        // A slice longer than 16896 bytes goes by rendezvous: 105 data vectors.
        ToIoVecCase{"RendezvousLimitBySize", kDefaultInfo, 0, Scattered(7, 2500),
                    {{0, 2500}, {2501, 2500}, {5002, 2500}, {7503, 2500}, {10004, 2500},
                     {12505, 2500}, {15006, 2500}},
                    nullptr},
        ToIoVecCase{"RendezvousAboveLimitFlattens", TransInfo{6, 3, 16896}, 0, Scattered(5, 4000),
                    {}, "io_size: 20000, sge_num > io_max_sge (5 > 3)"},
        // Limits unknown: every non-empty slice goes as one flat copy.
        ToIoVecCase{"LimitZeroFlattensOnePiece", kDefaultInfo, -1700, Layout{{{0, 64}}}, {},
                    "io_size: 64, sge_num > io_max_sge (1 > 0)"},
        ToIoVecCase{"LimitZeroFlattensMany", kDefaultInfo, -1700, Scattered(9, 10), {},
                    "io_size: 90, sge_num > io_max_sge (9 > 0)"},
        // One data vector allowed: contiguous pieces still fit without a copy.
        ToIoVecCase{"MergedFitUnderLimitOne", TransInfo{2, 105, 16896}, 0,
                    Layout{{{0, 10}, {10, 10}, {20, 10}}}, {{0, 30}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A clock moved by hand lets the test step into the next second without waiting.
std::atomic<long> g_limit_seconds{1000};
long LimitClock() { return g_limit_seconds.load(); }

class IOSliceToIoVecLogTest : public common::testing::SliceTest {};

TEST_F(IOSliceToIoVecLogTest, FlatteningLogsAtMostTenLinesASecond) {
    test::FakeNetwork net;
    common::SetLogLimitClock(&LimitClock);
    OnFreshThread([&] {
        test::LogCapture logs;
        const std::string buf = Bytes(1000);
        auto flatten = [&](int times) {
            for (int i = 0; i < times; ++i) {
                // A new slice for each pass, since the call replaces it by a flat copy that no
                // longer has seven scattered pieces.
                IOSlice s = SliceOver(buf, Scattered(7, 10));
                std::vector<iovec> out;
                IOSliceToIoVec(&s, &out);
                ASSERT_EQ(out.size(), 1u);  // flattened every time, logged or not
            }
        };
        auto lines = [&] {
            size_t n = 0;
            for (const auto& l : logs.Lines()) n += l.channel == "network";
            return n;
        };
        // Twelve conversions within one second log ten lines and drop two. After the clock moves
        // on by one second, the next conversion logs again, which makes eleven.
        flatten(12);
        EXPECT_EQ(lines(), 10u);
        g_limit_seconds += 1;
        flatten(1);
        EXPECT_EQ(lines(), 11u);
    });
    // Takes the hand-moved clock out again, so that later tests do not limit their logging by a
    // clock that stands still.
    common::SetLogLimitClock(nullptr);
}

TEST(IOSliceToIoVecEmptyTest, EmptySliceLeavesTheVectorAlone) {
    test::FakeNetwork net;
    // On a thread that had already cached its limits, the count of zero limit queries below would
    // prove nothing.
    OnFreshThread([&] {
        char header[44];
        char none[1];
        IOSlice empty;
        // Has two blocks but a size of 0, so it must take the same early return as a slice without
        // blocks.
        IOSlice only_empty_pieces;
        only_empty_pieces.append_user_data(none, 0, nullptr, nullptr);
        only_empty_pieces.append_user_data(none, 0, nullptr, nullptr);
        for (IOSlice* s : {&empty, &only_empty_pieces}) {
            std::vector<iovec> out{{header, sizeof(header)}};
            IOSliceToIoVec(s, &out);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].iov_base, header);
        }
        EXPECT_EQ(only_empty_pieces.backing_block_num(), 2u);  // not replaced
        EXPECT_EQ(net.transport()->trans_info_calls(), 0);      // returned at once
    });
}

TEST(IOSliceToIoVecEmptyTest, WithoutTransportEverySliceIsFlattened) {
    // No interface installed: limits unknown, so the slice goes as one copy.
    ASSERT_EQ(TransportInterface::Get(), nullptr);
    // A new thread again, because this one may hold limits cached from a transport of an earlier
    // test. The two strings become one vector of 7 bytes.
    OnFreshThread([] {
        std::string a = "abc", b = "defg";
        IOSlice s;
        s.append_user_data(a.data(), a.size(), nullptr, nullptr);
        s.append_user_data(b.data(), b.size(), nullptr, nullptr);
        std::vector<iovec> out;
        IOSliceToIoVec(&s, &out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(std::string(static_cast<char*>(out[0].iov_base), out[0].iov_len), "abcdefg");
    });
}

class SliceHelpersTest : public common::testing::SliceTest {};

TEST_F(SliceHelpersTest, MergeContiguousPiecesReplacesTheOutput) {
    std::string buf = Bytes(100);
    // The first two pieces join into 10 bytes and the empty one is dropped. The last starts at 11,
    // one byte past the end of that run, so it stays separate.
    IOSlice s = SliceOver(buf, Layout{{{0, 5}, {5, 5}, {20, 0}, {11, 3}}});
    // Stale entries put there on purpose: they must be gone after the call, and an empty slice
    // must clear the output as well.
    std::vector<IOPiece> out{IOPiece(buf.data(), 1), IOPiece(buf.data(), 2)};
    MergeContiguousPieces(s, &out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data(), buf.data());
    EXPECT_EQ(out[0].size(), 10u);
    EXPECT_EQ(out[1].data(), buf.data() + 11);
    EXPECT_EQ(out[1].size(), 3u);
    MergeContiguousPieces(IOSlice(), &out);
    EXPECT_TRUE(out.empty());
}

TEST_F(SliceHelpersTest, CopySliceIsOneFlatPrivateCopy) {
    std::string buf = Bytes(9000);
    IOSlice s = SliceOver(buf, Scattered(8, 1000));
    // Adds 5000 bytes of the slice's own to the 8000 foreign ones, so the copy has to gather both
    // kinds into one block.
    s.append(std::string(5000, 'z'));
    IOSlice copy = CopySlice(s);
    EXPECT_EQ(copy.backing_block_num(), 1u);
    EXPECT_TRUE(copy.equals(s));
    const char* first = copy.backing_block(0).data();
    EXPECT_FALSE(first >= buf.data() && first < buf.data() + buf.size());
    // The empty piece without memory of a message without data copies as nothing.
    IOSlice with_empty;
    with_empty.append_user_data(buf.data(), 1, nullptr, nullptr);
    // The same shape a message without data has: length 0 and a null address, here between pieces
    // that do hold bytes.
    with_empty.append_user_data(nullptr, 0, nullptr, nullptr);
    with_empty.append(s);
    EXPECT_EQ(CopySlice(with_empty).to_string(), buf.substr(0, 1) + s.to_string());
    EXPECT_TRUE(CopySlice(IOSlice()).empty());
    EXPECT_EQ(CopySlice(IOSlice()).backing_block_num(), 0u);
}

TEST(BufVectorTest, LengthAndText) {
    char h[44], a[100], b[28];
    iovec iov[] = {{h, 44}, {a, 100}, {b, 28}};
    // 44 + 100 + 28 = 172. With a count of 0 or -1 the loop does not run and the sum stays 0.
    EXPECT_EQ(GetLength(BufVectorT{iov, 3}), 172u);
    EXPECT_EQ(GetLength(BufVectorT{iov, 0}), 0u);
    EXPECT_EQ(GetLength(BufVectorT{iov, -1}), 0u);

    std::ostringstream expected;
    // The expected text is built with the same stream operations, since addresses differ from run
    // to run. The address after "addr:" is that of the iovec entry itself, and the buffer's
    // address stands in the brackets.
    for (int i = 0; i < 2; ++i)
        expected << "element: " << i << ", addr: " << static_cast<const void*>(&iov[i]) << ", ["
                 << iov[i].iov_base << ", " << iov[i].iov_len << "] ";
    std::ostringstream text;
    text << BufVectorT{iov, 2};
    EXPECT_EQ(text.str(), expected.str());
}

}  // namespace
}  // namespace moruk::tevo::network
