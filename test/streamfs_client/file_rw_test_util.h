// The fixture of the read and append tests: "DBFS" mounted over the
// simulated metadata servers and the in-memory chunk client with a chunk size
// of the case's choosing; files opened through the client or entered with
// chunks made in the chunk client, the blocking calls, and what the file and
// the chunk client hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "streamfs/client/file.h"
#include "streamfs_client/file_ops_test_util.h"

namespace moruk::tevo::streamfs::client::testing {

// n bytes that differ from those of another seed and position.
inline std::string Bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

class FileRwTest : public FileOpsTest {
protected:
    void BeforeMount() override { MemChunkClient::Last()->SetChunkSize(chunk_size_); }
    void TearDown() override {
        file_.reset();
        FileOpsTest::TearDown();
    }

    // Opens (creating when missing) path, inside "DBFS", through the
    // client; its descriptor.
    uint32_t OpenRw(const std::string& path = "/f") {
        uint32_t fd = 0xFFFFFFFF;
        EXPECT_EQ(client_->OpenFile(fs_id_, path, fd, kFileOpenReadWrite), 0);
        OnClient([&] { file_ = client_->GetOpenedFile(fd); });
        return fd;
    }
    // A chunk of the chunk client holding data, as an entry of a file.
    FileChunkInfo Chunk(const std::string& data, bool sealed = true) {
        FileChunkInfo c;
        c.chunk_id = mem_->AddChunk(data, sealed);
        c.chunk_len = static_cast<uint32_t>(data.size());
        c.is_sealed = sealed;
        return c;
    }
    // Enters a file of these chunks over a new inode of the simulator, not
    // opened there; its number goes to inj_ino_.
    uint32_t Inject(const std::vector<FileChunkInfo>& chunks, const std::string& path = "DBFS/inj") {
        EXPECT_TRUE(sim_.CreatePath(path, ::streamfs::FILE));
        inj_ino_ = Ino(path);
        Inode inode;
        inode.i_no = inj_ino_;
        inode.chunks = chunks;
        std::weak_ptr<File> file;
        const uint32_t fd = InjectFile(fs_, path, inode, &file);
        file_ = file.lock();
        return fd;
    }
    // The positional read's result; the bytes read to *out.
    int PRead(uint32_t fd, uint32_t ofs, uint32_t len, std::string* out) {
        std::string buf(len, '\0');
        uint32_t got = 0xFFFFFFFF;
        const int r = client_->PRead(fd, ofs, len, buf.data(), &got);
        EXPECT_LE(got, len);
        buf.resize(std::min(got, len));
        *out = buf;
        return r;
    }
    int Append(uint32_t fd, const std::string& data, uint32_t* written = nullptr) {
        uint32_t n = 0xFFFFFFFF;
        const int r = client_->Append(fd, data.data(), static_cast<uint32_t>(data.size()), &n);
        if (written != nullptr) *written = n;
        return r;
    }
    int32_t State() {
        int32_t s = -1;
        OnClient([&] { s = file_->state_; });
        return s;
    }
    std::vector<FileChunkInfo> Chunks() {
        std::vector<FileChunkInfo> c;
        OnClient([&] { c = file_->inode_.chunks; });
        return c;
    }
    // The file as the chunk client holds it: its chunks' bytes in order.
    std::string Stored() {
        std::string s;
        for (const FileChunkInfo& c : Chunks()) {
            auto chunk = mem_->GetChunk(c.chunk_id);
            EXPECT_TRUE(chunk.has_value());
            if (chunk) s += chunk->data;
        }
        return s;
    }

    uint32_t chunk_size_ = 1u << 20;
    uint64_t inj_ino_ = 0;
    std::shared_ptr<File> file_;
};

}  // namespace moruk::tevo::streamfs::client::testing
