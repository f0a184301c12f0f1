/*
 * Runs the metadata-server calls against a scripted test server and checks the result, the request
 * bytes, the log lines, the latency sample and the outputs. A table pairs a maker for each call
 * with the request the server must then have recorded, and two tests walk it: one with the server
 * answering 0 and non-zero r, one with nothing listening. The other tests build single calls to
 * pin down when payloads are stored, what an answer without a header does, how listings append,
 * how failures are silenced, when an inode is copied and how log ids are given out.
 */
#include "streamfs/client/coroutines/co_mds.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error_code.h"
#include "fixtures/free_port.h"
#include "fixtures/log_capture.h"
#include "streamfs/client/coroutines/call_test_util.h"

namespace moruk::tevo::streamfs::client {
namespace {

using common::coroutine::CoroutineBase;
using google::protobuf::Message;
using testing::CountLines;
using testing::RunCall;
using testing::Samples;
using Script = streamfs::testing::StreamFsTestServer::Script;

// Where the calls write their answers; each starts with values no answer
// gives, so a write shows.
struct Outputs {
    // True is only a marker here, since an answer without the field stores false. A test whose
    // answer says true has to set this to false first, or the write would not show.
    bool exist = true;
    uint64_t inode_no = 777;
    // Number 555, modify time 5, no chunks.
    Inode inode{555, 5, {}};
    std::vector<DirEntry> entries{{1, "/fs/before"}};
};

// The six numbers differ from each other and from those of Inodes (3 to 8 here, 13 to 18 there),
// so a header with two fields swapped, or filled from the wrong kind of shard, cannot match.
NamesShardInfo Names(const std::string& addr) {
    NamesShardInfo s;
    s.mds_id = 3;
    s.fs_ver = 4;
    s.map_ver = 5;
    s.addr = addr;
    s.client_id = 6;
    s.fs_id = 7;
    s.shard_ver = 8;
    return s;
}

// Same fields as Names, each number ten higher.
InodesShardInfo Inodes(const std::string& addr) {
    InodesShardInfo s;
    s.mds_id = 13;
    s.fs_ver = 14;
    s.map_ver = 15;
    s.addr = addr;
    s.client_id = 16;
    s.fs_id = 17;
    s.shard_ver = 18;
    return s;
}

// The header a request routed by shard must carry.
template <typename Shard>
::streamfs::MetaOPCommon Header(const Shard& s, ::streamfs::VersionType type) {
    ::streamfs::MetaOPCommon h;
    // Set field by field rather than through the shard's ToProtoOpComm, which the calls use, so
    // the expected header does not depend on the function under test.
    h.set_client_id(s.client_id);
    h.set_mds_id(s.mds_id);
    h.set_fs_id(s.fs_id);
    h.set_fs_ver(s.fs_ver);
    // The shard's map_ver travels as fsmap_ver, next to fs_ver; here they are 5 and 4 for a name
    // shard, 15 and 14 for an inode shard.
    h.set_fsmap_ver(s.map_ver);
    // The shard version is a nested message. Its type tells a name shard's version from an inode
    // shard's, and it is the one part of the header that the shard argument does not supply.
    h.mutable_shard_ver()->set_type(type);
    h.mutable_shard_ver()->set_ver(s.shard_ver);
    return h;
}

// The number is 5 * 2^32 + 1 = 21474836481, so a cut to 32 bits anywhere on the way would show up
// as 1. One chunk is sealed and one is not, so both values of the flag appear in the log text.
const Inode kChunkyInode{0x500000001ull, 1700000000, {{11, 4096, true}, {12, 7, false}}};

// One call and all that is expected of it. Both functions take the address because the shard
// record, and so the call, can only be built once the test knows which host to use. The interface
// name and the method are separate because they can differ: the close by number logs
// DealCloseFileWithInodeNum but goes out as DealCloseFileRequest.
struct Case {
    const char* interface_name;  // in the log lines
    const char* method;          // on the wire
    const char* counter;
    std::string args;
    // Makes the call for addr, writing into out.
    std::function<std::shared_ptr<CoroutineBase>(const std::string& addr, Outputs* out)> make;
    // The request the server must see from a call made for addr.
    std::function<std::string(const std::string& addr)> request;
};

// A new call class belongs in this table: a case here puts it through the request, counter, log
// and connect-failure checks without further test code.
std::vector<Case> Cases() {
    // Builds the request function for the calls that send only a header and a path. The message
    // passed in just selects the type; it is captured by value, and the inner lambda is mutable
    // because it fills that copy. Both fields are overwritten on each run, so repeated runs for
    // one address give the same bytes.
    auto path_request = [](auto msg, const char* path) {
        return [msg, path](const std::string& addr) mutable {
            *msg.mutable_info() = Header(Names(addr), ::streamfs::NAME_SHARD_VERSION);
            msg.set_path(path);
            return msg.SerializeAsString();
        };
    };
    // file_len is not a field given to the inode above but the sum of its chunk lengths: 4096 + 7
    // = 4103.
    const std::string inode_text =
        "Inode(i_no=21474836481, file_len=4103, modify_time=1700000000, chunks=[(chunk_id=11, "
        "len=4096, is_sealed=true), (chunk_id=12, len=7, is_sealed=false)])";
    std::vector<Case> cases = {
        {"DealCreateDir", "DealCreateDirRequest", "mds_create_dir_lat", "dir_path=/fs/d",
         [](const std::string& a, Outputs*) {
             return std::make_shared<CoDealCreateDirBRPC_MDS>(Names(a), "/fs/d");
         },
         path_request(::streamfs::CreateDirRequest(), "/fs/d")},
        {"DealCreateFile", "DealCreateFileRequest", "mds_create_lat", "file_path=/fs/f",
         [](const std::string& a, Outputs*) {
             return std::make_shared<CoDealCreateFileBRPC_MDS>(Names(a), "/fs/f");
         },
         path_request(::streamfs::CreateFileRequest(), "/fs/f")},
        {"DealDeleteFile", "DealDeleteFileRequest", "mds_delete_lat", "file_path=/fs/g",
         [](const std::string& a, Outputs*) {
             return std::make_shared<CoDealDeleteFileBRPC_MDS>(Names(a), "/fs/g");
         },
         path_request(::streamfs::DeleteFileRequest(), "/fs/g")},
        {"DealDeleteDir", "DealDeleteDirRequest", "mds_delete_dir_lat", "file_path=/fs/e",
         [](const std::string& a, Outputs*) {
             return std::make_shared<CoDealDeleteDirBRPC_MDS>(Names(a), "/fs/e");
         },
         path_request(::streamfs::DeleteDirRequest(), "/fs/e")},
        {"DealRenameFile", "DealRenameFileRequest", "mds_rename_lat",
         "old_path=/fs/a, new_path=/fs/b",
         [](const std::string& a, Outputs*) {
             // Both paths travel in one request, and the single shard passed is the one that
             // routes it.
             return std::make_shared<CoDealRenameFileBRPC_MDS>(Names(a), "/fs/a", "/fs/b");
         },
         [](const std::string& a) {
             ::streamfs::RenameFileRequest m;
             *m.mutable_info() = Header(Names(a), ::streamfs::NAME_SHARD_VERSION);
             m.set_old_path("/fs/a");
             m.set_new_path("/fs/b");
             return m.SerializeAsString();
         }},
        {"DealRenameDir", "DealRenameDirRequest", "mds_rename_dir_lat",
         "old_path=/fs/x, new_path=/fs/y",
         [](const std::string& a, Outputs*) {
             return std::make_shared<CoDealRenameDirBRPC_MDS>(Names(a), "/fs/x", "/fs/y");
         },
         [](const std::string& a) {
             ::streamfs::RenameDirRequest m;
             *m.mutable_info() = Header(Names(a), ::streamfs::NAME_SHARD_VERSION);
             m.set_old_path("/fs/x");
             m.set_new_path("/fs/y");
             return m.SerializeAsString();
         }},
        {"DealQueryPath", "DealQueryPathRequest", "mds_query_path_lat", "path=/fs/q",
         [](const std::string& a, Outputs* o) {
             return std::make_shared<CoDealQueryPathBRPC_MDS>(Names(a), "/fs/q", &o->exist);
         },
         path_request(::streamfs::QueryPathRequest(), "/fs/q")},
        {"DealQueryInodeNo", "DealQueryInodeNoRequest", "mds_query_inode_lat", "path=/fs/n",
         [](const std::string& a, Outputs* o) {
             return std::make_shared<CoDealQueryInodeNoBRPC_MDS>(Names(a), "/fs/n", &o->inode_no);
         },
         path_request(::streamfs::QueryInodeNoRequest(), "/fs/n")},
        {"DealList", "DealListRequest", "mds_list_lat", "",
         [](const std::string& a, Outputs* o) {
             // CoDealListBRPC_MDS does not override LogArguments, so the args text of this case is
             // empty and its log lines end in "(args: )".
             return std::make_shared<CoDealListBRPC_MDS>(Names(a), "/fs/dir", "/fs/dir/m", 4096,
                                                         &o->entries);
         },
         [](const std::string& a) {
             ::streamfs::ListRequest m;
             *m.mutable_info() = Header(Names(a), ::streamfs::NAME_SHARD_VERSION);
             m.set_dir_path("/fs/dir");
             m.set_start("/fs/dir/m");
             m.set_max_count(4096);
             return m.SerializeAsString();
         }},
        {"DealOpenInode", "DealOpenInodeRequest", "mds_open_lat", "i_no=21474836481, mode=2",
         [](const std::string& a, Outputs* o) {
             return std::make_shared<CoDealOpenInodeBRPC_MDS>(Inodes(a), 0x500000001ull,
                                                              kFileOpenQuery, &o->inode);
         },
         [](const std::string& a) {
             ::streamfs::OpenInodeRequest m;
             *m.mutable_info() = Header(Inodes(a), ::streamfs::INODE_SHARD_VERSION);
             m.set_i_no(0x500000001ull);
             // The client's kFileOpenQuery, printed as mode=2 in the log, must arrive as the
             // protocol's MODE_QUERY.
             m.set_mode(::streamfs::MODE_QUERY);
             return m.SerializeAsString();
         }},
        {"DealUpdateInodeRequest", "DealUpdateInodeRequest", "mds_update_lat",
         "inode=" + inode_text,
         [](const std::string& a, Outputs*) {
             return std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(Inodes(a), kChunkyInode);
         },
         [](const std::string& a) {
             ::streamfs::UpdateInodeRequest m;
             *m.mutable_info() = Header(Inodes(a), ::streamfs::INODE_SHARD_VERSION);
             m.set_inode_no(kChunkyInode.i_no);
             // The expected record comes from the inode's own ToProto, so it follows any change
             // made to that mapping.
             kChunkyInode.ToProto(m.mutable_inode_info());
             return m.SerializeAsString();
         }},
        {"DealCloseFile", "DealCloseFileRequest", "mds_close_lat",
         "inode=" + inode_text + ", mode=1",
         [](const std::string& a, Outputs*) {
             // The call keeps a pointer to the inode and runs after this lambda has returned, so
             // the inode must outlive the lambda; a plain local would leave the pointer dangling.
             // It is a copy because the constructor takes a non-const reference and kChunkyInode
             // is const.
             static Inode inode = kChunkyInode;
             return std::make_shared<CoDealCloseFileBRPC_MDS>(Inodes(a), inode, kFileOpenReadWrite);
         },
         [](const std::string& a) {
             ::streamfs::CloseFileRequest m;
             *m.mutable_info() = Header(Inodes(a), ::streamfs::INODE_SHARD_VERSION);
             m.set_inode_no(kChunkyInode.i_no);
             m.set_mode(::streamfs::MODE_RW);
             return m.SerializeAsString();
         }},
        {"DealCloseFileWithInodeNum", "DealCloseFileRequest", "mds_close_lat",
         "i_no=21474836481, mode=1",
         [](const std::string& a, Outputs*) {
             return std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(Inodes(a), kChunkyInode.i_no,
                                                                    kFileOpenReadWrite);
         },
         [](const std::string& a) {
             ::streamfs::CloseFileRequest m;
             *m.mutable_info() = Header(Inodes(a), ::streamfs::INODE_SHARD_VERSION);
             // The same request as in the case before: the two closes differ only in the interface
             // name and the argument text they log.
             m.set_inode_no(kChunkyInode.i_no);
             m.set_mode(::streamfs::MODE_RW);
             return m.SerializeAsString();
         }},
    };
    return cases;
}

// Spelled out here in full, so a change to the wording in PreEntry has to be repeated here.
std::string TraceLine(const Case& c, const std::string& addr) {
    return "Call MDS interface '" + std::string(c.interface_name) + "' on host:'" + addr +
           "'. (args: " + c.args + ")";
}

// Unlike the trace line, this one has no space between the period and "(args:". For r = 12607 the
// middle reads "failed with r=12607.(args: ".
std::string FailureLine(const Case& c, const std::string& addr, int r) {
    return "Call MDS interface '" + std::string(c.interface_name) + "' on host:'" + addr +
           "' failed with r=" + std::to_string(r) + ".(args: " + c.args + ")";
}

class MdsCallTest : public testing::CallTest {};

// Each case runs three times, and the captured log and the outputs are new for each run.
TEST_F(MdsCallTest, RequestsCountersArgumentTextsAndTheFailureLine) {
    const std::string addr = server_.addr();
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.interface_name);
        // The negative code shows that any non-zero r counts as a failure, whatever its sign, and
        // comes back unchanged.
        for (int32_t r : {0, 12607, -12607}) {
            SCOPED_TRACE(r);
            server_.SetScript(c.method, {.r = r});
            // Counts are compared with their value before the run, because the server's records
            // and the samples add up over the loop, and the two closes use the same method.
            const size_t before = server_.Calls(c.method);
            const size_t samples = Samples().size();
            test::LogCapture log;
            Outputs out;
            EXPECT_EQ(RunCall(env_, c.make(addr, &out)), r);
            // The records and the samples are read only after the environment has gone idle.
            env_.WaitIdle();
            auto records = server_.Records(c.method);
            ASSERT_EQ(records.size(), before + 1);
            // Compared as serialized bytes, so a field too many fails the test as well as a
            // missing or wrong one.
            EXPECT_EQ(records.back().request, c.request(addr));
            auto all = Samples();
            // Exactly one latency sample per call, for failed calls as well as successful ones.
            ASSERT_EQ(all.size(), samples + 1);
            EXPECT_EQ(all.back().first, c.counter);
            // Level 0 is trace and level 3, used below, is warning. The trace line is written
            // before the call and so appears whatever r turns out to be.
            EXPECT_EQ(CountLines(log, "streamfsclient", 0, TraceLine(c, addr)), 1u) << log.Text();
            EXPECT_EQ(CountLines(log, "streamfsclient", 3, FailureLine(c, addr, r)),
                      r != 0 ? 1u : 0u)
                << log.Text();
            // The looser search also catches a failure line whose text differs from the expected
            // one, which the exact match above would miss.
            EXPECT_EQ(CountLines(log, "streamfsclient", 3, "failed with r="), r != 0 ? 1u : 0u);
            // The entries are left out of these checks because a listing appends whatever r is.
            // With r = 0 the header-only answer may overwrite the outputs with defaults.
            if (r != 0) {
                // A failed call leaves the caller's outputs alone.
                EXPECT_TRUE(out.exist);
                EXPECT_EQ(out.inode_no, 777u);
                EXPECT_EQ(out.inode.i_no, 555u);
            }
        }
    }
}

