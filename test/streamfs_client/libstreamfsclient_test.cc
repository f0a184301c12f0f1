/*
 * Drives the client facade from mount to shutdown against simulated masters and an in-memory chunk
 * client, checking return values together with the log lines each call leaves. One group of tests
 * starts from an initialised facade with a mounted file system, the other runs Init itself while
 * the lease is held back or cannot be had. Time stands on the test clock, so durations in the log
 * are exact and move only where a test advances them. Hooks and scripts on the chunk client slow,
 * count or park the chunk requests behind the facade's calls.
 */
#include "streamfs/client/libstreamfsclient/libstreamfsclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs/client/client.h"
#include "streamfs_client/file_ops_test_util.h"
#include "streamfs_client/facade_test_util.h"

namespace moruk::tevo::store::fc {
namespace {

using streamfs::client::ClientConfigs;
using streamfs::client::testing::FacadeSimTest;
using streamfs::client::testing::MemChunkClient;
using streamfs::client::testing::WaitFor;

// 2^32 is the first value an unsigned 32-bit number cannot hold; k4G - 1 is the last one that
// fits.
constexpr uint64_t k4G = 1ull << 32;

// Gives each test a facade that holds its lease and has DBFS mounted. Tests reach the chunk layer
// through mem_ and the masters through the simulator of the base fixture.
class FacadeTest : public FacadeSimTest {
protected:
    // The base comes first because Init needs masters to talk to. MountFS answers with a positive
    // id or a negative code, so the check against 0 catches both a failure and an unset id. mem_
    // is fetched last, once the client is up.
    void SetUp() override {
        FacadeSimTest::SetUp();
        ASSERT_EQ(fc_.Init(), 0);
        fs_id_ = fc_.MountFS(1, "DBFS");
        ASSERT_GT(fs_id_, 0);
        mem_ = MemChunkClient::Last();
    }
    // The facade stops its client before the base takes down what that client talks to. A test may
    // have called UnInit already, so this can be the second call on the same facade.
    void TearDown() override {
        fc_.UnInit();
        FacadeSimTest::TearDown();
    }
    // A file of data at path, closed.
    void MakeFile(const std::string& path, const std::string& data) {
        // A failed ASSERT leaves this helper but not the test that called it; the test then goes
        // on without the file and fails at its own checks.
        const int id = fc_.OpenFile(fs_id_, path, kFileAuthWrite);
        ASSERT_GT(id, 0);
        ASSERT_EQ(fc_.Append(id, data.data(), data.size()), static_cast<int64_t>(data.size()));
        ASSERT_EQ(fc_.CloseFile(id), 0);
    }
    // (severity, message) of the Begin and End lines from record `from` on.
    std::vector<std::pair<int, std::string>> FrameLines(size_t from) const {
        // Collects only the framing lines, so warnings and trace lines written during the same
        // call do not disturb the count of two that the caller expects. The caller takes `from`
        // from the log's size just before the call.
        std::vector<std::pair<int, std::string>> out;
        const auto lines = log_.Lines();
        for (size_t i = from; i < lines.size(); ++i) {
            const auto& l = lines[i];
            if (l.channel != "streamfsclient") continue;
            if (l.message.find(" Begin:") == std::string::npos && l.message.find(" End:") == std::string::npos) {
                continue;
            }
            // The line's prefix names the operation as the function.
            const size_t func = l.message.find("()] ");
            // The operation name lies between the last '[' before "()] " and that mark. A prefix
            // ending in "[Tell()] " gives "Tell", and the text starts 4 characters after the
            // mark's beginning.
            if (func == std::string::npos) continue;
            const size_t open = l.message.rfind('[', func);
            const std::string name = l.message.substr(open + 1, func - open - 1);
            std::string text = l.message.substr(func + 4);
            // A line whose text does not start with the name from its own prefix gets that name
            // put in front. It then differs from the expected string, so a line logged under the
            // wrong function fails the comparison and shows which one.
            if (text.rfind(" " + name + " ", 0) != 0) text = "[" + name + "] " + text;
            out.emplace_back(l.severity, text);
        }
        return out;
    }

