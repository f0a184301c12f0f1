/*
 * Checks the checksum functions against values worked out separately, mostly crc32v over byte
 * ranges picked by hand. A typical case builds a header string with Header, fills it with
 * CalcCrc32Io, changes bytes or fields in place through Msg, and compares the code from
 * VerifyCrc32Io. Error codes are written as plain numbers, so a changed constant shows up here as
 * a failure. Cases about logging hold a LogCapture while the call runs and look at the network
 * channel alone.
 */
#include "network/utils/crc_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buffer/ioslice_test_util.h"
#include "common/crc/crc32c.h"
#include "fixtures/log_capture.h"
#include "network/messages/message.h"
#include "network/utils/conversion.h"

namespace moruk::tevo::network {
namespace {

using common::IOSlice;

// The members are the head switch, the data switch and the data method, in that order. The method
// has no effect where the data switch is off.
constexpr CrcInfo kBoth{true, true, kDataCrcFull};
constexpr CrcInfo kBothSample{true, true, kDataCrcSample};
constexpr CrcInfo kHeadOnly{true, false, kDataCrcFull};
constexpr CrcInfo kDataOnly{false, true, kDataCrcFull};
constexpr CrcInfo kOff{false, false, kDataCrcFull};

// Helpers to build headers and view them. Msg and Iov point into the string they are given, so
// that string must outlive them and must not be reallocated while they are in use.
class CrcIoTest : public common::testing::SliceTest {
protected:
    // A valid header of len bytes (type 1) announcing data_len data bytes,
    // with a sequence number and an extension that are not all zero.
    static std::string Header(size_t len, uint32_t data_len) {
        // Starting from zeros leaves head_crc and data_crc at 0 until a test or CalcCrc32Io sets
        // them.
        std::string h(len, '\0');
        for (size_t i = sizeof(Message); i < len; ++i) h[i] = static_cast<char>(i * 3 + 1);
        Msg(h).magic = kMsgMagic;
        Msg(h).version = kMsgVersion;
        Msg(h).type = 1;
        // The field holds one byte, so len must stay at or below 255; the tests use 44, 60 and
        // 124.
        Msg(h).header_len = static_cast<uint8_t>(len);
        Msg(h).data_len = data_len;
        Msg(h).seq = 0x1122334455667788;
        return h;
    }
    // Gives a reference into the string itself, so assigning through it edits the header bytes
    // that Iov hands to the functions under test.
    static Message& Msg(std::string& h) { return *reinterpret_cast<Message*>(h.data()); }
    static iovec Iov(std::string& s) { return {s.data(), s.size()}; }
    static IOSlice SliceOf(const std::string& s) {
        IOSlice slice;
        slice.append(s);
        return slice;
    }
    static uint32_t HeadCrcOf(std::string& h) { return Msg(h).head_crc; }
    static uint32_t DataCrcOf(std::string& h) { return Msg(h).data_crc; }

