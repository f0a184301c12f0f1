// Shard maps over butil::IOBuf: cutting, padding, sharing and rebuilding.
#include <gtest/gtest.h>
#include <malloc.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/buffer/aligned.h"
#include "common/erasure_code/erasure_code.h"
#include "common/erasure_code/erasure_code_test_util.h"
#include "fixtures/log_capture.h"

namespace moruk::tevo::common {
namespace {

using ectest::MakeCode;
using ectest::RandomBytes;
using ShardMap = std::map<int, butil::IOBuf>;

// Every index of the 4+2 code these tests use, so encode drops nothing from its output map.
const std::set<int> kAll6 = {0, 1, 2, 3, 4, 5};

// An input in one block of our own at a 32-byte boundary plus offset.
class AlignedInput {
public:
    // The block starts at a 64-byte boundary, so offset alone decides the alignment of the first
    // byte: offset 1 gives an address that is 1 modulo 32. The extra byte keeps the allocation
    // non-empty even for empty input.
    AlignedInput(const std::string& bytes, size_t offset)
        : mem_(static_cast<char*>(AlignedAlloc(64, bytes.size() + offset + 1)), &AlignedFree) {
        std::memcpy(mem_.get() + offset, bytes.data(), bytes.size());
        // The buffer refers to the bytes in mem_ instead of copying them, which lets a test
        // compare addresses to tell sharing from copying. Shards cut from it point there too, so
        // this object must live as long as they are read.
        buf_.append_user_data(mem_.get() + offset, bytes.size(), nullptr);
    }
    const butil::IOBuf& buf() const { return buf_; }
    const char* data() const { return static_cast<const char*>(buf_.fetch1()); }

private:
    // Declared before buf_, so the memory exists first and is released only after the buffer that
    // refers to it.
    std::unique_ptr<char, decltype(&AlignedFree)> mem_;
    butil::IOBuf buf_;
};

// Two buffers with the same first address share memory; equal contents alone would not tell a
// share from a copy.
const char* First(const butil::IOBuf& b) { return static_cast<const char*>(b.fetch1()); }

class MapCodingTest : public ::testing::Test {
protected:
    // Fresh heap blocks come filled with a pattern (glibc's perturbation;
    // the address sanitizer fills them on its own), so a shard's padding is
    // zero only where the coder wrote it, whatever the heap held before.
    void SetUp() override {
        // With this value glibc fills allocated bytes with its complement, 0x5A, and freed bytes
        // with 0xA5, so neither can pass for zero padding. It has to be set before the shards are
        // allocated.
        mallopt(M_PERTURB, 0xA5);
        code_ = MakeCode(plugin_, "cauchy", 4, 2);
    }
    // The setting holds for the whole process, so it is switched off before other tests run.
    void TearDown() override { mallopt(M_PERTURB, 0); }

    // The parity of the vector form over the same data shards.
    std::vector<std::string> VectorParity(const ShardMap& m) {
        const size_t bs = m.at(0).size();
        std::vector<std::string> shards;
        // Shards 0 to 3 are copied from the map and 4 and 5 start as zeros, so the map's own
        // parity never enters the result and can be compared with it.
        for (int i = 0; i < 6; ++i) shards.push_back(i < 4 ? m.at(i).to_string() : std::string(bs, 0));
        std::vector<void*> p;
        // Pointers are taken once all six strings are in place, because a growing vector moves its
        // strings and a short string's bytes move with it.
        for (auto& s : shards) p.push_back(s.data());
        EXPECT_EQ(code_->encode(&p, static_cast<unsigned>(bs)), 0);
        return {shards[4], shards[5]};
    }

    // All six shards of 1,000 random bytes.
    ShardMap Encoded(uint32_t seed, std::string* input = nullptr) {
        // 1,000 bytes over 4 data shards are 250 each, brought up to 256, a multiple of 32. The
        // four data shards thus hold 1,024 bytes, the last 24 of them padding.
        const std::string in = RandomBytes(1000, seed);
        if (input) *input = in;
        butil::IOBuf raw;
        raw.append(in);
        ShardMap enc;
        EXPECT_EQ(code_->encode(kAll6, raw, &enc), 0);
        return enc;
    }