    // Declared in the fixture so that helpers and tests share one client; fs_id_ stays 0 and mem_
    // null if SetUp stops early.
    StreamFSClient fc_;
    int fs_id_ = 0;
    MemChunkClient* mem_ = nullptr;
};

// Every operation once, on the frozen test clock: the exact Begin and End
// lines, their severities, and the results.
TEST_F(FacadeTest, BeginAndEndLinesOfEveryOperation) {
    const std::string fs = std::to_string(fs_id_);
    const size_t mark = log_.Lines().size();
    // One call with its expected return value and its two lines. The End line carries the client's
    // own code, while the return value is the facade's, so the two often differ. Severity is 1
    // unless a step says otherwise; opening and closing files end at 2.
    struct Step {
        std::function<int64_t()> call;
        int64_t result;
        std::string begin;
        std::string end;
        int end_severity = 1;
    };
    // Read before the table is built, because the expected GetFSInfo line is put together here and
    // not when its step runs. The steps ahead of it must therefore leave the map version alone.
    const uint64_t map_version = sim_.Map("DBFS").map_version();
    std::string buf(8, '\0');
    // The order matters, since each step works on what the earlier ones left. Creating "/d" or
    // "/f" twice logs 12626 or 12618 yet returns 0, while deleting a path that is gone returns
    // -11002. After "hello" is appended, Seek to 2 lets Read return 3 bytes of the 8 asked for,
    // and Pread from 1 returns 4. The last step mounts again after the unmount and must get the
    // same id back, although it names pool 5.
    const Step steps[] = {
        {[&] { return fc_.CreateDirectory(fs_id_, "/d"); }, 0, " CreateDirectory Begin: fs_id = " + fs + " dir_path = /d",
         " CreateDirectory End: fs_id = " + fs + " dir_path = /d ret = 0 duration = 0us"},
        {[&] { return fc_.CreateDirectory(fs_id_, "/d"); }, 0, " CreateDirectory Begin: fs_id = " + fs + " dir_path = /d",
         " CreateDirectory End: fs_id = " + fs + " dir_path = /d ret = 12626 duration = 0us"},
        {[&] { return fc_.RenameDirectory(fs_id_, "/d", "/e"); }, 0,
         " RenameDirectory Begin: fs_id = " + fs + " old_dir_path = /d new_dir_path = /e",
         " RenameDirectory End: fs_id = " + fs + " old_dir_path = /d new_dir_path = /e ret = 0 duration = 0us"},
        {[&] { return fc_.DeleteDirectory(fs_id_, "/e"); }, 0, " DeleteDirectory Begin: fs_id = " + fs + " dir_path = /e",
         " DeleteDirectory End: fs_id = " + fs + " dir_path = /e ret = 0 duration = 0us"},
        {[&] { return fc_.DeleteDirectory(fs_id_, "/e"); }, -11002, " DeleteDirectory Begin: fs_id = " + fs + " dir_path = /e",
         " DeleteDirectory End: fs_id = " + fs + " dir_path = /e ret = 12627 duration = 0us"},
        {[&] { return fc_.CreateFile(fs_id_, "/f"); }, 0, " CreateFile Begin: fs_id = " + fs + " file_path = /f",
         " CreateFile End: fs_id = " + fs + " file_path = /f ret = 0 duration = 0us"},
        {[&] { return fc_.CreateFile(fs_id_, "/f"); }, 0, " CreateFile Begin: fs_id = " + fs + " file_path = /f",
         " CreateFile End: fs_id = " + fs + " file_path = /f ret = 12618 duration = 0us"},
        {[&] { return fc_.RenameFile(fs_id_, "/f", "/g"); }, 0,
         " RenameFile Begin: fs_id = " + fs + " old_file_path = /f new_file_path = /g",
         " RenameFile End: fs_id = " + fs + " old_file_path = /f new_file_path = /g ret = 0 duration = 0us"},
        {[&] { return fc_.IsExist(fs_id_, "/g"); }, 0, " IsExist Begin: fs_id = " + fs + " file_path = /g",
         " IsExist End: fs_id = " + fs + " file_path = /g ret = 0 existed = 1 duration = 0us"},
        {[&] { return fc_.IsExist(fs_id_, "/f"); }, -11002, " IsExist Begin: fs_id = " + fs + " file_path = /f",
         " IsExist End: fs_id = " + fs + " file_path = /f ret = 0 existed = 0 duration = 0us"},
        {[&] {
             FileStat st;
             return fc_.GetFileStat(fs_id_, "/f", &st);
         },
         -11002, " GetFileStat Begin: fs_id = " + fs + " file_path = /f",
         " GetFileStat End: fs_id = " + fs + " file_path = /f ret = 12625 file_len = 0 last_modify = 0 duration = 0us"},
        {[&] { return fc_.OpenFile(fs_id_, "/g", kFileAuthWrite); }, 1,
         " OpenFile Begin: fs_id = " + fs + " file_path = /g file_auth = 2",
         " OpenFile End: fs_id = " + fs + " file_path = /g file_auth = 2 ret = 0 fd = 1 duration = 0us", 2},
        {[&] { return fc_.Append(1, "hello", 5); }, 5, " Append Begin: file_id = 1 data_length = 5",
         " Append End: file_id = 1 data_length = 5 ret = 0 duration = 0us"},
        {[&] { return fc_.Seek(1, 2); }, 0, " Seek Begin: file_id = 1 offset = 2",
         " Seek End: file_id = 1 offset = 2 ret = 0 duration = 0us"},
        {[&] { return fc_.Tell(1); }, 2, " Tell Begin: file_id = 1", " Tell End: file_id = 1 ret = 0 duration = 0us"},
        {[&] { return fc_.Read(1, 8, buf.data()); }, 3, " Read Begin: file_id = 1 length = 8",
         " Read End: file_id = 1 length = 8 ret = 0 duration = 0us"},
        {[&] { return fc_.Pread(1, 1, 8, buf.data()); }, 4, " Pread Begin: file_id = 1 offset = 1 length = 8",
         " Pread End: file_id = 1 offset = 1 length = 8 bytes_read = 4 ret = 0 duration = 0us"},
        {[&] { return fc_.CloseFile(1); }, 0, " CloseFile Begin: file_id = 1",
         " CloseFile End: file_id = 1 ret = 0 duration = 0us", 2},
        {[&] { return fc_.CloseFile(1); }, -12506, " CloseFile Begin: file_id = 1",
         " CloseFile End: file_id = 1 ret = 12506 duration = 0us", 2},
        {[&] {
             std::vector<std::string> out;
             return fc_.ListDirectory(fs_id_, "/", &out);
         },
         0, " ListDirectory Begin: fs_id = " + fs + " dir_path = /",
         " ListDirectory End: fs_id = " + fs + " dir_path = / dirs/files num = 1 duration = 0us"},
        {[&] { return fc_.DeleteFile(fs_id_, "/g"); }, 0, " DeleteFile Begin: fs_id = " + fs + " file_path = /g",
         " DeleteFile End: fs_id = " + fs + " file_path = /g ret = 0 duration = 0us"},
        {[&] { return fc_.DeleteFile(fs_id_, "/g"); }, -11002, " DeleteFile Begin: fs_id = " + fs + " file_path = /g",
         " DeleteFile End: fs_id = " + fs + " file_path = /g ret = 12625 duration = 0us"},
        {[&] { return fc_.CreateFS(3, "X"); }, -12534, " CreateFS Begin: pool_id = 3 fs_name = X",
         " CreateFS End: pool_id = 3 fs_name = X ret = 12534 duration = 0us"},
        {[&] { return fc_.DeleteFS(3, "X"); }, -12534, " DeleteFS Begin: pool_id = 3 fs_name = X",
         " DeleteFS End: pool_id = 3 fs_name = X ret = 12534 duration = 0us"},
        {[&] { return fc_.ReleaseFileLock(4); }, -12534, " ReleaseFileLock Begin: file_id = 4",
         " ReleaseFileLock End: file_id = 4 ret = 12534 duration = 0us"},
        {[&] {
             FSInfo info;
             return fc_.GetFSInfo("DBFS", &info);
         },
         0, " GetFSInfo Begin: fs_name = DBFS",
         " GetFSInfo End: ret = 0 fs_name = DBFS fsid = 1 data_pool_id = 1 meta_pool_id = 2 fs_version = 1 "
         "map_version = " + std::to_string(map_version) + " duration = 0us"},
        {[&] { return fc_.UnMountFS(fs_id_); }, 0, " UnMountFS Begin: fs_id = " + fs,
         " UnMountFS End: fs_id = " + fs + " ret = 0 duration = 0us"},
        {[&] { return fc_.UnMountFS(fs_id_); }, -12504, " UnMountFS Begin: fs_id = " + fs,
         " UnMountFS End: fs_id = " + fs + " ret = 12504 duration = 0us"},
        {[&] { return fc_.MountFS(5, "DBFS"); }, fs_id_, " MountFS Begin: pool_id = 5 fs_name = DBFS",
         " MountFS End: pool_id = 5 fs_name = DBFS ret = 0 duration = 0us"},
    };
    std::vector<std::pair<int, std::string>> want;
    for (const Step& s : steps) {
        const size_t at = log_.Lines().size();
        EXPECT_EQ(s.call(), s.result) << s.begin;
        const auto got = FrameLines(at);
        // Must be an ASSERT: the next two checks index got[0] and got[1].
        ASSERT_EQ(got.size(), 2u) << s.begin;
        EXPECT_EQ(got[0], std::make_pair(1, s.begin));
        EXPECT_EQ(got[1], std::make_pair(s.end_severity, s.end));
    }
    // Read left "llo" at the start of buf and Pread then wrote "ello" over it, so these four bytes
    // prove that Pread started at offset 1.
    EXPECT_EQ(buf.substr(0, 4), "ello");
    // Returned positive, unlike the -12534 that CreateFS, DeleteFS and ReleaseFileLock give for
    // the same code.
    EXPECT_EQ(fc_.GetLeaseTime(), 12534);
    (void)mark;
}

// The sign of the input does not matter: 12625 and -12627 both become -11002, and 12504 and -12530
// both come out negative. Only codes that change their number leave a trace line, which quotes the
// input with its sign; hence three lines for six calls.
TEST_F(FacadeTest, StandardisedCodes) {
    EXPECT_EQ(StandardizeErrCode(12625), -11002);
    EXPECT_EQ(StandardizeErrCode(-12627), -11002);
    EXPECT_EQ(StandardizeErrCode(12628), -12505);
    EXPECT_EQ(StandardizeErrCode(12504), -12504);
    EXPECT_EQ(StandardizeErrCode(-12530), -12530);
    EXPECT_EQ(StandardizeErrCode(0), 0);
    EXPECT_EQ(Count(0, "Error code '12625' was standardized to 11002"), 1u);
    EXPECT_EQ(Count(0, "Error code '-12627' was standardized to 11002"), 1u);
    EXPECT_EQ(Count(0, "Error code '12628' was standardized to 12505"), 1u);
    EXPECT_EQ(Count(0, "was standardized"), 3u);

    // The trace line comes after the operation's End line.
    EXPECT_EQ(fc_.DeleteFile(fs_id_, "/missing"), -11002);
    const long end = IndexOf(" DeleteFile End:");
    const long trace = IndexOf("Error code '12625' was standardized to 11002");
    // If the End line were not found and end were negative, the comparison below could pass for
    // nothing. The same trace text was also logged by the first call of this test, so the order
    // holds only when IndexOf reports the latest match.
    ASSERT_GE(end, 0);
    EXPECT_GT(trace, end);

    // Another client writes the inode.
    sim_.AddFault(streamfs::client::testing::MdsFault("DealOpenInodeRequest", 12628, 1));
    // The master's 12628 reaches the caller as -12505, while the End line keeps 12628 and shows fd
    // = 0, which is no valid file id.
    EXPECT_EQ(fc_.OpenFile(fs_id_, "/held", kFileAuthReadWrite), -12505);
    EXPECT_EQ(Count(2, " OpenFile End: fs_id = " + std::to_string(fs_id_) + " file_path = /held file_auth = 1 ret = 12628 fd = 0"),
              1u);
}

TEST_F(FacadeTest, IdsAreDescriptorsPlusOne) {
    MakeFile("/a", "0123456789");
    // MakeFile has closed its own id by now, so the lowest descriptor is free again and the first
    // open gets id 1.
    const int a = fc_.OpenFile(fs_id_, "/a", kFileAuthRead);
    EXPECT_EQ(a, 1) << "descriptor 0";
    const int b = fc_.OpenFile(fs_id_, "/a", kFileAuthRead);
    EXPECT_EQ(b, 2);
    char c[4] = {};
    EXPECT_EQ(fc_.Read(1, 3, c), 3);
    EXPECT_EQ(std::string(c, 3), "012");
    EXPECT_EQ(fc_.Tell(1), 3);
    EXPECT_EQ(fc_.Tell(2), 0) << "file id 2 is descriptor 1, a position of its own";
    // Id 0 would be descriptor -1 and id 9 is descriptor 8, which was not opened. Both must be
    // refused by each call that takes a file id, before it touches the buffer or a position.
    for (int bad : {0, 9}) {
        EXPECT_EQ(fc_.Pread(bad, 0, 1, c), -12506) << bad;
        EXPECT_EQ(fc_.Read(bad, 1, c), -12506) << bad;
        EXPECT_EQ(fc_.Append(bad, c, 1), -12506) << bad;
        EXPECT_EQ(fc_.Seek(bad, 0), -12506) << bad;
        EXPECT_EQ(fc_.Tell(bad), -12506) << bad;
        EXPECT_EQ(fc_.CloseFile(bad), -12506) << bad;
    }
    EXPECT_EQ(fc_.CloseFile(1), 0);
    EXPECT_EQ(fc_.CloseFile(2), 0);
    // Modes: 0 read-only (appends refused), 1 and 2 read-write.
    const int ro = fc_.OpenFile(fs_id_, "/a", kFileAuthRead);
    EXPECT_LT(fc_.Append(ro, "x", 1), 0);
    EXPECT_EQ(fc_.CloseFile(ro), 0);
    // Each mode appends one byte, and the refused append above added none, so the file grows from
    // 10 to 12 bytes, the length checked below.
    for (FileAuth auth : {kFileAuthReadWrite, kFileAuthWrite}) {
        const int rw = fc_.OpenFile(fs_id_, "/a", auth);
        EXPECT_EQ(fc_.Append(rw, "x", 1), 1) << auth;
        EXPECT_EQ(fc_.CloseFile(rw), 0);
    }
    FileStat st;
    // Preset to a value other than 0, so that the check below shows the call really writes
    // last_modify.
    st.last_modify = 77;
    EXPECT_EQ(fc_.GetFileStat(fs_id_, "/a", &st), 0);
    EXPECT_EQ(st.file_len, 12u);
    EXPECT_EQ(st.last_modify, 0u);
    // On failure GetFileStat clears both fields instead of leaving the old 5s, so a caller cannot
    // take stale numbers for an answer. A null stat is accepted and the call still returns 0.
    st.file_len = 5;
    st.last_modify = 5;
    EXPECT_EQ(fc_.GetFileStat(fs_id_, "/none", &st), -11002);
    EXPECT_EQ(st.file_len, 0u);
    EXPECT_EQ(st.last_modify, 0u);
    EXPECT_EQ(fc_.GetFileStat(fs_id_, "/a", nullptr), 0);
}

// GetFSInfo departs from the other calls on failure: its code comes back positive, so a caller
// testing for a negative result would miss it, and the caller's struct keeps what it held.
TEST_F(FacadeTest, FsInfoUnchangedResult) {
    FSInfo info;
    EXPECT_EQ(fc_.GetFSInfo("DBFS", &info), 0);
    EXPECT_EQ(info.fs_id, 1u);
    EXPECT_EQ(info.fs_name, "DBFS");
    EXPECT_EQ(info.data_pool_id, 1u);
    EXPECT_EQ(info.meta_pool_id, 2u);
    FSInfo kept;
    kept.fs_id = 42;
    kept.fs_name = "kept";
    const int r = fc_.GetFSInfo("NOPE", &kept);
    EXPECT_GT(r, 0) << "the client's code, not negated";
    EXPECT_EQ(kept.fs_id, 42u);
    EXPECT_EQ(kept.fs_name, "kept");
    EXPECT_EQ(fc_.GetFSInfo("DBFS", nullptr), 0);
}

TEST_F(FacadeTest, ListingPutsDirectoriesFirstBehindWhatOutHolds) {
    ASSERT_EQ(fc_.CreateDirectory(fs_id_, "/l"), 0);
    ASSERT_EQ(fc_.CreateDirectory(fs_id_, "/l/a"), 0);
    ASSERT_EQ(fc_.CreateFile(fs_id_, "/l/b"), 0);
    ASSERT_EQ(fc_.CreateDirectory(fs_id_, "/l/c"), 0);
    std::vector<std::string> out = {"x", "y"};
    EXPECT_EQ(fc_.ListDirectory(fs_id_, "/l", &out), 0);
    // Directories carry a trailing slash and come before files, so "c/" precedes "b" although the
    // names sort the other way. The two entries already in out stay in front.
    EXPECT_EQ(out, (std::vector<std::string>{"x", "y", "a/", "c/", "b"}));
    // The logged number is the size of out after the call, 2 old entries plus 3 new ones, not the
    // number listed. With a null out it is 0.
    EXPECT_EQ(Count(1, " dir_path = /l dirs/files num = 5 duration = "), 1u);

    // No file system is mounted under this id, so the call fails and must not clear or extend out.
    EXPECT_LT(fc_.ListDirectory(fs_id_ + 7, "/l", &out), 0);
    EXPECT_EQ(out.size(), 5u) << "a failure leaves out";
    EXPECT_EQ(fc_.ListDirectory(fs_id_, "/l", nullptr), 0);
    EXPECT_EQ(Count(1, " dir_path = /l dirs/files num = 0 duration = "), 1u);
}

// The chunk reads and appends move the test clock by a case's amount, so the
// facade's measured time is exact.
TEST_F(FacadeTest, SlowCallWarnings) {
    MakeFile("/s", std::string(64, 's'));
    const int id = fc_.OpenFile(fs_id_, "/s", kFileAuthReadWrite);
    ASSERT_GT(id, 0);
    std::atomic<uint64_t> step_us{50000};
    // The hook moves the clock by step_us in nanoseconds: 50000 us becomes 50,000,000 ns. It is
    // installed after MakeFile, so that file's append costs no time. Each call below makes one
    // chunk request, otherwise its duration would be a multiple of the step.
    auto advance = [&](uint64_t) { clock_.Advance(step_us.load() * 1000); };
    mem_->SetSubmitHook(MemChunkClient::kRead, advance);
    mem_->SetSubmitHook(MemChunkClient::kAppend, advance);
    char buf[8];

    EXPECT_EQ(fc_.Pread(id, 0, 8, buf), 8);
    EXPECT_EQ(Count(3, "us was costed for"), 0u) << "exactly 50,000 us is not slow";
    EXPECT_EQ(Count(1, " Pread End: file_id = " + std::to_string(id) + " offset = 0 length = 8 bytes_read = 8 ret = 0 "
                       "duration = 50000us"),
              1u);

    // One microsecond over the limit is enough, which pins the comparison as strictly greater than
    // 50,000 us.
    step_us = 50001;
    EXPECT_EQ(fc_.Pread(id, 0, 8, buf), 8);
    EXPECT_EQ(Count(3, "50001us was costed for PReading. file_id = " + std::to_string(id) +
                           " offset = 0 length = 8 bytes_read = 8 ret = 0"),
              1u);
    // The warning is written directly before the End line of the same call, with nothing between
    // them.
    EXPECT_EQ(IndexOf("us was costed for PReading") + 1, IndexOf("duration = 50001us"));
    // The clock has moved only about 50 ms since the first warning, so this equally slow call
    // stays silent.
    EXPECT_EQ(fc_.Pread(id, 8, 8, buf), 8);
    EXPECT_EQ(Count(3, "us was costed for PReading"), 1u) << "one line per 10 s";

    EXPECT_EQ(fc_.Read(id, 8, buf), 8);
    EXPECT_EQ(fc_.Read(id, 8, buf), 8);
    EXPECT_EQ(Count(3, "50001us was costed for Reading. file_id = " + std::to_string(id) + " length = 8 ret = 0"), 2u)
        << "sequential reads are not limited";

    // Two slow appends give one line, so appends are limited as positional reads are. That line
    // appears although a PReading warning came moments before, so the two do not share one limit.
    EXPECT_EQ(fc_.Append(id, "abc", 3), 3);
    EXPECT_EQ(fc_.Append(id, "abc", 3), 3);
    EXPECT_EQ(Count(3, "50001us was costed for Appending. file_id = " + std::to_string(id) + " data_length = 3 ret = 0"),
              1u);
    // The hooks refer to locals of this test, so they are removed before those go out of scope;
    // the close then runs without them.
    mem_->SetSubmitHook(MemChunkClient::kRead, nullptr);
    mem_->SetSubmitHook(MemChunkClient::kAppend, nullptr);
    EXPECT_EQ(fc_.CloseFile(id), 0);
}

// What the client's 32 bits cannot carry is refused, never cut to another
// offset or length.
TEST_F(FacadeTest, OffsetsAndLengthsBeyond32BitsAreRefused) {
    MakeFile("/w", "abcdef");
    const int id = fc_.OpenFile(fs_id_, "/w", kFileAuthReadWrite);
    ASSERT_GT(id, 0);
    std::atomic<int> sent{0};
    mem_->SetSubmitHook(MemChunkClient::kRead, [&](uint64_t) { sent.fetch_add(1); });
    mem_->SetSubmitHook(MemChunkClient::kAppend, [&](uint64_t) { sent.fetch_add(1); });
    char buf[4];
    // The first two cases have an offset or a length that does not fit by itself. In the other
    // three both fit but their sum is exactly 2^32, as in 4294967292 + 4, so the end of the range
    // has to be checked as well.
    struct Case {
        uint64_t offset, length;
    } preads[] = {{k4G, 1}, {0, k4G}, {k4G - 1, 1}, {k4G - 4, 4}, {1, k4G - 1}};
    for (const Case& c : preads) {
        EXPECT_EQ(fc_.Pread(id, c.offset, c.length, buf), -12305) << c.offset << " " << c.length;
    }
    EXPECT_EQ(fc_.Read(id, k4G, buf), -12305);
    // buf holds 4 bytes, so the length must be refused before any data is read from it; otherwise
    // the append would run far past the array.
    EXPECT_EQ(fc_.Append(id, buf, k4G), -12305);
    EXPECT_EQ(fc_.Seek(id, k4G), -12305);
    EXPECT_EQ(sent.load(), 0) << "nothing reached the chunks";
    // The refused Read and Seek must not have moved the position.
    EXPECT_EQ(fc_.Tell(id), 0);
    // The largest that fits goes through.
    EXPECT_EQ(fc_.Pread(id, 2, 3, buf), 3);
    EXPECT_EQ(fc_.Seek(id, k4G - 1), 0);
    EXPECT_EQ(fc_.Tell(id), static_cast<int64_t>(k4G - 1)) << "positions up to 2^32 - 1, not negative";
    // This range ends at 2^32 - 1, one below the refused sums, so it passes the check and simply
    // finds no data.
    EXPECT_EQ(fc_.Pread(id, k4G - 2, 1, buf), 0) << "past the end";
    mem_->SetSubmitHook(MemChunkClient::kRead, nullptr);
    mem_->SetSubmitHook(MemChunkClient::kAppend, nullptr);
    EXPECT_EQ(fc_.CloseFile(id), 0);
}

// UnInit while an append's first piece is parked in the chunk client: the
// append returns an error with nothing left waiting, and a call after it
// fails at once.
TEST_F(FacadeTest, AnUnInitDuringAnAppendEndsItAndACallAfterItFails) {
    // With pieces of 50 bytes the 100-byte append needs two. One script is pushed, so only the
    // first piece is parked and the second is still to be sent when the stop arrives.
    ClientConfigs::GetInstance()->configs->sfs_client_max_append_io_size = 50;
    const int id = fc_.OpenFile(fs_id_, "/u", kFileAuthWrite);
    ASSERT_GT(id, 0);
    MemChunkClient::Script parked;
    parked.park = true;
    mem_->PushScript(MemChunkClient::kAppend, parked);
    const std::string data(100, 'u');
    // Starts at 1, which neither a full append nor the expected error would give, so a result that
    // was not stored cannot pass.
    std::atomic<int64_t> appended{1};
    std::thread append([&] { appended.store(fc_.Append(id, data.data(), data.size())); });
    ASSERT_TRUE(WaitFor([&] { return mem_->parked() == 1; }));
    // Runs on its own thread because the append is still parked and is released only further down.
    // Waiting for stopping() makes sure that Tell below meets a client already shutting down.
    std::thread uninit([&] { fc_.UnInit(); });
    ASSERT_TRUE(WaitFor([&] { return fc_.client()->stopping(); }));
    EXPECT_EQ(fc_.Tell(id), -error::kErrorClientIsAlreadyReleased);
    mem_->ReleaseParked();
    // Both threads must end before the result is read and before the locals they refer to go away.
    // The append reports the error, not a partial count.
    append.join();
    uninit.join();
    EXPECT_EQ(appended.load(), -error::kErrorClientIsAlreadyReleased);
}

// Leaves out the Init and mount of the other fixture, so each test sets up its own facade and
// decides when Init runs.
class FacadeInitTest : public FacadeSimTest {};

// One reply to the client id application is held back, which keeps Init waiting for as long as the
// test likes. Later Init calls return 0 with the same client, even after UnInit, so a 0 from a
// repeated Init does not show that the client is running.
TEST_F(FacadeInitTest, InitWaitsForTheGrantAndOnlyOnce) {
    tools::SimFault hold;
    hold.server = tools::Master(0);
    hold.method = "DealApplyClientIDRequest";
    hold.count = 1;
    hold.withhold = true;
    sim_.AddFault(hold);
    StreamFSClient fc;
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(fc.Init(), 0);
        done = true;
    });
    // Once the request has reached the master and its reply is held, the check that Init has not
    // returned means something; before that, the thread might not even have started.
    ASSERT_TRUE(sim_.WaitWithheld(1, std::chrono::seconds(60)));
    // Init is still polling: the lease has not been granted.
    EXPECT_FALSE(done.load());
    sim_.ReleaseWithheld();
    t.join();
    ASSERT_TRUE(fc.client());
    EXPECT_EQ(fc.client()->state(), streamfs::client::Client::kStateRunning);
    auto first = fc.client();
    EXPECT_EQ(fc.Init(), 0);
    EXPECT_EQ(fc.client(), first) << "no second client";
    fc.UnInit();
    EXPECT_EQ(fc.Init(), 0) << "a stopped client stays held";
    EXPECT_EQ(fc.client(), first);
}