    // The network channel's lines.
    static std::vector<test::LogCapture::Line> NetworkLines(const test::LogCapture& logs) {
        // Lines of other channels are dropped, so the tests can insist on an exact number of
        // lines.
        std::vector<test::LogCapture::Line> out;
        for (const auto& l : logs.Lines())
            if (l.channel == "network") out.push_back(l);
        return out;
    }
};

// The sampled bytes of the examples, gathered by hand.
std::string Gather(const std::string& data, std::vector<std::pair<size_t, size_t>> ranges) {
    // Both ends of a range are included: {6, 9} takes substr(6, 4). Ranges may overlap, and shared
    // bytes are then appended twice, just as the sampler feeds them twice.
    std::string out;
    for (auto [from, to] : ranges) out += data.substr(from, to - from + 1);
    return out;
}

TEST_F(CrcIoTest, HeadCrcCoversByteTenToTheEndOfTheHeaderVector) {
    // Two lengths show that the covered range follows the vector: 34 bytes for a header of 44 and
    // 114 for one of 124.
    for (size_t len : {size_t{44}, size_t{124}}) {
        SCOPED_TRACE(len);
        std::string h = Header(len, 0);
        CalcCrc32Io(kHeadOnly, IOSlice(), Iov(h));
        const uint32_t crc = HeadCrcOf(h);
        EXPECT_EQ(crc, common::crc32v(h.data() + 10, static_cast<uint32_t>(len - 10)));
        EXPECT_EQ(VerifyCrc32Io(kHeadOnly, Iov(h), IOSlice()), 0);

        // The checksum fields are outside the covered range.
        for (size_t i = 2; i < 10; ++i) {
            // The loop starts at byte 2 because bytes 0 and 1 hold the magic, and CheckHeader
            // would turn down a header with a changed one.
            std::string c = h;
            c[i] ^= 0x5A;
            CalcCrc32Io(kHeadOnly, IOSlice(), Iov(c));
            EXPECT_EQ(HeadCrcOf(c), crc) << "byte " << i;
        }
        // Every later byte is covered; the receiver sees the change, unless a
        // length field changed, which it reports first.
        for (size_t i = 10; i < len; ++i) {
            std::string c = h;
            ++c[i];  // keeps version and type valid
            // Byte 17 is header_len and bytes 18 to 21 are data_len. These bytes are under
            // head_crc too, but the length checks run first and so decide the code.
            const int expect = i == 17 ? -11827 : (i >= 18 && i < 22) ? -11828 : -11815;
            EXPECT_EQ(VerifyCrc32Io(kHeadOnly, Iov(c), IOSlice()), expect) << "byte " << i;
            if (expect == -11815) {
                CalcCrc32Io(kHeadOnly, IOSlice(), Iov(c));
                // A CRC-32 detects any change confined to one byte, so this cannot fail through a
                // chance collision.
                EXPECT_NE(HeadCrcOf(c), crc) << "byte " << i;
            }
        }
    }
}

TEST_F(CrcIoTest, SampleCoversFourBytesPerKibAndTheLastFour) {
    // The sizes cover a single step (10), a last step that overlaps the final four bytes (1029)
    // and one that does not (2048). At 1029 the sampler reads 1024 to 1027 and then 1025 to 1028,
    // so bytes 1025 to 1027 count twice.
    const std::string d10 = Bytes(10), d1029 = Bytes(1029), d2048 = Bytes(2048);
    struct Case {
        const std::string* data;
        std::vector<std::pair<size_t, size_t>> covered;
    } cases[] = {
        {&d10, {{0, 3}, {6, 9}}},
        {&d1029, {{0, 3}, {1024, 1027}, {1025, 1028}}},
        {&d2048, {{0, 3}, {1024, 1027}, {2044, 2047}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data->size());
        // For 2048 bytes this is 12 bytes: four from offset 0, four from 1024 and four from 2044.
        const std::string samples = Gather(*c.data, c.covered);
        EXPECT_EQ(CRC32Data(kBothSample, SliceOf(*c.data)),
                  common::crc32v(samples.data(), static_cast<uint32_t>(samples.size())));
    }

    // The offsets sit on both sides of the sample borders: 1023 and 1028 are just outside the
    // sample at 1024, while 1024 and 1027 are its first and last byte. A change between samples
    // goes unnoticed by design of the method.
    struct Change {
        size_t offset;
        bool changes;
    } changes[] = {{5, false}, {1023, false}, {1024, true}, {1027, true}, {1028, false}, {2047, true}};
    const uint32_t base = CRC32Data(kBothSample, SliceOf(d2048));
    for (const Change& c : changes) {
        std::string d = d2048;
        d[c.offset] ^= 0x01;
        EXPECT_EQ(CRC32Data(kBothSample, SliceOf(d)) != base, c.changes) << "byte " << c.offset;
    }
}

TEST_F(CrcIoTest, FullChangesWithEveryByte) {
    const std::string data = Bytes(2048);
    const uint32_t base = CRC32Data(kBoth, SliceOf(data));
    EXPECT_EQ(base, common::crc32v(data.data(), 2048));
    // One flipped bit at each offset in turn; ASSERT stops at the first miss instead of reporting
    // up to 2048 of them.
    for (size_t i = 0; i < data.size(); ++i) {
        std::string d = data;
        d[i] ^= 0x01;
        ASSERT_NE(CRC32Data(kBoth, SliceOf(d)), base) << "byte " << i;
    }
}

TEST_F(CrcIoTest, MethodsAgreeUpToFourBytesAndGiveZeroForNoData) {
    for (size_t n = 1; n <= 4; ++n) {
        const IOSlice s = SliceOf(Bytes(n));
        EXPECT_EQ(CRC32Data(kBothSample, s), CRC32Data(kBoth, s)) << n;
        // Starting from 0 without inversion, a run of zero bytes has checksum 0, so a nonzero
        // result also shows that the test data is not all zero.
        EXPECT_NE(CRC32Data(kBoth, s), 0u) << n;
    }
    // With five bytes the sampler takes 0 to 3 and then 1 to 4, eight bytes in all, while the full
    // method takes five.
    EXPECT_NE(CRC32Data(kBothSample, SliceOf(Bytes(5))), CRC32Data(kBoth, SliceOf(Bytes(5))));
    EXPECT_EQ(CRC32Data(kBothSample, IOSlice()), 0u);
    EXPECT_EQ(CRC32Data(kBoth, IOSlice()), 0u);
}

TEST_F(CrcIoTest, UnknownMethodLogsAndGivesZero) {
    test::LogCapture logs;
    // Method 2 is neither constant, and the 100 bytes of data make sure the 0 comes from the
    // default branch and not from empty data.
    EXPECT_EQ(CRC32Data(CrcInfo{true, true, 2}, SliceOf(Bytes(100))), 0u);
    const auto lines = NetworkLines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, 4);  // error
    EXPECT_NE(lines[0].message.find("not support crc method: 2"), std::string::npos) << lines[0].message;
}

// Empty data: a slice without pieces, one with a single empty piece (what a
// header-only message looks like after IoVecToIoSlice), and the transport
// message forms of both.
TEST_F(CrcIoTest, EmptyDataKeepsDataCrcAndPassesWhateverItHolds) {
    // The nonzero value shows that the field is left alone; with 0 alone, a stored checksum of 0
    // would look the same.
    for (uint32_t held : {0u, 0xDEADBEEFu}) {
        for (const CrcInfo& info : {kBoth, kBothSample, kDataOnly}) {
            SCOPED_TRACE(held);
            std::string h = Header(44, 0);
            Msg(h).data_crc = held;
            iovec v[2] = {Iov(h), {nullptr, 0}};

            IOSlice none;
            IOSlice one_empty_piece;
            one_empty_piece.append_user_data(nullptr, 0, nullptr, nullptr);
            ASSERT_FALSE(one_empty_piece.empty());  // the trap: size() is what counts

            for (const IOSlice* data : {&none, &one_empty_piece}) {
                CalcCrc32Io(info, *data, Iov(h));
                EXPECT_EQ(DataCrcOf(h), held);
                EXPECT_EQ(VerifyCrc32Io(info, Iov(h), *data), 0);
            }
            // With n = 1 the message has no data vector at all; with n = 2 it has one of length 0.
            for (int n : {1, 2}) {
                CalcCrc32Io(info, BufVectorT{v, n});
                EXPECT_EQ(DataCrcOf(h), held) << n;
                EXPECT_EQ(VerifyCrc32Io(info, BufVectorT{v, n}), 0) << n;
            }
        }
    }
}

TEST_F(CrcIoTest, SwitchesOffWriteNothingButLengthsAreStillChecked) {
    const std::string data = Bytes(100);
    std::string h = Header(44, 100);
    // Marker values: they must survive CalcCrc32Io and must not be compared by VerifyCrc32Io.
    Msg(h).head_crc = 1;
    Msg(h).data_crc = 2;
    CalcCrc32Io(kOff, SliceOf(data), Iov(h));
    EXPECT_EQ(HeadCrcOf(h), 1u);
    EXPECT_EQ(DataCrcOf(h), 2u);
    EXPECT_EQ(VerifyCrc32Io(kOff, Iov(h), SliceOf(data)), 0);  // the checksums are not looked at

    // The vector still has 44 bytes, so the length byte now disagrees with it.
    Msg(h).header_len = 45;
    EXPECT_EQ(VerifyCrc32Io(kOff, Iov(h), SliceOf(data)), -11827);
    Msg(h).header_len = 44;
    EXPECT_EQ(VerifyCrc32Io(kOff, Iov(h), SliceOf(Bytes(99))), -11828);
    EXPECT_EQ(VerifyCrc32Io(kOff, Iov(h), IOSlice()), -11828);
}

// Each row mends the faults of the rows above it, so each check is seen to
// come before the ones below it, with its log line.
TEST_F(CrcIoTest, VerifyReportsTheFirstFailureInOrder) {
    const std::string data = Bytes(3000);
    struct Step {
        const char* fault;
        int code;
        const char* line;
    } steps[] = {
        {"header length", -11827, "invalid header length. actual: 44, expect: 45"},
        {"data length", -11828, "invalid data length. actual: 3000, expect: 2999"},
        {"head crc", -11815, "msg head error.  calculate crc: "},
        {"data crc", -11816, "msg data error.  calculate crc: "},
        {"none", 0, nullptr},
    };
    for (const CrcInfo& info : {kBoth, kBothSample}) {
        std::string h = Header(44, 3000);
        // The checksums are taken while both lengths are right, so the recorded head value fits
        // again only once header_len and data_len are mended.
        CalcCrc32Io(info, SliceOf(data), Iov(h));
        const uint32_t good_head = HeadCrcOf(h), good_data = DataCrcOf(h);
        // All four faults are planted at once, and each step of the loop then removes the one that
        // was just reported.
        Msg(h).data_crc = good_data + 1;
        Msg(h).head_crc = good_head + 1;
        Msg(h).data_len = 2999;
        Msg(h).header_len = 45;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.fault);
            test::LogCapture logs;
            EXPECT_EQ(VerifyCrc32Io(info, Iov(h), SliceOf(data)), s.code);
            const auto lines = NetworkLines(logs);
            if (s.line == nullptr) {
                // A message that passes must leave no line on the network channel.
                EXPECT_TRUE(lines.empty());
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].severity, 4);  // error
                EXPECT_NE(lines[0].message.find(s.line), std::string::npos) << lines[0].message;
            }
            // Mend the fault just reported.
            if (s.code == -11827) Msg(h).header_len = 44;
            if (s.code == -11828) Msg(h).data_len = 3000;
            if (s.code == -11815) {
                // By now the lengths are mended, so the calculated value is good_head again. The
                // data_crc that is still wrong does not disturb it, since that field lies outside
                // the covered range.
                EXPECT_NE(lines[0].message.find("calculate crc: " + std::to_string(good_head) +
                                                ", recorded crc: " + std::to_string(good_head + 1)),
                          std::string::npos);
                Msg(h).head_crc = good_head;
            }
            if (s.code == -11816) {
                EXPECT_NE(lines[0].message.find("calculate crc: " + std::to_string(good_data) +
                                                ", recorded crc: " + std::to_string(good_data + 1)),
                          std::string::npos);
                Msg(h).data_crc = good_data;
            }
        }
    }
}