TEST_F(MdsCallTest, StoppedServerGivesConnectFailWithTheFailureLine) {
    // Holds a port number with nothing listening on it, so connecting to it fails.
    test::PortHolder unused(/*listen=*/false);
    const std::string addr = "127.0.0.1:" + std::to_string(unused.port);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.interface_name);
        test::LogCapture log;
        Outputs out;
        // No server answered, so the result is the transport code, and that same code must appear
        // as r in the failure line.
        EXPECT_EQ(RunCall(env_, c.make(addr, &out)), error::kErrorConnectFail);
        EXPECT_EQ(CountLines(log, "streamfsclient", 3,
                             FailureLine(c, addr, error::kErrorConnectFail)),
                  1u)
            << log.Text();
        // Without an answer there is no page to append, so even the listing leaves just the entry
        // that was there at the start.
        EXPECT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.inode_no, 777u);
    }
}

TEST_F(MdsCallTest, PayloadsStoredOnlyOnSuccess) {
    const std::string addr = server_.addr();
    ::streamfs::QueryPathResponse path;
    path.set_is_exist(true);
    // The call has an output for is_exist only; the type in the answer is not handed out.
    path.set_type(::streamfs::DIR);
    ::streamfs::QueryInodeNoResponse ino;
    ino.set_inode_no(42);
    ::streamfs::OpenInodeResponse open;
    open.mutable_inode_info()->set_i_no(0x500000001ull);
    open.mutable_inode_info()->set_modify_time(99);
    auto* chunk = open.mutable_inode_info()->add_data_map();
    chunk->set_chunk_id(11);
    chunk->set_chunk_len(10);
    server_.SetScript("DealQueryPathRequest", {.reply = path.SerializeAsString()});
    server_.SetScript("DealQueryInodeNoRequest", {.reply = ino.SerializeAsString()});
    server_.SetScript("DealOpenInodeRequest", {.reply = open.SerializeAsString()});

    Outputs out;
    // The answer will say true, so the output has to start as false for the write to show.
    out.exist = false;
    out.inode = Inode{};
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealQueryPathBRPC_MDS>(Names(addr), "/fs/q",
                                                                      &out.exist)),
              0);
    EXPECT_TRUE(out.exist);
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealQueryInodeNoBRPC_MDS>(Names(addr), "/fs/n",
                                                                         &out.inode_no)),
              0);
    EXPECT_EQ(out.inode_no, 42u);
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealOpenInodeBRPC_MDS>(
                                Inodes(addr), 0x500000001ull, kFileOpenReadOnly, &out.inode)),
              0);
    // All 64 bits must survive: a number cut to 32 bits would be 1.
    EXPECT_EQ(out.inode.i_no, 0x500000001ull);
    EXPECT_EQ(out.inode.modify_time, 99u);
    ASSERT_EQ(out.inode.chunks.size(), 1u);
    EXPECT_EQ(out.inode.chunks[0].chunk_id, 11u);
    EXPECT_EQ(out.inode.chunks[0].chunk_len, 10u);

    // Null out-pointers: only the result.
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealQueryPathBRPC_MDS>(Names(addr), "/fs/q", nullptr)),
              0);
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealQueryInodeNoBRPC_MDS>(Names(addr), "/fs/n",
                                                                         nullptr)),
              0);
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealOpenInodeBRPC_MDS>(
                                Inodes(addr), 1, kFileOpenReadOnly, nullptr)),
              0);

    // A non-zero r with a payload leaves the outputs alone.
    for (const char* m : {"DealQueryPathRequest", "DealQueryInodeNoRequest", "DealOpenInodeRequest"}) {
        // Each method must get its own response type back, so the payload is picked by name. The r
        // and the payload arrive in the same answer, which shows that r alone decides whether
        // anything is stored.
        server_.SetScript(m, {.r = 12625,
                              .reply = std::string(m) == "DealQueryPathRequest"
                                           ? path.SerializeAsString()
                                           : std::string(m) == "DealQueryInodeNoRequest"
                                                 ? ino.SerializeAsString()
                                                 : open.SerializeAsString()});
    }
    Outputs untouched;
    // The payload says true, so only a false that stays false proves that nothing was written.
    untouched.exist = false;
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealQueryPathBRPC_MDS>(Names(addr), "/fs/q",
                                                                      &untouched.exist)),
              12625);
    EXPECT_FALSE(untouched.exist);
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealQueryInodeNoBRPC_MDS>(
                                Names(addr), "/fs/n", &untouched.inode_no)),
              12625);
    EXPECT_EQ(untouched.inode_no, 777u);
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealOpenInodeBRPC_MDS>(
                                Inodes(addr), 1, kFileOpenReadOnly, &untouched.inode)),
              12625);
    EXPECT_EQ(untouched.inode.i_no, 555u);
    // The payload carries one chunk; none may have reached the output.
    EXPECT_TRUE(untouched.inode.chunks.empty());
}

