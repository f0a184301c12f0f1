#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "brpc/details/body_budget.h"
#include "brpc/errno.pb.h"
#include "butil/endpoint.h"
#include "butil/errno.h"
#include "butil/iobuf.h"
#include "butil/iobuf_block_cache.h"
#include "butil/string_printf.h"
#include "butil/strings/string_number_conversions.h"

namespace {

std::string Pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

std::string Blocks(const butil::IOBuf& b) {
    std::string out;
    for (size_t i = 0; i < b.backing_block_num(); ++i) out += b.backing_block(i).as_string();
    return out;
}

TEST(IOBufTest, AppendCutAndCopyAcrossBlocks) {
    const std::string data = Pattern(50000);  // spans several 8 KiB blocks
    butil::IOBuf buf;
    buf.append(data.data(), 3);
    buf.append(data.substr(3));
    ASSERT_EQ(buf.length(), data.size());
    EXPECT_GT(buf.backing_block_num(), 1u);
    EXPECT_EQ(Blocks(buf), data);
    EXPECT_EQ(buf.to_string(), data);

    char flat[100];
    EXPECT_EQ(buf.copy_to(flat, 100, 8190), 100u);
    EXPECT_EQ(std::string(flat, 100), data.substr(8190, 100));
    EXPECT_EQ(buf.copy_to(flat, 100, data.size() - 10), 10u);
    EXPECT_EQ(buf.copy_to(flat, 100, data.size() + 5), 0u);

    butil::IOBuf head;
    EXPECT_EQ(buf.cutn(&head, 10000), 10000u);
    EXPECT_EQ(head.to_string(), data.substr(0, 10000));
    std::string s;
    EXPECT_EQ(buf.cutn(&s, 5), 5u);
    EXPECT_EQ(s, data.substr(10000, 5));
    EXPECT_EQ(buf.pop_front(5), 5u);
    EXPECT_EQ(buf.pop_back(5), 5u);
    EXPECT_EQ(buf.to_string(), data.substr(10010, data.size() - 10015));
    EXPECT_EQ(buf.cutn(&head, 1u << 30), data.size() - 10015);  // cut beyond the end
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.fetch1(), nullptr);
}