TEST_F(CrcIoTest, ASwitchChecksOnlyItsOwnChecksum) {
    const std::string data = Bytes(500);
    std::string h = Header(44, 500);
    CalcCrc32Io(kBoth, SliceOf(data), Iov(h));
    // The copies are made after both checksums are filled in, so each one carries a single fault.
    std::string bad_head = h, bad_data = h;
    Msg(bad_head).head_crc ^= 1;
    Msg(bad_data).data_crc ^= 1;
    EXPECT_EQ(VerifyCrc32Io(kHeadOnly, Iov(bad_data), SliceOf(data)), 0);
    EXPECT_EQ(VerifyCrc32Io(kDataOnly, Iov(bad_head), SliceOf(data)), 0);
    EXPECT_EQ(VerifyCrc32Io(kHeadOnly, Iov(bad_head), SliceOf(data)), -11815);
    EXPECT_EQ(VerifyCrc32Io(kDataOnly, Iov(bad_data), SliceOf(data)), -11816);
}

// The transport message forms split the message as header plus data vectors
// and must agree with the header-plus-slice forms on the same bytes.
TEST_F(CrcIoTest, BufVectorFormsEqualTheSliceForms) {
    // The 1628 bytes are split so that the sampled positions fall in different vectors: 0 to 3 in
    // the first, 1024 to 1027 in the second and 1624 to 1627 in the third.
    const std::string data = Bytes(100 + 1500 + 28);
    std::string parts[] = {data.substr(0, 100), data.substr(100, 1500), data.substr(1600)};
    for (const CrcInfo& info : {kBoth, kBothSample, kHeadOnly, kDataOnly}) {
        // Gives each setting its own number in a failure trace: kBoth 13, kBothSample 3, kHeadOnly
        // 12 and kDataOnly 11.
        SCOPED_TRACE(info.data_crc_method * 10 + info.enable_head_crc * 2 + info.enable_data_crc);
        std::string by_slice = Header(60, static_cast<uint32_t>(data.size()));
        // Copied before any checksum is written, so the comparison of whole headers below also
        // shows that no other byte was touched.
        std::string by_vector = by_slice;
        CalcCrc32Io(info, SliceOf(data), Iov(by_slice));
        // The vectors point into parts, so a later change to parts[1] is seen through msg without
        // rebuilding it.
        std::vector<iovec> v{Iov(by_vector), Iov(parts[0]), Iov(parts[1]), Iov(parts[2])};
        const BufVectorT msg{v.data(), static_cast<int>(v.size())};
        CalcCrc32Io(info, msg);
        EXPECT_EQ(by_vector, by_slice);
        EXPECT_EQ(VerifyCrc32Io(info, msg), 0);

        // A fault in one of the data vectors is seen by both forms alike.
        parts[1][700] ^= 0x40;
        const std::string changed = parts[0] + parts[1] + parts[2];
        // Byte 700 of the second part is data offset 800, which lies between two samples. Both
        // forms therefore give -11816 for kBoth and kDataOnly but 0 for kBothSample and kHeadOnly;
        // what counts is that they agree.
        EXPECT_EQ(VerifyCrc32Io(info, msg), VerifyCrc32Io(info, Iov(by_slice), SliceOf(changed)));
        // The same XOR again restores the byte, because parts is shared by the later rounds.
        parts[1][700] ^= 0x40;
        // Dropping the last vector leaves 1600 bytes against an announced 1628, which fails under
        // all four settings because the length check has no switch.
        v.pop_back();
        EXPECT_EQ(VerifyCrc32Io(info, BufVectorT{v.data(), 3}), -11828);
    }
}