TEST_F(MdsCallTest, AnswerWithoutHeaderIsSuccessWithDefaultsStored) {
    // Empty answers: no header, no payload.
    const std::string addr = server_.addr();
    Outputs out;
    // One chunk is put in beforehand to show below that an empty record does not clear the list.
    out.inode.chunks = {{1, 1, false}};
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealQueryPathBRPC_MDS>(Names(addr), "/fs/q",
                                                                      &out.exist)),
              0);
    // Was true: the field's default is stored like a real answer, since a missing header counts as
    // r = 0.
    EXPECT_FALSE(out.exist);
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealQueryInodeNoBRPC_MDS>(Names(addr), "/fs/n",
                                                                         &out.inode_no)),
              0);
    EXPECT_EQ(out.inode_no, 0u);
    EXPECT_EQ(RunCall(env_, std::make_shared<CoDealOpenInodeBRPC_MDS>(
                                Inodes(addr), 1, kFileOpenReadOnly, &out.inode)),
              0);
    // From the empty record: number and time 0, the chunks held kept.
    EXPECT_EQ(out.inode.i_no, 0u);
    EXPECT_EQ(out.inode.modify_time, 0u);
    EXPECT_EQ(out.inode.chunks.size(), 1u);
}

TEST_F(MdsCallTest, ListingAppendsItsEntriesWhateverTheResult) {
    const std::string addr = server_.addr();
    ::streamfs::ListResponse page;
    const char* paths[] = {"/fs/dir/a", "/fs/dir/b", "/fs/dir/c"};
    for (int i = 0; i < 3; ++i) {
        auto* e = page.add_entrys();
        // Only the middle entry is a directory, so a type stored with the wrong path would show.
        e->set_type(i == 1 ? ::streamfs::DIR : ::streamfs::FILE);
        e->set_path(paths[i]);
    }
    for (int32_t r : {0, 12613}) {
        SCOPED_TRACE(r);
        server_.SetScript("DealListRequest", {.r = r, .reply = page.SerializeAsString()});
        // One entry is already there, so the page's three must land at indexes 1 to 3 behind it,
        // giving four in all, both for r = 0 and for r = 12613.
        std::vector<DirEntry> entries{{0, "/fs/old"}};
        EXPECT_EQ(RunCall(env_, std::make_shared<CoDealListBRPC_MDS>(Names(addr), "/fs/dir", "",
                                                                     4096, &entries)),
                  r);
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0].path, "/fs/old");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(entries[i + 1].path, paths[i]);
            // A directory is stored as type 1 and a file as type 0.
            EXPECT_EQ(entries[i + 1].type, i == 1 ? 1 : 0);
        }
    }
}

