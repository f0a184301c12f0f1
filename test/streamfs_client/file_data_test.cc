// Four threads, each appending pieces of random sizes to a file of its own
// and reading it back at random offsets through the blocking calls, over
// chunks of 128 KiB with failures injected into the chunk client (appends
// that land and fail, that fail, 12115, 12302; failed reads); the file is
// compared with a model after every operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/error/error_code.h"
#include "streamfs_client/file_rw_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using testing::Bytes;
using testing::MemChunkClient;

// Each thread owns one descriptor and one model string, while all of them share the client and the
// queue of scripted chunk failures. An operation may queue a failure, then appends or reads, and
// then a random positioned read is compared with the model. The blocking calls must hide the
// failures: each has to return 0 with the right bytes. After the join, the main thread compares
// what is stored with the models.
constexpr uint32_t kChunk = 131072;

class FileDataTest : public testing::FileRwTest {
protected:
    // Set in the constructor so that the value is in place before SetUp runs.
    FileDataTest() { chunk_size_ = kChunk; }
};

TEST_F(FileDataTest, FourWritersAndReadersAgreeWithTheModel) {
    settings_->configs->sfs_client_op_retry_period_ms = 0;
    // Below the largest append, so one call is split: 100000 bytes need at least three pieces,
    // 49152, 49152 and 1696. The read limit likewise cuts 70000 bytes into at least four.
    settings_->configs->sfs_client_max_append_io_size = 48 * 1024;
    settings_->configs->sfs_client_max_read_io_size = 20 * 1024;
#if defined(__SANITIZE_THREAD__)
    constexpr int kOps = 40;
#else
    constexpr int kOps = 80;
#endif
    constexpr int kThreads = 4;
    std::vector<uint32_t> fds;
    for (int t = 0; t < kThreads; ++t) fds.push_back(OpenRw("/d" + std::to_string(t)));
    // Sized before the threads start and not resized after, so each thread can use its own element
    // without a lock.
    std::vector<std::string> models(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(1234 + t);
            const uint32_t fd = fds[t];
            std::string& model = models[t];
            auto check = [&](const char* what, int op) {
                // The offset may lie up to 100 bytes past the end, where the read must succeed
                // with no data. The comparison tests ofs first because substr throws beyond the
                // end.
                std::uniform_int_distribution<uint32_t> at(0, static_cast<uint32_t>(model.size()) + 100);
                const uint32_t ofs = at(rng);
                const uint32_t len = std::uniform_int_distribution<uint32_t>(0, 70000)(rng);
                std::string out;
                ASSERT_EQ(PRead(fd, ofs, len, &out), 0) << what << " op " << op;
                ASSERT_EQ(out, ofs < model.size() ? model.substr(ofs, len) : std::string())
                    << what << " op " << op << " ofs " << ofs << " len " << len;
            };
            for (int op = 0; op < kOps; ++op) {
                // Values 4 and 5 queue nothing. A script waits for the next call of its kind,
                // which may come from a later operation or another thread.
                switch (rng() % 6) {
                    case 0:
                        mem_->PushScript(MemChunkClient::kAppend,
                                         {.ret = -error::kErrorConnectFail, .lands = (rng() % 2) == 0});
                        break;
                    case 1:
                        mem_->PushScript(MemChunkClient::kAppend, {.ret = -error::kErrorChunkIsAlreadySealed});
                        break;
                    case 2:
                        mem_->PushScript(MemChunkClient::kAppend, {.ret = -error::kErrorNoChunkToBeAppended});
                        break;
                    case 3:
                        mem_->PushScript(MemChunkClient::kRead, {.ret = -error::kErrorChunkIsNotExist});
                        break;
                    default:
                        break;
                }
                if (rng() % 3 != 0) {
                    const std::string data =
                        Bytes(std::uniform_int_distribution<size_t>(1, 100000)(rng), static_cast<uint32_t>(rng()));
                    uint32_t n = 0;
                    ASSERT_EQ(Append(fd, data, &n), 0) << "op " << op;
                    ASSERT_EQ(n, data.size());
                    // The model grows only after the whole piece is reported written.
                    model += data;
                    check("after append", op);
                } else {
                    // A sequential read from a random position.
                    const auto pos = std::uniform_int_distribution<uint32_t>(
                        0, static_cast<uint32_t>(model.size()))(rng);
                    ASSERT_EQ(client_->Seek(fd, pos), 0);
                    std::string buf(std::uniform_int_distribution<uint32_t>(1, 50000)(rng), '\0');
                    uint32_t got = 0;
                    ASSERT_EQ(client_->Read(fd, static_cast<uint32_t>(buf.size()), buf.data(), &got), 0);
                    // This also checks got: with 100 bytes, position 90 and a buffer of 50,
                    // exactly 10 must arrive.
                    ASSERT_EQ(buf.substr(0, got), model.substr(pos, buf.size())) << "op " << op;
                    check("after read", op);
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        // Stored(), Chunks() and State() look at file_, so it is pointed at each file in turn.
        OnClient([&] { file_ = client_->GetOpenedFile(fds[t]); });
        EXPECT_EQ(Stored(), models[t]) << t;
        for (const FileChunkInfo& c : Chunks()) EXPECT_LE(c.chunk_len, kChunk);
        EXPECT_EQ(State(), kFileIdle);
    }
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