TEST_F(CrcIoTest, MessagesThatAreNoHeadersAreNeitherReadNorWritten) {
    // Shorter than the checksum fields: computing over "length - 10" bytes, or
    // writing head_crc, would leave the buffer (ASan reports either).
    std::string tiny(8, '\0');
    const std::string before = tiny;
    CalcCrc32Io(kBoth, SliceOf(Bytes(10)), Iov(tiny));
    EXPECT_EQ(tiny, before);
    EXPECT_EQ(VerifyCrc32Io(kBoth, Iov(tiny), IOSlice()), -11803);

    std::string bad_magic = Header(44, 0);
    Msg(bad_magic).magic = 0;
    const std::string unchanged = bad_magic;
    CalcCrc32Io(kBoth, IOSlice(), Iov(bad_magic));
    EXPECT_EQ(bad_magic, unchanged);
    // All switches are off here, which shows that CheckHeader runs whatever the settings are.
    EXPECT_EQ(VerifyCrc32Io(kOff, Iov(bad_magic), IOSlice()), -11830);

    EXPECT_EQ(VerifyCrc32Io(kBoth, iovec{nullptr, 44}, IOSlice()), -11801);
    EXPECT_EQ(VerifyCrc32Io(kBoth, BufVectorT{nullptr, 1}), -11801);
    std::string h = Header(44, 0);
    iovec v = Iov(h);
    EXPECT_EQ(VerifyCrc32Io(kBoth, BufVectorT{&v, 0}), -11801);
    CalcCrc32Io(kBoth, BufVectorT{nullptr, 3});  // nothing to do, nothing touched
    CalcCrc32Io(kBoth, BufVectorT{&v, 0});
    // Still the 0 that Header left, so the call with no vectors wrote nothing.
    EXPECT_EQ(HeadCrcOf(h), 0u);
}