TEST_F(MdsCallTest, SilentFailSilencesOnlyThePostEntryLine) {
    const std::string addr = server_.addr();
    server_.SetScript("DealQueryInodeNoRequest", {.r = 12625});
    test::LogCapture log;
    auto quiet = std::make_shared<CoDealQueryInodeNoBRPC_MDS>(Names(addr), "/fs/n", nullptr);
    // Must be set before the call runs, since PostEntry reads it when the call ends. It affects
    // logging only: the caller still gets 12625.
    quiet->silent_fail_ = true;
    EXPECT_EQ(RunCall(env_, quiet), 12625);
    EXPECT_EQ(CountLines(log, "streamfsclient", 3, "failed with r="), 0u);
    EXPECT_EQ(CountLines(log, "streamfsclient", 0, "Call MDS interface 'DealQueryInodeNo'"), 1u);
    auto loud = std::make_shared<CoDealQueryInodeNoBRPC_MDS>(Names(addr), "/fs/n", nullptr);
    EXPECT_EQ(RunCall(env_, loud), 12625);
    // Both calls write to the same captured log, so a count of one also confirms that the quiet
    // call added nothing.
    EXPECT_EQ(CountLines(log, "streamfsclient", 3, "' failed with r=12625.(args: path=/fs/n)"), 1u);
}

