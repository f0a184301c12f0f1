// The daemon's command line, start, main loop and orderly stop, run as a
// subprocess. The binary runs under test/netns-run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brpc/channel.h"
#include "brpc/controller.h"
#include "chunkstore_sim/chunkstore_sim.pb.h"
#include "chunkstore_sim/sim_chunk_store.h"
#include "fixtures/no_local_subnet.h"
#include "fixtures/temp_dir.h"
#include "kv/indexserver/server_main/build_version.h"
#include "kv/indexserver/server_main/daemon_test_util.h"
#include "indexserver/normal_mode_test_util.h"
#include "kv/indexserver/server_main/server_main.h"
#include "streamfs_sim/sim_streamfs.h"
#include "tevoconsole.pb.h"

namespace moruk::tevo::kv::indexserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Daemon;
using testing::ExpectInOrder;
using testing::PortHolder;

TEST(DaemonTest, CommandLinesThatDoNotServe) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // expected on standard output (a part of it)
        std::string err;  // expected on standard error (a part of it)
    };
    const std::string file_line = "configuration file: /etc/tevo/tevo.conf (";
    const std::string version = VersionLine() + "\n" + ConfigFileLine() + "\n";
    const Case cases[] = {
        {{"--help"}, 0, "KV server options:\n", ""},
        {{"-h", "-v"}, 0, "KV server options:\n", ""},
        {{"--version"}, 0, version, ""},
        {{"-v"}, 0, file_line, ""},
        {{"--bogus"}, 1, "KV server options:\n",
         "Parse command line arguments error: unrecognised option '--bogus'"},
        {{"serve"}, 1, "KV server options:\n", "Parse command line arguments error: "},
        {{"--memstore=maybe"}, 1, "KV server options:\n", "Parse command line arguments error: "},
        {{"--node"}, 1, "KV server options:\n", "Parse command line arguments error: "},
    };
    for (const Case& c : cases) {
        Daemon daemon;
        daemon.Spawn(c.args, /*with_node=*/false);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(daemon.Wait(), c.status) << line;
        const std::string out = daemon.Stdout();
        EXPECT_NE(out.find(c.out), std::string::npos) << line << "\n" << out;
        EXPECT_NE(daemon.Stderr().find(c.err), std::string::npos) << line << daemon.Stderr();
        if (c.args[0] == "--version") {
            EXPECT_EQ(out, version);
            // The transport is linked: its commit, not a stand-in.
            EXPECT_EQ(out.find("transport version: none"), std::string::npos) << out;
        }
        if (c.args[0] == "-h") {
            EXPECT_EQ(out.find("kvserver version"), std::string::npos);
        }
        // Help and version name the file the daemon reads.
        if (c.status == 0) {
            EXPECT_NE(out.find(file_line), std::string::npos) << line << out;
        }
        // Nothing was initialised: no log file.
        EXPECT_EQ(daemon.Log(), "") << line;
    }
}

// The transport's id covers all three kinds: at the build's commit, the last
// commit that changed the kinds (src/network/transport) or the stack and
// socket layer the user-space TCP kind runs on (src/utcp).
TEST(VersionLineTest, TheTransportIdIsTheLastCommitOfEveryKindsSources) {
    const std::string line = VersionLine();
    const std::string mark = " transport version: ";
    const size_t at = line.find(mark);
    ASSERT_NE(at, std::string::npos) << line;
    const std::string id = line.substr(at + mark.size());
    const std::string commit = build::kCommitId;
    if (commit == "unknown") GTEST_SKIP() << "built outside a git checkout";
    const std::string cmd = std::string("git -c safe.directory='*' -C '") + TEVO_SOURCE_DIR +
                            "' log -1 --format=%h --abbrev=12 " + commit + " -- src/network/transport src/utcp";
    FILE* git = popen(cmd.c_str(), "r");
    ASSERT_NE(git, nullptr);
    std::string want;
    char buf[128];
    while (fgets(buf, sizeof(buf), git) != nullptr) want += buf;
    const int status = pclose(git);
    if (status != 0 || want.empty()) GTEST_SKIP() << "git cannot read the build's commit " << commit;
    want.erase(want.find_last_not_of('\n') + 1);
    EXPECT_EQ(id, want) << line;
}

