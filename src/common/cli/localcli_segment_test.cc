// Cutting messages into segments and joining them again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cli/localcli_common.h"

namespace moruk::tevo::common::cli {
namespace {

// Runs SegmentSend and returns the parsed segments in sending order. With use_override the data
// pointer is replaced while the size still comes from `message`, which allows null data with a
// size above 0.
std::vector<::cli::Segment> Cut(int64_t sn, const std::string& message, int32_t segment_size,
                                const char* data_override = nullptr, bool use_override = false,
                                uint64_t sender = 0) {
    std::vector<::cli::Segment> out;
    const char* data = use_override ? data_override : message.data();
    SegmentSend(
        sn, data, static_cast<int32_t>(message.size()), segment_size,
        [&](const char* bytes, int32_t size) {
            // A segment larger than this would not fit into the receive buffers of sender and
            // receiver.
            EXPECT_LE(size, static_cast<int32_t>(kQueueMessageBytes));
            out.emplace_back().ParseFromArray(bytes, size);
        },
        sender);
    return out;
}

TEST(LocalCliName, PrefixesTheName) {
    EXPECT_EQ(LocalCliName("indexserver"), "tevolocalcli-indexserver");
    // An empty name is not refused here; the bare prefix comes back.
    EXPECT_EQ(LocalCliName(""), "tevolocalcli-");
}

TEST(SegmentSend, CutsBySizeAndJoinsBack) {
    // The payload sizes show the rounding: 400 bytes fill two segments of 200 exactly, and 401
    // need a third for one byte. An empty message still makes one segment, so the other side
    // learns of it.
    struct Case {
        std::size_t size;
        int32_t segment_size;
        std::vector<std::size_t> payloads;
    } cases[] = {
        {0, 200, {0}},
        {200, 200, {200}},
        {201, 200, {200, 1}},
        {400, 200, {200, 200}},
        {401, 200, {200, 200, 1}},
        // A segment size below 1 sends the whole message at once.
        {230, 0, {230}},
        {230, -5, {230}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.segment_size));
        std::string message(c.size, '\0');
        // The pattern makes misplaced pieces visible: the first starts with byte 0, the second, at
        // offset 200, with 1400 mod 256 = 120. It also contains zero bytes, which must not end a
        // payload.
        for (std::size_t i = 0; i < c.size; ++i) message[i] = static_cast<char>(i * 7);
        auto segments = Cut(42, message, c.segment_size);
        ASSERT_EQ(segments.size(), c.payloads.size());
        std::string joined;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].sn(), 42);
            // Each segment carries the full count, so the total has to be known before the first
            // one is sent.
            EXPECT_EQ(segments[i].total(), static_cast<int32_t>(c.payloads.size()));
            EXPECT_EQ(segments[i].index(), static_cast<int32_t>(i));
            EXPECT_EQ(segments[i].payload().size(), c.payloads[i]);
            joined += segments[i].payload();
        }
        EXPECT_EQ(joined, message);
    }
}

TEST(SegmentSend, EverySegmentNamesItsSenderAndStillFitsAQueueMessage) {
    const uint64_t sender = ~uint64_t{0};  // the longest encoding
    // The largest number and the largest sender id together give the segment header close to its
    // greatest size, while 401 bytes still split into full payloads.
    const auto segments = Cut(INT64_MAX, std::string(401, 'x'), kSegmentBytes, nullptr, false, sender);
    ASSERT_EQ(segments.size(), 3u);
    for (const auto& s : segments) {
        EXPECT_EQ(s.sender(), sender);
        EXPECT_LE(s.ByteSizeLong(), kQueueMessageBytes);
    }
    // Without a sender argument the field stays 0.
    EXPECT_EQ(Cut(1, "abc", kSegmentBytes)[0].sender(), 0u);
}