TEST_F(MdsCallTest, UpdateSendsTheInodeAsItWasAtConstruction) {
    const std::string addr = server_.addr();
    Inode mine = kChunkyInode;
    auto call = std::make_shared<CoDealUpdateInodeRequestBRPC_MDS>(Inodes(addr), mine);
    // Changed after construction but before the run: a call that kept a reference would send three
    // chunks and time 1 instead of two chunks and 1700000000.
    mine.chunks.push_back({13, 1, false});
    mine.modify_time = 1;
    EXPECT_EQ(RunCall(env_, call), 0);
    auto records = server_.Records("DealUpdateInodeRequest");
    ASSERT_EQ(records.size(), 1u);
    ::streamfs::UpdateInodeRequest sent;
    ASSERT_TRUE(sent.ParseFromString(records[0].request));
    EXPECT_EQ(sent.inode_info().data_map_size(), 2);
    EXPECT_EQ(sent.inode_info().modify_time(), kChunkyInode.modify_time);
}

TEST_F(MdsCallTest, TheTwoClosesShareTheirMethodsLogIds) {
    const std::string addr = server_.addr();
    // Declared before the calls that point to it, so it is destroyed after them.
    Inode inode = kChunkyInode;
    auto a = std::make_shared<CoDealCloseFileBRPC_MDS>(Inodes(addr), inode, kFileOpenReadOnly);
    auto b = std::make_shared<CoDealCloseInodeByNumBRPC_MDS>(Inodes(addr), 5, kFileOpenReadOnly);
    auto c = std::make_shared<CoDealCloseFileBRPC_MDS>(Inodes(addr), inode, kFileOpenReadOnly);
    // The ids are compared before any call has run, so they are given out at construction. They
    // come from one sequence per method, not per class: b, of the other close class, falls between
    // a and c.
    EXPECT_EQ(b->log_id(), a->log_id() + 1);
    EXPECT_EQ(c->log_id(), b->log_id() + 1);
    EXPECT_EQ(RunCall(env_, b), 0);
    auto records = server_.Records("DealCloseFileRequest");
    ASSERT_EQ(records.size(), 1u);
    // The id read from the call object is the one the server receives, so a client log id can be
    // matched to a server record.
    EXPECT_EQ(records[0].log_id, b->log_id());
}

}  // namespace
}  // namespace moruk::tevo::streamfs::client