TEST(DaemonTest, NoLocalAddressInTheClusterSubnetExitsWithTheStartError) {
    const std::string subnet = test::NoLocalSubnet();
    ASSERT_FALSE(subnet.empty());
    Daemon daemon(subnet);
    daemon.Spawn({"-m"});
    EXPECT_EQ(daemon.Wait(), 221);  // -11811 "network ip addr is wrong"
    ExpectInOrder(daemon.Log(), {
        "failed to get local network address from cluster subnet: '" + subnet + "'",
        "Start Index Server failed: ",
        "IndexServer begin stop",
        "======== KV Server stopped. ========",
    });
    EXPECT_EQ(daemon.Log().find("explicit stop rpc server"), std::string::npos);
    EXPECT_FALSE(daemon.QueueExists());
}

TEST(DaemonTest, ADataNetworkNoTransportServesExitsWithTheStartError) {
    Daemon daemon;
    // The node's own section is the file's last: it overrides the global key.
    std::ofstream(daemon.ConfigFile(), std::ios::app) << "ks_data_network_type = infiniband\n";
    daemon.Spawn({"-m"});
    EXPECT_EQ(daemon.Wait(), 227);  // -11805 "no support network type"
    ExpectInOrder(daemon.Log(), {
        "data_network_type is not support. can't get memory info. data network type: infiniband",
        "global init network err={code: -11805, message: \"no support network type\"}",
        "Start Index Server failed: ",
        "IndexServer begin stop",
        "======== KV Server stopped. ========",
    });
    EXPECT_EQ(daemon.Log().find("init chunk client"), std::string::npos);
    EXPECT_FALSE(daemon.QueueExists());
}

TEST(DaemonTest, PortInUseExitsWith255) {
    PortHolder busy(/*listen=*/true);
    Daemon daemon("127.0.0.1/32", busy.port);
    daemon.Spawn({"--memstore"});
    EXPECT_EQ(daemon.Wait(), 255) << daemon.Stderr();
    const std::string endpoint = "127.0.0.1:" + std::to_string(busy.port);
    ExpectInOrder(daemon.Log(), {
        "Add rpc command_service. ",
        "start manage server: " + endpoint + " failed.",
        "IndexServer begin stop",
        "explicit stop rpc server with status=1",
        "======== KV Server stopped. ========",
    });
    EXPECT_FALSE(daemon.QueueExists());
}

// Regular files directly in `dir` (none when it does not exist).
std::vector<fs::path> FilesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