    // Declared before code_ and so destroyed after it, since a code points into the table cache of
    // its plugin.
    ErasureCodePluginIsa plugin_;
    ErasureCodeInterfaceRef code_;
};

TEST_F(MapCodingTest, ThousandBytesGiveThreeCutShardsAndAZeroPaddedFourth) {
    const std::string in = RandomBytes(1000, 1);
    butil::IOBuf raw;
    raw.append(in);
    ShardMap out;
    ASSERT_EQ(code_->encode(kAll6, raw, &out), 0);
    ASSERT_EQ(out.size(), 6u);
    for (const auto& [i, shard] : out) {
        EXPECT_EQ(shard.size(), 256u) << i;
        EXPECT_TRUE(IsContiguous(shard)) << i;
        EXPECT_TRUE(IOBuf_MemAligned(shard, 32)) << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i].to_string(), in.substr(i * 256, 256)) << i;
    // Shards 0 to 2 take 768 bytes, which leaves 232 for the last one and 24 zeros to reach 256.
    EXPECT_EQ(out[3].to_string(), in.substr(768) + std::string(24, '\0'));
    // The reference parity is computed over the padded shards, so the padding counts as data and
    // must be the same zeros when a decoder uses the shard.
    const auto parity = VectorParity(out);
    EXPECT_EQ(out[4].to_string(), parity[0]);
    EXPECT_EQ(out[5].to_string(), parity[1]);
    // Shards may share memory with the input, so padding or coding must not write into it.
    EXPECT_EQ(raw.to_string(), in);
}

// Even one byte gives a full set of shards, each of the smallest size, 32 bytes. Shards 1 to 3
// hold no input at all and must be written as zeros.
TEST_F(MapCodingTest, OneByteFillsOnlyTheFirstShard) {
    butil::IOBuf raw;
    raw.append("x", 1);
    ShardMap out;
    ASSERT_EQ(code_->encode(kAll6, raw, &out), 0);
    EXPECT_EQ(out[0].to_string(), "x" + std::string(31, '\0'));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(out[i].to_string(), std::string(32, '\0')) << i;
}

TEST_F(MapCodingTest, AlignedInputIsSharedWithoutCopy) {
    // 1,024 bytes split into 4 shards of exactly 256, with no padding. As 256 is a multiple of 32,
    // every cut starts aligned when the input does, and no shard needs a copy.
    const AlignedInput in(RandomBytes(1024, 2), 0);
    ShardMap out;
    ASSERT_EQ(code_->encode(kAll6, in.buf(), &out), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(First(out[i]), in.data() + i * 256) << i;
    for (int i = 4; i < 6; ++i) EXPECT_TRUE(IOBuf_MemAligned(out[i], 32));
    const auto parity = VectorParity(out);
    EXPECT_EQ(out[4].to_string(), parity[0]);
}

TEST_F(MapCodingTest, MisalignedOrScatteredInputIsCopiedIntoAlignedShards) {
    const std::string bytes = RandomBytes(1024, 3);
    // With offset 1 each cut lands at 1 modulo 32, so none of the four data shards can be shared.
    const AlignedInput shifted(bytes, 1);
    butil::IOBuf scattered;  // two blocks of our own, not adjacent
    // The break at byte 300 gives different kinds of shard. Shard 0 lies whole in the first block,
    // shard 1 (bytes 256 to 511) straddles both, and shard 2 starts 212 bytes into the second
    // block, which is 20 modulo 32.
    const AlignedInput a(bytes.substr(0, 300), 0), b(bytes.substr(300), 0);
    scattered.append(a.buf());
    scattered.append(b.buf());
    // The cast gives both list elements the same pointer type, without which the list's type
    // cannot be deduced.
    for (const butil::IOBuf* in : {&shifted.buf(), static_cast<const butil::IOBuf*>(&scattered)}) {
        ShardMap out;
        ASSERT_EQ(code_->encode(kAll6, *in, &out), 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(IOBuf_MemAligned(out[i], 32)) << i;
            EXPECT_TRUE(IsContiguous(out[i])) << i;
            EXPECT_EQ(out[i].to_string(), bytes.substr(i * 256, 256)) << i;
        }
    }
}

TEST_F(MapCodingTest, WantKeepsOnlyTheNamedShards) {
    butil::IOBuf raw;
    raw.append(RandomBytes(1000, 4));
    ShardMap all, some;
    ASSERT_EQ(code_->encode(kAll6, raw, &all), 0);
    // Parity shard 4 depends on all four data shards, so encode must compute over the full set
    // before it drops the shards that are not wanted. Matching the full run shows that it does.
    ASSERT_EQ(code_->encode({0, 4}, raw, &some), 0);
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].to_string(), all[0].to_string());
    EXPECT_EQ(some[4].to_string(), all[4].to_string());
}