TEST(SegmentSend, SendsNothingWithoutANumberOrFunction) {
    // Numbers below 1 are not sent at all, which is why senders count from 1.
    EXPECT_TRUE(Cut(0, "abc", 200).empty());
    EXPECT_TRUE(Cut(-3, "abc", 200).empty());
    SegmentSend(1, "abc", 3, 200, SendFunction{});  // an empty function is not called

    // The size passed is 3, but with null data nothing may be read: one segment with an empty
    // payload goes out.
    auto null_data = Cut(5, "abc", 200, nullptr, true);
    ASSERT_EQ(null_data.size(), 1u);
    EXPECT_EQ(null_data[0].total(), 1);
    EXPECT_EQ(null_data[0].payload(), "");
}

// 500 bytes make three segments of 200, 200 and 100. The second send throws, the exception reaches
// the caller, and the third segment is never tried.
TEST(SegmentSend, ASendErrorStopsTheRest) {
    int calls = 0;
    std::string message(500, 'x');
    EXPECT_THROW(SegmentSend(1, message.data(), 500, 200,
                             [&](const char*, int32_t) {
                                 if (++calls == 2) throw std::runtime_error("full");
                             }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
}

// A clock the test moves by hand.
struct FakeClock {
    // Static, because the cache takes the clock as a pointer to a function without an object.
    static inline std::chrono::steady_clock::time_point now{};
    static std::chrono::steady_clock::time_point Now() { return now; }
};

// Collects what the cache delivers as pairs of number and text, so tests can compare both order
// and content.
class ReceiveCache : public ::testing::Test {
protected:
    explicit ReceiveCache(std::size_t max_joined = kMaxJoinedBytes)
        : cache_([this](int64_t sn, ::cli::Result&& r) { got_.emplace_back(sn, r.msg()); },
                 max_joined, &FakeClock::Now) {
        // The clock is shared by all tests in the process, so each test starts by setting it back
        // to the same moment.
        FakeClock::now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    }

    // The cache parses the joined bytes as a Result, so test texts have to be encoded as one. The
    // field adds a few bytes: 480 characters become 483.
    static std::string Encoded(const std::string& msg) {
        ::cli::Result result;
        result.set_msg(msg);
        return result.SerializeAsString();
    }
    // Builds a segment by hand, for totals and payloads that SegmentSend would not produce. The
    // sender stays 0, as in Cut's default, so such a piece meets the cut ones of the same number.
    static ::cli::Segment Piece(int64_t sn, int32_t total, int32_t index, std::string payload) {
        ::cli::Segment s;
        s.set_sn(sn);
        s.set_total(total);
        s.set_index(index);
        s.set_payload(std::move(payload));
        return s;
    }
    // Encodes, cuts and adds a whole message in order, so delivery, if it happens, is done on
    // return.
    void Feed(int64_t sn, const std::string& msg) {
        for (const auto& s : Cut(sn, Encoded(msg), kSegmentBytes)) cache_.AddSegment(s);
    }

    SegmentReceiveCache<::cli::Result> cache_;
    std::vector<std::pair<int64_t, std::string>> got_;
};

TEST_F(ReceiveCache, JoinsWholeAndCutMessages) {
    Feed(1, "");
    Feed(2, std::string(450, 'a'));
    using Got = std::vector<std::pair<int64_t, std::string>>;
    EXPECT_EQ(got_, (Got{{1, ""}, {2, std::string(450, 'a')}}));
    // A delivered message leaves no entry behind.
    EXPECT_EQ(cache_.Pending(), 0u);
}

TEST_F(ReceiveCache, LostDuplicateAndStraySegments) {
    const std::string whole = Encoded(std::string(450, 'b'));
    // 453 encoded bytes give a first, a middle and a last segment, the least needed to lose one in
    // the middle.
    auto pieces = Cut(7, whole, kSegmentBytes);
    ASSERT_EQ(pieces.size(), 3u);

    // A payload that is not a message, as one whole segment: dropped, no entry left.
    cache_.AddSegment(Piece(3, 1, 0, "\xff"));
    // A continuation without its first segment is ignored.
    cache_.AddSegment(pieces[1]);
    EXPECT_EQ(cache_.Pending(), 0u);

    // Of two first segments the earlier one stays.
    cache_.AddSegment(pieces[0]);
    // Had this piece replaced the first one, the join would start with "other" and not give the
    // expected text.
    cache_.AddSegment(Piece(7, 3, 0, "other"));
    cache_.AddSegment(pieces[1]);
    cache_.AddSegment(pieces[2]);
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(got_[0].second, std::string(450, 'b'));

    // A lost middle segment: the last still completes, and the short join does not parse.
    cache_.AddSegment(pieces[0]);
    // The last index ends the message even with a gap before it, and the entry goes away although
    // nothing is delivered.
    cache_.AddSegment(pieces[2]);
    EXPECT_EQ(got_.size(), 1u);
    EXPECT_EQ(cache_.Pending(), 0u);
}

TEST_F(ReceiveCache, InterleavedMessagesOfTwoSendersWithOneNumberStayApart) {
    // Both senders number their first command 1; their segments meet in one queue.
    const std::string from_a(450, 'a'), from_b(450, 'b');
    // The ids have the layout LocalCliSender uses: process id in the upper 32 bits, the sender's
    // count in the lower.
    auto a = Cut(1, Encoded(from_a), kSegmentBytes, nullptr, false, uint64_t{101} << 32 | 1);
    auto b = Cut(1, Encoded(from_b), kSegmentBytes, nullptr, false, uint64_t{202} << 32 | 1);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    // The segments arrive as a0, b0, a1, b1, a2, b2. Keyed by number alone, b0 would be a second
    // first segment and be ignored, and b1 would land in a's text.
    for (std::size_t i = 0; i < a.size(); ++i) {
        cache_.AddSegment(a[i]);
        cache_.AddSegment(b[i]);
    }
    using Got = std::vector<std::pair<int64_t, std::string>>;
    EXPECT_EQ(got_, (Got{{1, from_a}, {1, from_b}}));
    EXPECT_EQ(cache_.Pending(), 0u);
}

TEST_F(ReceiveCache, EntriesExpireAfterTenSilentSeconds) {
    // 303 encoded bytes make two segments, so one piece of each message can be held back until
    // after the sweep.
    auto older = Cut(1, Encoded(std::string(300, 'c')), kSegmentBytes);
    auto newer = Cut(2, Encoded(std::string(300, 'd')), kSegmentBytes);
    cache_.AddSegment(older[0]);
    FakeClock::now += std::chrono::nanoseconds(1);
    cache_.AddSegment(newer[0]);
    // An entry has to be older than the limit to go; one exactly at the limit stays.
    FakeClock::now += kEntryExpiry;

    cache_.EraseExpired(FakeClock::now);  // older: 10 s and 1 ns, newer: exactly 10 s
    EXPECT_EQ(cache_.Pending(), 1u);
    // The entry is gone, so this counts as a continuation without a first segment and is ignored,
    // while the newer message completes.
    cache_.AddSegment(older[1]);
    cache_.AddSegment(newer[1]);
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(got_[0].first, 2);
}

// Lowers the cap to 500 bytes, so that a few segments are enough to cross it.
class SmallCache : public ReceiveCache {
protected:
    SmallCache() : ReceiveCache(500) {}
};

TEST_F(SmallCache, MessagesBeyondTheCapAreDropped) {
    Feed(1, std::string(480, 'e'));  // 483 bytes joined: kept
    // A peer's total may promise any number of segments; the join stops at the cap.
    Feed(2, std::string(520, 'f'));
    // The second message has 523 encoded bytes and is dropped whole, not delivered cut short.
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(got_[0].first, 1);
    EXPECT_EQ(cache_.Pending(), 0u);

    cache_.AddSegment(Piece(3, 1000000, 0, std::string(200, 'g')));
    // The join would grow from 200 to 400 to 600 bytes, so the piece with index 2 crosses the cap
    // and the entry is dropped. Indexes 3 and 4 then find no first segment and must not open a new
    // entry.
    for (int i = 1; i < 5; ++i) cache_.AddSegment(Piece(3, 1000000, i, std::string(200, 'g')));
    EXPECT_EQ(cache_.Pending(), 0u);
}

}  // namespace
}  // namespace moruk::tevo::common::cli