TEST_F(CrcIoTest, Crc32CalcChainsTheVectors) {
    std::string a = Bytes(7), b = Bytes(1000, 2), c;
    const std::string all = a + b;
    // The empty string in the middle must add nothing, so the result equals one pass over a
    // followed by b.
    iovec v[] = {Iov(a), Iov(c), Iov(b)};
    EXPECT_EQ(CRC32Calc(0, v, 3), common::crc32v(all.data(), static_cast<uint32_t>(all.size())));
    // A nonzero seed must be carried into the first vector, not replaced by 0.
    EXPECT_EQ(CRC32Calc(0x1234, v, 3), common::crc32c(0x1234, all.data(), static_cast<uint32_t>(all.size())));
    // A null array returns the seed even though the count says 3.
    EXPECT_EQ(CRC32Calc(0x1234, nullptr, 3), 0x1234u);
    EXPECT_EQ(CRC32Calc(0x1234, v, 0), 0x1234u);
}

TEST_F(CrcIoTest, LengthOfAMessageCountsEveryVector) {
    std::string h(44, 'h'), d1(100, 'a'), d2(28, 'b');
    iovec v[] = {Iov(h), Iov(d1), Iov(d2)};
    // 44 + 100 + 28 = 172: the header vector counts as well as the data.
    EXPECT_EQ(GetLength(BufVectorT{v, 3}), 172u);
    EXPECT_EQ(GetLength(BufVectorT{v, 1}), 44u);
    EXPECT_EQ(GetLength(BufVectorT{v, 0}), 0u);
}

}  // namespace
}  // namespace moruk::tevo::network