TEST_F(MapCodingTest, DecodeWithWantedShardsPresentSharesThem) {
    ShardMap enc = Encoded(5);
    // A missing shard that nobody wants must not cause a rebuild: the result has just the two
    // wanted shards, at their old addresses.
    enc.erase(5);
    ShardMap dec;
    ASSERT_EQ(code_->decode({1, 4}, enc, &dec), 0);
    ASSERT_EQ(dec.size(), 2u);
    EXPECT_EQ(First(dec[1]), First(enc[1]));
    EXPECT_EQ(First(dec[4]), First(enc[4]));
}

TEST_F(MapCodingTest, OneLostDataShardRebuildsAll) {
    ShardMap enc = Encoded(6);
    ShardMap survivors = enc;
    // Only shard 2 is wanted, yet once something must be rebuilt the result holds all six shards.
    survivors.erase(2);
    test::LogCapture log;
    ShardMap dec;
    ASSERT_EQ(code_->decode({2}, survivors, &dec), 0);
    ASSERT_EQ(dec.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(dec[i].to_string(), enc[i].to_string()) << i;
    // Aligned survivors are shared, not copied.
    EXPECT_EQ(First(dec[0]), First(enc[0]));
    // In these log lines "need rebuild" tells whether a present shard had to be copied into
    // aligned memory, not whether it was lost. Five survivors, all aligned, give five lines with
    // 0.
    int lines = 0;
    for (const auto& l : log.Lines()) lines += l.message.find("need rebuild=0") != std::string::npos;
    EXPECT_EQ(lines, 5) << log.Text();
    EXPECT_NE(log.Text().find("exist chunk idx=3 need rebuild=0"), std::string::npos);
}

TEST_F(MapCodingTest, UnalignedSurvivorIsCopiedBeforeDecoding) {
    ShardMap enc = Encoded(7);
    ShardMap survivors = enc;
    survivors.erase(0);
    // Holds the same bytes as shard 1 but starts at 4 modulo 32, so alignment is the only reason
    // to copy it.
    const AlignedInput shifted(enc[1].to_string(), 4);
    survivors[1] = shifted.buf();
    test::LogCapture log;
    ShardMap dec;
    ASSERT_EQ(code_->decode({0}, survivors, &dec), 0);
    EXPECT_EQ(dec[0].to_string(), enc[0].to_string());
    EXPECT_NE(First(dec[1]), shifted.data());
    EXPECT_NE(log.Text().find("exist chunk idx=1 need rebuild=1"), std::string::npos);
}

TEST_F(MapCodingTest, DecodeConcatRoundTripsWithUpToMMissing) {
    std::string in;
    ShardMap enc = Encoded(8, &in);
    const std::string expected = in + std::string(24, '\0');
    // Starts with the case of nothing lost. The loops add 6 single losses and 15 pairs, 22
    // patterns in all, which covers every loss that m = 2 can repair.
    std::vector<std::set<int>> patterns = {{}};
    for (int a = 0; a < 6; ++a) {
        patterns.push_back({a});
        for (int b = a + 1; b < 6; ++b) patterns.push_back({a, b});
    }
    for (const auto& lost : patterns) {
        ShardMap survivors = enc;
        for (int x : lost) survivors.erase(x);
        butil::IOBuf out;
        // Bytes already in the output show that decode_concat appends and does not replace.
        out.append("head", 4);
        ASSERT_EQ(code_->decode_concat(survivors, &out), 0) << ::testing::PrintToString(lost);
        EXPECT_EQ(out.to_string(), "head" + expected) << ::testing::PrintToString(lost);
    }
    ShardMap three_lost = enc;
    // Shards 2, 3 and 4 remain, one fewer than k. Decoding reports this as -1, while
    // minimum_to_decode gives -5 for too few shards.
    for (int x : {0, 1, 5}) three_lost.erase(x);
    butil::IOBuf out;
    EXPECT_EQ(code_->decode_concat(three_lost, &out), -1);
    EXPECT_TRUE(out.empty());
    ShardMap dec;
    EXPECT_EQ(code_->decode({0}, three_lost, &dec), -1);
}

// Refused inputs: nothing is ever copied past a block, and the output map
// stays as it was.
TEST_F(MapCodingTest, RefusedInputs) {
    ShardMap dec;
    // An empty map offers no shard length to work with, so this is a bad argument and not the -1
    // of too many losses. With nothing wanted, as in the next call, the request is already met.
    EXPECT_EQ(code_->decode({0}, {}, &dec), -22);
    EXPECT_EQ(code_->decode({}, {}, &dec), 0);
    EXPECT_TRUE(dec.empty());

    ShardMap enc = Encoded(9);
    ShardMap longer = enc;
    // Shard 0 is wanted and absent, which forces the rebuild, where all lengths must agree. Shard
    // 3 then has 260 bytes against 256 in the others.
    longer.erase(0);
    longer[3].append("more", 4);
    EXPECT_EQ(code_->decode({0}, longer, &dec), -22);
    ShardMap shorter = enc;
    shorter.erase(0);
    // 224 bytes are still a multiple of 32, so a check of alignment alone would accept this shard.
    shorter[1].pop_back(32);
    EXPECT_EQ(code_->decode({0}, shorter, &dec), -22);
    // Four shards would be enough for k = 4; their zero length is what gets them refused.
    ShardMap empty_shards = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
    EXPECT_EQ(code_->decode({0}, empty_shards, &dec), -22);
    ShardMap stray = enc;
    stray.erase(0);
    // The stray shard has the right length, so only its index, beyond 5, can be the reason for the
    // refusal.
    stray[9] = enc[1];
    EXPECT_EQ(code_->decode({0}, stray, &dec), -22);
    EXPECT_EQ(code_->decode({6}, enc, &dec), -22);
    EXPECT_TRUE(dec.empty());

    // The entry at 7 is a marker: a count that stays at 1 shows that refused calls neither clear
    // the map nor add to it.
    ShardMap out = {{7, {}}};
    EXPECT_EQ(code_->encode(kAll6, butil::IOBuf(), &out), -22);
    EXPECT_EQ(out.size(), 1u);
    // 4 GiB without the memory: one MiB lent 4096 times.
    std::string mib(1 << 20, 'a');
    butil::IOBuf huge;
    // 4096 times 2^20 is 2^32, one more than a 32-bit size can hold; cut to 32 bits it would read
    // as 0.
    for (int i = 0; i < 4096; ++i) huge.append_user_data(mib.data(), mib.size(), nullptr);
    ASSERT_EQ(huge.size(), uint64_t{1} << 32);
    EXPECT_EQ(code_->encode(kAll6, huge, &out), -22);
    EXPECT_EQ(code_->encode_prepare(huge, out), -22);
    EXPECT_EQ(out.size(), 1u);
    // Just under 4 GiB over k = 2: shards of 2 GiB, beyond ISA-L's int.
    ErasureCodeInterfaceRef two = MakeCode(plugin_, "cauchy", 2, 1);
    // 2^32 - 1 bytes fit a 32-bit size, but half of them rounded up is 2^31, one more than
    // INT_MAX. The refusal now comes from the shard size and not from the input size.
    huge.pop_back(1);
    EXPECT_EQ(two->get_chunk_size(static_cast<unsigned>(huge.size())), 1u << 31);
    EXPECT_EQ(two->encode({0, 1, 2}, huge, &out), -22);
    EXPECT_EQ(out.size(), 1u);
    butil::IOBuf big_shard;
    huge.append_to(&big_shard, size_t{1} << 31);
    // Two equal shards are enough for k = 2, so their length alone makes decode refuse.
    ShardMap big = {{1, big_shard}, {2, big_shard}};
    EXPECT_EQ(two->decode({0}, big, &dec), -22);
    EXPECT_TRUE(dec.empty());
}

TEST(IOBufHelpersTest, AlignmentContiguityAndRebuild) {
    const std::string bytes = RandomBytes(96, 10);
    // 96 is three times 32 but no multiple of 64, and a start at 8 modulo 32 is aligned for 8 but
    // not for 32. Each check below can therefore go either way on the same data.
    const AlignedInput aligned(bytes, 0), shifted(bytes, 8);
    EXPECT_TRUE(IOBuf_SizeAligned(butil::IOBuf(), 32));
    EXPECT_TRUE(IOBuf_MemAligned(butil::IOBuf(), 32));
    EXPECT_TRUE(IOBuf_SizeAligned(aligned.buf(), 32));
    EXPECT_FALSE(IOBuf_SizeAligned(aligned.buf(), 64));
    EXPECT_TRUE(IOBuf_MemAligned(aligned.buf(), 32));
    EXPECT_FALSE(IOBuf_MemAligned(shifted.buf(), 32));
    EXPECT_TRUE(IOBuf_MemAligned(shifted.buf(), 8));

    // Blocks over one run of memory, back to back, are contiguous; apart
    // they are not.
    char* run = const_cast<char*>(aligned.data());
    butil::IOBuf halves;
    halves.append_user_data(run, 40, nullptr);
    halves.append_user_data(run + 40, 56, nullptr);
    // Confirms that the buffer really has two blocks, so contiguity is judged by addresses and not
    // by the number of blocks.
    EXPECT_EQ(halves.backing_block_num(), 2u);
    EXPECT_TRUE(IsContiguous(halves));
    butil::IOBuf apart;
    apart.append_user_data(run, 40, nullptr);
    // Bytes 40 to 49 are left out, a gap of 10 between the two blocks.
    apart.append_user_data(run + 50, 40, nullptr);
    EXPECT_EQ(apart.backing_block_num(), 2u);
    EXPECT_FALSE(IsContiguous(apart));

    butil::IOBuf empty;
    // An empty buffer meets all three conditions, so nothing is allocated for it.
    EXPECT_FALSE(RebuildAlignedSizeAndMemory(empty, 32, 32));
    butil::IOBuf kept = aligned.buf();
    EXPECT_FALSE(RebuildAlignedSizeAndMemory(kept, 96, 32));
    EXPECT_EQ(First(kept), aligned.data());
    butil::IOBuf copied = shifted.buf();
    // The start is misaligned and 96 is no multiple of 128, so the bytes move to a new block with
    // 32 zeros after them.
    EXPECT_TRUE(RebuildAlignedSizeAndMemory(copied, 128, 32));
    EXPECT_TRUE(IOBuf_MemAligned(copied, 32));
    EXPECT_EQ(copied.size(), 128u);
    EXPECT_EQ(copied.to_string(), bytes + std::string(32, '\0'));
    // The copy must leave the old block as it was, because other buffers may still refer to it.
    EXPECT_EQ(shifted.buf().to_string(), bytes);
}

}  // namespace
}  // namespace moruk::tevo::common