// The operator who starts the daemon reads standard error: a start that
// fails says why there, and its log stays among the live logs (FileDir)
// though the settings collect finished files in a Target directory.
TEST(DaemonTest, AFailedStartSaysWhyOnStandardErrorAndLeavesItsLogInPlace) {
    const std::string subnet = test::NoLocalSubnet();
    ASSERT_FALSE(subnet.empty());
    PortHolder busy(/*listen=*/true);
    const PortHolder data_port(PortHolder::kReserved);
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Daemon>()> make;
        int status;  // -1: any failure
        std::string err;  // a part of standard error
    };
    const Case cases[] = {
        {"no local address", [&] { return std::make_unique<Daemon>(subnet); }, 221,
         "failed to get local network address from cluster subnet: '" + subnet + "'"},
        {"a type that names no kind",
         [] {
             auto d = std::make_unique<Daemon>();
             std::ofstream(d->ConfigFile(), std::ios::app) << "ks_data_network_type = kernel_tcp\n";
             return d;
         },
         227, "'kernel_tcp' names no kind of rdma, pelk-dpdk or kernel-tcp; set ks_data_network_type"},
        {"port in use", [&] { return std::make_unique<Daemon>("127.0.0.1/32", busy.port); }, 255,
         "start manage server: 127.0.0.1:" + std::to_string(busy.port) + " failed."},
        // A file written by hand with the keys memory-store mode needs, but
        // no data network: the built-in one is RDMA, which this host lacks.
        {"the built-in data network",
         [&] {
             auto d = std::make_unique<Daemon>();
             std::ofstream(d->ConfigFile())
                 << "[global]\ncluster_network = 127.0.0.1/32\nlog_config_file = "
                 << d->LogSettingsFile().string() << "\n[kvmaster]\nkm_addr_list = 127.0.0.1:1\n["
                 << d->node() << "]\nindex_cntl_port = " << d->port()
                 << "\nindex_data_port = " << data_port.port << "\n";
             return d;
         },
         -1, "set ks_data_network_type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Daemon> daemon = c.make();
        const fs::path old = daemon->Dir() / "log" / "old";
        std::ofstream(daemon->LogSettingsFile(), std::ios::app) << "Target = \"" << old.string() << "\"\n";
        daemon->Spawn({"-m"});
        const int status = daemon->Wait();
        if (c.status == -1) {
            EXPECT_NE(status, 0);
            EXPECT_NE(status, -1);
        } else {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_NE(daemon->Stderr().find(c.err), std::string::npos) << daemon->Stderr();
        // Only the fatal lines: what the start logged on its way is not there.
        EXPECT_EQ(daemon->Stderr().find("ServerMain Init: node = "), std::string::npos) << daemon->Stderr();
        EXPECT_EQ(FilesIn(daemon->Dir() / "log").size(), 1u);
        EXPECT_NE(daemon->Log().find(c.err), std::string::npos) << daemon->Log();
        EXPECT_TRUE(FilesIn(old).empty()) << FilesIn(old)[0];
    }
}

// In normal mode the chunk client runs on the data path the server starts:
// kinds that cannot meet are refused at once, with every key to set.
TEST(DaemonTest, DataPathKindsThatDoNotAgreeEndTheStartWithOneLine) {
    struct Case {
        std::string keys;  // [global]; the server's own is kernel-tcp
        std::string client, channel;
    };
    const Case cases[] = {
        // The built-in chunk client kinds, with the server's on kernel TCP alone.
        {"", "rdma", "rdma"},
        {"cc_data_network_type = kernel-tcp\n", "kernel-tcp", "rdma"},
        {"cc_channel_transport_type = kernel-tcp\n", "rdma", "kernel-tcp"},
        {"cc_data_network_type = kernel-tcp\ncc_channel_transport_type = kernel_tcp\n", "kernel-tcp",
         "kernel_tcp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Daemon daemon("127.0.0.1/32", 0, c.keys);
        daemon.Spawn({});
        EXPECT_EQ(daemon.Wait(), 61);
        EXPECT_EQ(daemon.Stderr(),
                  "configuration not usable: configuration file '/etc/tevo/tevo.conf': " +
                      DataPathKindsMismatch("kernel-tcp", c.client, c.channel) + "\n");
        EXPECT_EQ(daemon.Log(), "");
    }
    EXPECT_NE(DataPathKindsMismatch("kernel-tcp", "rdma", "rdma")
                  .find("; set ks_data_network_type, cc_data_network_type and cc_channel_transport_type "),
              std::string::npos);
}

TEST(DataPathKindsTest, TheChannelsKindMustBeOneOfBothLists) {
    const struct {
        const char *server, *client, *channel;
        bool agree;
    } cases[] = {
        {"kernel-tcp", "kernel-tcp", "kernel-tcp", true},
        {"rdma|kernel-tcp", "rdma", "RDMA", true},
        {"rdma|pelk-dpdk|kernel-tcp", "pelk-dpdk|kernel-tcp", "pelk-dpdk", true},
        // The server's own type naming no kind is its start's to refuse.
        {"infiniband", "rdma", "rdma", true},
        {"kernel-tcp", "rdma", "rdma", false},
        {"rdma", "rdma|kernel-tcp", "kernel-tcp", false},
        {"kernel-tcp", "kernel-tcp", "rdma|kernel-tcp", false},
        {"kernel-tcp", "kernel-tcp", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataPathKindsMismatch(c.server, c.client, c.channel).empty(), c.agree)
            << c.server << " / " << c.client << " / " << c.channel;
}

// A console command to the daemon's RPC port; the answer, or the call's error text.
std::string Console(int port, const std::vector<std::string>& words);

TEST(DaemonTest, ABadValueInTheConfigurationFileEndsTheStartWithOneLine) {
    struct Case {
        std::string replace, by;  // in the generated file; an empty `replace` appends
        std::string section, key, value, takes;
    };
    const Case cases[] = {
        {"index_io_threads = 2", "index_io_threads = abc", "global", "index_io_threads", "abc",
         "an integer"},
        // The node's own section is the file's last.
        {"", "enable_head_crc = maybe\n", "", "enable_head_crc", "maybe",
         "one of true/false, on/off, yes/no, Y/N, 1/0"},
        {"", "[kvmaster]\nconnect_timeout_ms = soon\n", "kvmaster", "connect_timeout_ms", "soon",
         "an integer"},
        // A number outside what the key holds is refused as a word is.
        {"", "index_data_port = 99999\n", "", "index_data_port", "99999",
         "a port, an integer from 1 to 65535"},
        {"", "[kvmaster]\nkm_port = 0\n", "kvmaster", "km_port", "0", "a port, an integer from 1 to 65535"},
        {"index_io_threads = 2", "index_io_threads = 2\nthread_timeout_secs = -20", "global",
         "thread_timeout_secs", "-20", "an unsigned integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.by);
        Daemon daemon;
        std::string text = testing::ReadAll(daemon.ConfigFile());
        if (c.replace.empty()) {
            text += c.by;
        } else {
            const size_t at = text.find(c.replace);
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, c.replace.size(), c.by);
        }
        std::ofstream(daemon.ConfigFile()) << text;
        daemon.Spawn({"-m"});
        EXPECT_EQ(daemon.Wait(), 61);  // -11203 "read config failed"
        const std::string section = c.section.empty() ? daemon.node() : c.section;
        EXPECT_EQ(daemon.Stderr(), "configuration not usable: configuration file "
                                   "'/etc/tevo/tevo.conf', section [" + section + "], key " +
                                       c.key + ": bad value '" + c.value + "', " + c.key +
                                       " takes " + c.takes + "\n");
        // Nothing was started: no log file, no queue.
        EXPECT_EQ(daemon.Log(), "");
        EXPECT_FALSE(daemon.QueueExists());
    }
}

TEST(DaemonTest, ASecondDaemonOfTheSameNodeRefusesAndLeavesTheFirstServing) {
    Daemon first;
    first.Spawn({"-m"});
    ASSERT_TRUE(first.WaitServing()) << first.Stderr() << first.Log();
    ASSERT_TRUE(first.QueueExists()) << first.Log();

    Daemon second("127.0.0.1/32", 0, "", first.node());
    second.Spawn({"-m"});
    EXPECT_EQ(second.Wait(), 255);
    EXPECT_NE(second.Stderr().find("local command line not started: another live process "
                                   "serves the local command line of '" + first.node() + "'"),
              std::string::npos)
        << second.Stderr();
    EXPECT_NE(second.Log().find("local command line not started: "), std::string::npos);
    EXPECT_EQ(second.Log().find("Add rpc command_service. "), std::string::npos);

    // The first one's queue is still there and still its own.
    EXPECT_TRUE(first.QueueExists());
    EXPECT_EQ(Console(first.port(), {"log", "--status"}), "enabled");
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_FALSE(first.QueueExists());
}

std::string Console(int port, const std::vector<std::string>& words) {
    // A loaded test machine can take longer than the library's default 500 ms.
    brpc::ChannelOptions options;
    options.timeout_ms = 10000;
    brpc::Channel channel;
    if (channel.Init(("127.0.0.1:" + std::to_string(port)).c_str(), &options) != 0) {
        return "no channel";
    }
    ::console::CommandService_Stub stub(&channel);
    ::console::CommandRequest request;
    for (const auto& w : words) request.add_command(w);
    ::console::CommandResponse response;
    brpc::Controller cntl;
    stub.DealCommand(&cntl, &request, &response, nullptr);
    return cntl.Failed() ? cntl.ErrorText() : response.result();
}

TEST(DaemonTest, StopSignalsEndTheServerInOrder) {
    for (int sig : {SIGTERM, SIGINT}) {
        Daemon daemon;
        daemon.Spawn({"-m", "--nop"});
        ASSERT_TRUE(daemon.WaitServing()) << daemon.Stderr() << daemon.Log();
        EXPECT_TRUE(daemon.QueueExists());
        EXPECT_EQ(Console(daemon.port(), {"config", "get", "--index_cntl_port"}),
                  "index_cntl_port=" + std::to_string(daemon.port()) + "\n");
        EXPECT_EQ(Console(daemon.port(), {"log", "--status"}), "enabled");
        daemon.Signal(sig);
        EXPECT_EQ(daemon.Wait(), 0) << "signal " << sig;
        const std::string endpoint = "127.0.0.1:" + std::to_string(daemon.port());
        ExpectInOrder(daemon.Log(), {
            VersionLine(),
            "IndexServer start success",
            "Start Index Server SUCCESS. ",
            "Add rpc command_service. ",
            "Add rpc kv_service. ",
            "Add rpc watch_service. ",
            "Add rpc shard_view_service. ",
            "Server started successfully, listening: " + endpoint + ", memstore=1",
            "IndexServer begin stop",
            "shard manager begin stop",
            "shard manager stop success",
            "IndexServer stop success",
            VersionLine(),
            // The destructor repeats the stop, harmlessly.
            "IndexServer begin stop",
            "IndexServer stop success",
            "explicit stop rpc server with status=1",
            "======== KV Server stopped. ========",
        });
        EXPECT_FALSE(daemon.QueueExists());
    }
}

TEST(DaemonTest, WithoutMemstoreTheFileChoosesTheFileSystem) {
    // db_fs_type 1: local directories, as the memory-store flag would give.
    Daemon daemon("127.0.0.1/32", 0, "db_fs_type = 1\n" + testing::ChunkClientKernelTcpKeys());
    daemon.Spawn({"--memstore=false"});
    ASSERT_TRUE(daemon.WaitServing()) << daemon.Stderr() << daemon.Log();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0);
    EXPECT_NE(daemon.Log().find("Server started successfully, listening: 127.0.0.1:" +
                                std::to_string(daemon.port()) + ".\n"),
              std::string::npos)
        << daemon.Log();
}

// The names of the process's threads.
std::vector<std::string> ThreadNames(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string name = testing::ReadAll(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

bool Listens(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// Pool 1 on one chunk server, and a chunk master: what the daemon's chunk
// client needs to start.
chunkstore_sim::Scenario OneServerChunkScenario() {
    chunkstore_sim::Scenario scenario;
    chunkstore_sim::PoolSpec* pool = scenario.add_pools();
    pool->set_pool_id(1);
    pool->set_chunk_size(1 << 20);
    pool->set_total_pg_cnt(4);
    pool->set_replicas(1);
    pool->set_cdmap_ver(1);
    chunkstore_sim::ServerSpec* server = scenario.add_servers();
    server->set_name("cs0");
    server->add_vdisks()->set_vdisk_id(11);
    scenario.add_masters();
    return scenario;
}

// Normal mode: the shard databases' file system is the stream file system.
// Its simulated masters and metadata servers, and the simulated chunk
// masters, run in this process; the binary runs in a network namespace of its
// own (test/netns-run, dummy0 = 10.9.0.1), where the data path's kernel TCP
// workers take their fixed ports.
TEST(DaemonTest, InNormalModeItServesOnceTheFileSystemMasterGrantsTheLease) {
    tools::SimStreamFs streamfs;
    tools::SimStreamFsConfig config;
    config.lease_seconds = 3600;
    ASSERT_EQ(streamfs.Configure(config), "");
    ASSERT_EQ(streamfs.Start(), "");
    tools::SimFault hold;
    hold.server = tools::Master(0);
    hold.method = "DealApplyClientIDRequest";
    hold.count = 1;
    hold.withhold = true;
    streamfs.AddFault(hold);

    tools::SimChunkStore chunks;
    ASSERT_EQ(chunks.Load(OneServerChunkScenario()), "");
    ASSERT_EQ(chunks.StartMasters(), "");

    Daemon daemon("127.0.0.1/32", 0,
                  "fm_addr_list = " + streamfs.Address(tools::Master(0)) +
                      "\ncm_addr_list = " + chunks.MasterAddress(0) + "\n" +
                      testing::ChunkClientKernelTcpKeys());
    // The node's own section, the file's last, puts the data path on dummy0.
    std::ofstream(daemon.ConfigFile(), std::ios::app) << "data_network_addr = 10.9.0.1\n";
    daemon.Spawn({});

    // The start waits for the client's lease: nothing listens yet.
    ASSERT_TRUE(streamfs.WaitWithheld(1, testing::kHangGuard)) << daemon.Log();
    EXPECT_FALSE(Listens(daemon.port()));
    EXPECT_EQ(daemon.Log().find("IndexServer start success"), std::string::npos);
    streamfs.ReleaseWithheld();

    ASSERT_TRUE(daemon.WaitServing()) << daemon.Stderr() << daemon.Log();
    EXPECT_EQ(streamfs.Clients().size(), 1u);
    // The database layer got one backend, whatever the file said.
    EXPECT_EQ(Console(daemon.port(), {"config", "get", "--ks_streamfs_client_num"}),
              "ks_streamfs_client_num=1\n");
    const std::vector<std::string> threads = ThreadNames(daemon.pid());
    EXPECT_NE(std::find(threads.begin(), threads.end(), "fsclient:0"), threads.end());
    EXPECT_NE(std::find(threads.begin(), threads.end(), "ioworker-0"), threads.end());

    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.Log();
    ExpectInOrder(daemon.Log(), {
        "network global init success!",
        " ChunkClient init finish, use_brpc=0",
        "IndexServer start success",
        "Server started successfully, listening: 127.0.0.1:" + std::to_string(daemon.port()) + ".\n",
        "IndexServer begin stop",
        "IndexServer stop success",
        "io workers joined",
        // The client thread has ended once the pool is shut down.
        "database file systems shut down",
        "network global clear success!",
        "======== KV Server stopped. ========",
    });
}

// Normal mode with no file-system master where the configuration points (a
// port nothing listens on): the start waits for the lease without bound, and
// a SIGTERM during that wait stops the daemon in order.
TEST(DaemonTest, InNormalModeAStopEndsTheWaitForTheLease) {
    tools::SimChunkStore chunks;
    ASSERT_EQ(chunks.Load(OneServerChunkScenario()), "");
    ASSERT_EQ(chunks.StartMasters(), "");

    // Held, so no server of another test comes to listen there.
    const PortHolder no_master(PortHolder::kReserved);
    Daemon daemon("127.0.0.1/32", 0,
                  "fm_addr_list = 127.0.0.1:" + std::to_string(no_master.port) +
                      "\ncm_addr_list = " + chunks.MasterAddress(0) + "\n" +
                      testing::ChunkClientKernelTcpKeys());
    std::ofstream(daemon.ConfigFile(), std::ios::app) << "data_network_addr = 10.9.0.1\n";
    daemon.Spawn({});
    // The client has asked the master for its lease and found nobody.
    testing::PollUntil(
        [&] { return daemon.Log().find("Call Apply Client Id returns r=") != std::string::npos; });
    ASSERT_NE(daemon.Log().find("Call Apply Client Id returns r="), std::string::npos) << daemon.Log();
    EXPECT_FALSE(Listens(daemon.port()));

    daemon.Signal(SIGTERM);
    const int status = daemon.Wait();
    if (status == -1) daemon.Signal(SIGKILL);
    EXPECT_EQ(status, 0) << daemon.Log();
    ExpectInOrder(daemon.Log(), {
        "Stop asked while waiting for the client's lease; the client stops.",
        "Start Index Server ended by a stop request",
        "IndexServer begin stop",
        "IndexServer stop success",
        "io workers joined",
        "database file systems shut down",
        "======== KV Server stopped. ========",
    });
    EXPECT_EQ(daemon.Log().find("Server started successfully"), std::string::npos);
}

// The whole system in normal mode, small: one shard on the simulated stream
// file system and chunk store, a put and a get through the client tool, on
// each data network this machine can run. (indexserver_normal_mode_daemon_test
// holds the rest; this case also runs under ThreadSanitizer.)
// A one-shard normal-mode cluster on the case's data network, its peers
// started; a network this machine cannot run skips the case.
class OneShardClusterTest : public ::testing::TestWithParam<testing::DataNetwork> {
protected:
    void SetUp() override {
        if (const std::string why = testing::DataNetworkUnavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
        testing::NormalModeOptions options;
        options.shards = 1;
        options.network = GetParam();
        cluster_ = std::make_unique<testing::NormalModeCluster>(options);
        ASSERT_EQ(cluster_->StartPeers(), "");
    }
    std::unique_ptr<testing::NormalModeCluster> cluster_;
};

class DaemonNormalModeTest : public OneShardClusterTest {};

TEST_P(DaemonNormalModeTest, APutAndAGetGoThroughTheStreamFileSystem) {
    testing::NormalModeCluster& cluster = *cluster_;
    std::unique_ptr<Daemon> daemon = cluster.MakeDaemon();
    ASSERT_TRUE(cluster.StartDaemon(daemon.get(), 1));
    EXPECT_NE(daemon->Log().find(testing::DaemonNetworkLine(GetParam())), std::string::npos) << daemon->Log();
    // The one binary chose the soft verbs at its start, asked for by the launcher.
    if (testing::IsRdmaNetwork(GetParam())) {
        EXPECT_NE(daemon->Log().find("RDMA verbs soft, devices: soft0."), std::string::npos) << daemon->Log();
    }
    EXPECT_EQ(cluster.Run({"put", "1", "k", "v"}), "code=0 msg=\n");
    EXPECT_EQ(cluster.Run({"get", "1", "k"}), "code=0 msg=\nk result=0 value=v\n");
    std::string current;
    EXPECT_TRUE(cluster.FileBytes("DBFS/index-1/CURRENT", &current));
    EXPECT_EQ(current.rfind("MANIFEST-", 0), 0u) << current;
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0) << daemon->Stderr();
}
INSTANTIATE_TEST_SUITE_P(DataNetworks, DaemonNormalModeTest,
                         ::testing::Values(testing::DataNetwork::kKernelTcp, testing::DataNetwork::kRdma,
                                           testing::DataNetwork::kXrc, testing::DataNetwork::kPelkDpdk),
                         [](const ::testing::TestParamInfo<testing::DataNetwork>& p) {
                             return testing::DataNetworkTestName(p.param);
                         });

// Not asked for the soft verbs, the daemon takes the real library even
// beside the soft verbs' devices and registry; it lists no device here, and
// an RDMA data network ends the start with the reason.
class DaemonRdmaVerbsTest : public OneShardClusterTest {};

TEST_P(DaemonRdmaVerbsTest, WithoutTheSoftVerbsAskedForTheRealLibraryWithoutADeviceEndsTheStart) {
    if (std::filesystem::exists("/sys/class/infiniband_verbs")) GTEST_SKIP() << "this machine has RDMA devices";
    std::unique_ptr<Daemon> daemon = cluster_->MakeDaemon();
    daemon->DropEnv("TEVO_SOFT_VERBS");
    daemon->Spawn({});
    EXPECT_NE(daemon->Wait(), 0);
    const std::string log = daemon->Log();
    EXPECT_NE(log.find("RDMA verbs ibverbs, devices: none."), std::string::npos) << log;
    EXPECT_NE(log.find("No RDMA device on this host. The RDMA kinds need one: the verbs library lists none"), std::string::npos) << log;
    EXPECT_EQ(log.find("Server started successfully"), std::string::npos) << log;
    // The operator reads one line on standard error: the reason and the key
    // to set.
    const std::string err = daemon->Stderr();
    EXPECT_NE(err.find("no RDMA device, or failed to open ibv context (-1713); set ks_data_network_type"),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(RdmaNetworks, DaemonRdmaVerbsTest,
                         ::testing::Values(testing::DataNetwork::kRdma, testing::DataNetwork::kXrc),
                         [](const ::testing::TestParamInfo<testing::DataNetwork>& p) {
                             return testing::DataNetworkTestName(p.param);
                         });

}  // namespace
}  // namespace moruk::tevo::kv::indexserver