TEST(IOBufTest, SharingKeepsBytesWhenSourceChanges) {
    butil::IOBuf a;
    a.append(Pattern(20000));
    butil::IOBuf b = a;          // shares blocks
    butil::IOBuf c;
    a.append_to(&c, 100, 8000);  // a range by reference
    a.clear();
    a.append("overwrite attempt");  // must not land in shared blocks
    EXPECT_EQ(b.to_string(), Pattern(20000));
    EXPECT_EQ(c.to_string(), Pattern(20000).substr(8000, 100));
    b.append(b);  // self-append doubles
    EXPECT_EQ(b.to_string(), Pattern(20000) + Pattern(20000));
    butil::IOBuf moved(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(moved.length(), 40000u);
    EXPECT_TRUE(c.equals(Pattern(20000).substr(8000, 100)));
}

TEST(IOBufTest, FetchIsContiguousOrCopied) {
    butil::IOBuf buf;
    buf.append("abcdef");
    char aux[16];
    EXPECT_EQ(std::string(static_cast<const char*>(buf.fetch(aux, 4)), 4), "abcd");
    EXPECT_EQ(buf.fetch(aux, 7), nullptr);
    butil::IOBuf two;
    two.append_user_data(const_cast<char*>("xy"), 2, nullptr);
    two.append_user_data(const_cast<char*>("zw"), 2, nullptr);
    const void* p = two.fetch(aux, 3);
    EXPECT_EQ(p, aux);
    EXPECT_EQ(std::string(aux, 3), "xyz");
    EXPECT_EQ(*static_cast<const char*>(two.fetch1()), 'x');
}

int g_deleted = 0;
void CountingDeleter(void* p) {
    ++g_deleted;
    delete[] static_cast<char*>(p);
}

TEST(IOBufTest, UserDataFreedWithLastReference) {
    g_deleted = 0;
    char* mem = new char[64];
    std::memset(mem, 'u', 64);
    {
        butil::IOBuf buf;
        ASSERT_EQ(buf.append_user_data_with_meta(mem, 64, CountingDeleter, 42), 0);
        EXPECT_EQ(buf.get_first_data_meta(), 42u);
        EXPECT_EQ(buf.backing_block(0).data(), mem);  // not copied
        butil::IOBuf part;
        buf.cutn(&part, 10);
        buf.clear();
        EXPECT_EQ(g_deleted, 0);  // part still holds the block
        EXPECT_EQ(part.to_string(), std::string(10, 'u'));
    }
    EXPECT_EQ(g_deleted, 1);
    butil::IOBuf plain;
    plain.append("x");
    EXPECT_EQ(plain.get_first_data_meta(), 0u);
}

TEST(IOBufTest, ZeroCopyStreamsRoundTrip) {
    const std::string data = Pattern(30000, 3);
    butil::IOBuf buf;
    {
        butil::IOBufAsZeroCopyOutputStream out(&buf);
        size_t written = 0;
        while (written < data.size()) {
            void* p;
            int n;
            ASSERT_TRUE(out.Next(&p, &n));
            size_t take = std::min<size_t>(static_cast<size_t>(n), data.size() - written);
            std::memcpy(p, data.data() + written, take);
            written += take;
            out.BackUp(n - static_cast<int>(take));
        }
        EXPECT_EQ(out.ByteCount(), static_cast<int64_t>(data.size()));
    }
    EXPECT_EQ(buf.to_string(), data);

    butil::IOBufAsZeroCopyInputStream in(buf);
    EXPECT_TRUE(in.Skip(9000));
    const void* p;
    int n;
    ASSERT_TRUE(in.Next(&p, &n));
    EXPECT_EQ(static_cast<const char*>(p)[0], data[9000]);
    in.BackUp(n);
    std::string rest;
    while (in.Next(&p, &n)) rest.append(static_cast<const char*>(p), static_cast<size_t>(n));
    EXPECT_EQ(rest, data.substr(9000));
    EXPECT_EQ(in.ByteCount(), static_cast<int64_t>(data.size()));
    EXPECT_FALSE(in.Skip(1));
}

// Leaves the thread's append block with `room` bytes free (none: a full
// block the thread alone holds), so that the next copy or read takes a block
// of its own and the block the thread held before is referenced only by the
// buffers that use it.
void LeaveThreadRoom(int room) {
    for (int i = 0; i < 2; ++i) {
        butil::IOBuf sink;
        butil::IOBufAsZeroCopyOutputStream out(&sink);
        void* p;
        int n;
        out.Next(&p, &n);  // the whole room of the thread's block
        if (i == 1 && room > 0) out.BackUp(room);
    }
}

// One block of the copy size, taken whole.
void TakeCopyBlock(butil::IOBuf* buf) {
    butil::IOBufAsZeroCopyOutputStream out(buf);
    void* p;
    int n;
    out.Next(&p, &n);
    std::memset(p, 'c', static_cast<size_t>(n));
}

constexpr size_t kCopyBlock = butil::IOBuf::DEFAULT_BLOCK_SIZE;
constexpr size_t kReadBlock = butil::iobuf::kReadBlockSize;

// Freed blocks are kept up to the bound and handed out again; the rest go
// back to the allocator.
TEST(IOBufTest, FreedBlocksAreKeptUpToTheBound) {
    struct Case {
        size_t bound;  // bytes
        size_t freed;  // blocks
        size_t kept;
    };
    for (const Case c : {Case{0, 3, 0}, Case{2 * kCopyBlock, 5, 2}, Case{4 * kCopyBlock, 4, 4},
                         Case{8 * kCopyBlock + 100, 3, 3}, Case{3 * kCopyBlock - 1, 6, 2},
                         Case{3 * kCopyBlock, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "bound " << c.bound << " freed " << c.freed);
        butil::iobuf::set_cached_block_bytes_for_test(c.bound);
        ASSERT_EQ(butil::iobuf::cached_block_bytes(), 0u);
        LeaveThreadRoom(0);
        std::vector<butil::IOBuf> bufs(c.freed);
        for (butil::IOBuf& b : bufs) {
            TakeCopyBlock(&b);
            ASSERT_EQ(b.backing_block_num(), 1u);
        }
        LeaveThreadRoom(0);
        EXPECT_EQ(butil::iobuf::cached_block_bytes(), 0u);  // all in use
        for (butil::IOBuf& b : bufs) b.clear();
        EXPECT_EQ(butil::iobuf::cached_block_bytes(), c.kept * kCopyBlock);
        // Handed out again: a few blocks more than were kept empty the cache.
        std::vector<butil::IOBuf> again(c.kept + 2);
        for (butil::IOBuf& b : again) TakeCopyBlock(&b);
        EXPECT_EQ(butil::iobuf::cached_block_bytes(), 0u);
        again.clear();
        bufs.clear();
        EXPECT_LE(butil::iobuf::cached_block_bytes(), c.bound);
    }
    butil::iobuf::set_cached_block_bytes_for_test(butil::iobuf::kDefaultCachedBlockBytes);
}

// A read from a descriptor takes a read block when the thread's block is
// nearly full; freed, it is kept (unless the bound leaves no room for one).
// Releasing the kept blocks, and the receiving bodies' trim, empty the cache.
TEST(IOBufTest, ReadBlocksAreKeptUntilReleased) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string data = Pattern(4096, 9);
    struct Case {
        size_t bound;
        bool by_trim;
        size_t kept;
    };
    for (const Case c : {Case{4 * kReadBlock, false, kReadBlock}, Case{kReadBlock, true, kReadBlock},
                         Case{kReadBlock - 1, false, 0}}) {
        SCOPED_TRACE(testing::Message() << "bound " << c.bound << (c.by_trim ? " trim" : " release"));
        butil::iobuf::set_cached_block_bytes_for_test(c.bound);
        LeaveThreadRoom(100);
        butil::IOBuf in;
        ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(in.append_from_file_descriptor(fds[0], 1 << 20), static_cast<long>(data.size()));
        EXPECT_EQ(in.to_string(), data);
        LeaveThreadRoom(0);
        EXPECT_EQ(butil::iobuf::cached_block_bytes(), 0u);
        in.clear();
        EXPECT_EQ(butil::iobuf::cached_block_bytes(), c.kept);
        if (c.by_trim) {
            brpc::details::ReceivingBodies().Trim();
        } else {
            butil::iobuf::release_cached_blocks();
        }
        EXPECT_EQ(butil::iobuf::cached_block_bytes(), 0u);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    butil::iobuf::set_cached_block_bytes_for_test(butil::iobuf::kDefaultCachedBlockBytes);
}

#if defined(__SANITIZE_ADDRESS__)
// A kept block is freed memory to the address sanitizer until handed out again.
// A body bigger than a block is read in large blocks once a read filled
// its room (not one read() per 8 KiB copy block); a small frame read when
// nothing more waited still lands in a copy block, so it pins no large one.
TEST(IOBufTest, BigBodiesAreReadInLargeBlocksSmallFramesInCopyBlocks) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    // The pipe holds the whole body, so every read finds bytes waiting.
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 0);
    const std::string body = Pattern(1 << 20, 3);
    size_t written = 0;
    while (written < body.size()) {
        const ssize_t w = ::write(fds[1], body.data() + written, body.size() - written);
        if (w <= 0) break;
        written += static_cast<size_t>(w);
    }
    ASSERT_GE(written, size_t{256} << 10);
    butil::IOBuf in;
    int reads = 0;
    while (in.size() < written) {
        ASSERT_GT(in.append_from_file_descriptor(fds[0], 1 << 20), 0) << in.size();
        ++reads;
    }
    EXPECT_EQ(in.to_string(), body.substr(0, written));
    EXPECT_LE(reads, static_cast<int>(written / (kReadBlock / 2)) + 3) << written << " bytes";
    in.clear();

    butil::iobuf::set_cached_block_bytes_for_test(4 * kReadBlock);
    // Nothing waits now: the read finds none and says so.
    EXPECT_LT(in.append_from_file_descriptor(fds[0], 1 << 20), 0);
    EXPECT_EQ(errno, EAGAIN);
    LeaveThreadRoom(0);  // the thread's block is full
    const std::string frame = Pattern(100, 4);
    ASSERT_EQ(::write(fds[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_EQ(in.append_from_file_descriptor(fds[0], 1 << 20), static_cast<long>(frame.size()));
    EXPECT_EQ(in.to_string(), frame);
    LeaveThreadRoom(0);  // the frame's block is held by `in` alone
    const size_t before = butil::iobuf::cached_block_bytes();
    in.clear();
    EXPECT_EQ(butil::iobuf::cached_block_bytes() - before, kCopyBlock) << "the frame's block";
    ::close(fds[0]);
    ::close(fds[1]);
    butil::iobuf::set_cached_block_bytes_for_test(butil::iobuf::kDefaultCachedBlockBytes);
}

TEST(IOBufTest, KeptBlocksStayPoisoned) {
    butil::iobuf::set_cached_block_bytes_for_test(kCopyBlock);
    LeaveThreadRoom(0);
    butil::IOBuf b;
    TakeCopyBlock(&b);
    LeaveThreadRoom(0);
    const char* p = b.backing_block(0).data();
    const size_t n = b.length();
    EXPECT_FALSE(__asan_address_is_poisoned(p));
    b.clear();
    ASSERT_EQ(butil::iobuf::cached_block_bytes(), kCopyBlock);
    EXPECT_TRUE(__asan_address_is_poisoned(p));
    EXPECT_TRUE(__asan_address_is_poisoned(p + n - 1));
    b.append(Pattern(n, 1));
    ASSERT_EQ(butil::iobuf::cached_block_bytes(), 0u);
    EXPECT_EQ(b.backing_block(0).data(), p);  // the kept block, handed out again
    EXPECT_FALSE(__asan_address_is_poisoned(p + n - 1));
    EXPECT_EQ(b.to_string(), Pattern(n, 1));
    butil::iobuf::set_cached_block_bytes_for_test(butil::iobuf::kDefaultCachedBlockBytes);
}
#endif

TEST(EndPointTest, ParseAndPrint) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"127.0.0.1:8000", true}, {"0.0.0.0:0", true},   {"1.2.3.4:65535", true},
        {"1.2.3.4:65536", false}, {"1.2.3.4", false},    {"1.2.3:80", false},
        {":80", false},           {"1.2.3.4:x", false},  {"1.2.3.4:-1", false},
    };
    for (const Case& c : cases) {
        butil::EndPoint ep;
        EXPECT_EQ(butil::str2endpoint(c.text, &ep) == 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(butil::endpoint2str(ep), c.text);
        }
    }
    butil::EndPoint ep;
    ASSERT_EQ(butil::hostname2endpoint("localhost:81", &ep), 0);
    EXPECT_EQ(butil::endpoint2str(ep), "127.0.0.1:81");
}

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = butil::string_vprintf(fmt, ap);
    va_end(ap);
    return s;
}

TEST(ButilTest, TextHelpers) {
    EXPECT_EQ(Format("%d-%s", 7, "x"), "7-x");
    EXPECT_EQ(Format("%s", std::string(2000, 'k').c_str()).size(), 2000u);
    const unsigned char bytes[] = {0x00, 0xAB, 0x7f};
    EXPECT_EQ(butil::HexEncode(bytes, 3), "00AB7F");
    EXPECT_STREQ(berror(brpc::ERPCTIMEDOUT), "RPC call is timed out");
    EXPECT_STREQ(berror(ENOENT), "No such file or directory");
    EXPECT_TRUE(brpc::Errno_IsValid(1008));
    EXPECT_EQ(brpc::Errno_descriptor()->FindValueByNumber(1008)->name(), "ERPCTIMEDOUT");
}

}  // namespace