// No master grants the lease (every master stopped): Init keeps waiting,
// until the process is asked to stop.
std::atomic<bool> g_stop_asked{false};

TEST_F(FacadeInitTest, AStopAskedDuringTheWaitForTheLeaseEndsInit) {
    ASSERT_EQ(sim_.StopServer(tools::Master(0)), "");
    // The check belongs to the class, not to one facade, so it is set before Init starts and
    // removed at the end, or it would carry over to later tests.
    StreamFSClient::SetStopCheck([] { return g_stop_asked.load(); });
    StreamFSClient fc;
    std::atomic<bool> done{false};
    // A plain int is enough, as it is read only after the join. Its start value of 1 is no result
    // the test accepts.
    int r = 1;
    std::thread t([&] {
        r = fc.Init();
        done = true;
    });
    // The client has tried the master and found nobody.
    ASSERT_TRUE(streamfs::client::testing::WaitFor([&] { return Count(3, "Call Apply Client Id returns r=") > 0; }));
    EXPECT_FALSE(done.load());
    g_stop_asked = true;
    t.join();
    StreamFSClient::SetStopCheck(nullptr);
    g_stop_asked = false;
    EXPECT_EQ(r, -12529);
    // After this failed Init the facade holds no client, in contrast to UnInit, which keeps the
    // stopped one.
    EXPECT_FALSE(fc.client()) << "the client was stopped and dropped";
    EXPECT_EQ(Count(3, "Stop asked while waiting for the client's lease; the client stops."), 1u);
}

}  // namespace
}  // namespace moruk::tevo::store::fc
