#include "kv/indexserver/server_main/server_main.h"

#include <gflags/gflags.h>

#include <boost/program_options.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#include "brpc/controller.h"
#include "bthread/bthread.h"
#include "common/config/configs.h"
#include "common/error/error_code.h"
#include "kv/indexserver/conf/conf.h"
#include "kv/indexserver/env/env.h"
#include "kv/indexserver/indexserver/index_server.h"
#include "kv/indexserver/rpc/command_service_impl.h"
#include "kv/indexserver/rpc/kv_service_impl.h"
#include "kv/indexserver/rpc/shard_view_service_impl.h"
#include "kv/indexserver/rpc/watch_service_impl.h"
#include "kv/indexserver/scheduler/scheduler.h"
#include "kv/indexserver/server_main/build_version.h"
#include "tevo_log.h"

namespace moruk::tevo::kv::indexserver {

namespace po = boost::program_options;

namespace {

// Reads the sections this process takes from the configuration file once,
// before anything starts: a value the file cannot hold ends the process with
// one line that says where it stands, instead of an exception out of the start.
bool ConfigFileUsable(const std::string& node_name) {
    for (const std::string& section : {node_name, std::string("kvmaster")}) {
        common::Configs conf(section);
        // A missing file leaves the defaults; its readers report that themselves.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(conf.config_file, ec)) return true;
        try {
            conf.ReadConfFile(conf.config_file);
        } catch (const std::exception& e) {
            std::cerr << "configuration not usable: " << e.what() << std::endl;
            return false;
        }
    }
    return true;
}

}  // namespace

std::string VersionLine() {
    return std::string("kvserver version: ") + build::kVersion + " (" + build::kCommitId +
           ") transport version: " + build::kTransportCommitId;
}

ServerMain::ServerMain(int32_t argc, const char* const* argv) { Init(argc, argv); }

ServerMain::~ServerMain() {
    Stop();
    Term();
}

void ServerMain::Init(int32_t argc, const char* const* argv) {
    state_.exchange(0);
    ServerMainOptions options;
    Env* env = Env::get_env();
    po::options_description desc("KV server options");
    desc.add_options()("help,h", "Help message")("version,v", "version information")(
        "node,n", po::value<std::string>(&options.node_name)->default_value("indexserver"),
        "node name of server")(
        "memstore,m",
        po::value<bool>()->default_value(false)->implicit_value(true)->notifier(
            [env](bool on) { env->memstore = on; }),
        "read / write to memory")(
        "nop,o",
        po::value<bool>()->default_value(false)->implicit_value(true)->notifier(
            [env](bool on) { env->nop = on; }),
        "nop mode: read up / write down nothing");

    int32_t result = 0;
    po::variables_map vm;
    try {
        // No positional option is declared, so a bare word is refused.
        const po::positional_options_description none;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(none).run(), vm);
        po::notify(vm);
        if (vm.count("help")) {
            std::cout << desc << std::endl;
            result = -1;
        } else if (vm.count("version")) {
            std::cout << VersionLine() << std::endl;
            result = -1;
        }
    } catch (const std::exception& e) {
        std::cerr << "Parse command line arguments error: " << e.what() << std::endl;
        std::cout << desc << std::endl;
        result = 1;
    }
    if (result == 0) {
        if (options.node_name.empty()) options.node_name = "indexserver";
        if (!ConfigFileUsable(options.node_name)) result = -error::kErrorReadConfigFailed;
    }
    ret_ = result;

    if (result == 0) {
        TEVO_LOG(index_logger, info, "ServerMain Init: node = " << options.node_name);
        env->InitIndex();
        IndexServer::InitServer(ServerInitOptions{options.node_name});
        state_.exchange(1);
        cli_service_ = std::make_unique<cli::CliService>(options.node_name);
    } else if (result == 1) {
        TEVO_LOG(index_logger, error, "parse argument failed, code=" << result);
    }
}

int32_t ServerMain::Start() {
    if (ret_ != 0) return ret_;
    // The quit handlers go in before anything starts: a SIGINT or SIGTERM
    // while starting is then kept for the main loop, which stops in order,
    // instead of killing the process half started.
    (void)google::SetCommandLineOption("graceful_quit_on_sigterm", "true");
    (void)brpc::IsAskedToQuit();
    IndexServer& server = IndexServer::GetServer();
    TEVO_LOG(index_logger, info, VersionLine());

    if (common::Error err = server.Start(); !err.ok()) {
        if (brpc::IsAskedToQuit()) {
            // Asked to stop before it could serve (waiting for the stream
            // file system's lease): the main loop ends at once and stops
            // what did start, in order.
            TEVO_LOG(index_logger, warning, "Start Index Server ended by a stop request: " << err);
            return 0;
        }
        TEVO_LOG(index_logger, fatal, "Start Index Server failed: " << err);
        ret_ = err.code();
        return ret_;
    }
    TEVO_LOG(index_logger, info, "Start Index Server SUCCESS. ");

    TEVO_CHECK(cli_service_);
    if (!cli_service_->Start()) {
        ret_ = -1;
        return ret_;
    }

    services_offered_ = true;
    service::ShardAccess access;
    access.shards = server.shard_manager_.get();
    access.router = server.router_.get();
    access.scheduler = scheduler::GetScheduler();
    if (!AddService(std::make_unique<service::CommandServiceImpl>(server.NodeName()),
                    "command_service") ||
        !AddService(std::make_unique<service::KvServiceImpl>(access), "kv_service") ||
        !AddService(std::make_unique<service::WatchServiceImpl>(access), "watch_service") ||
        !AddService(std::make_unique<service::ShardViewManageImpl>(access), "shard_view_service")) {
        ret_ = -1;
        return ret_;
    }

    const std::string endpoint = Conf::GetConf()->index_endpoint;
    brpc::ServerOptions server_options;
    if (server_.Start(endpoint.c_str(), &server_options) != 0) {
        TEVO_LOG(index_logger, fatal, "start manage server: " << endpoint << " failed.");
        ret_ = -1;
        return ret_;
    }
    state_.exchange(2);

    // A failed first attempt is retried by the slot master client itself.
    // A server asked to stop meanwhile does not join only to leave at once.
    if (!brpc::IsAskedToQuit()) (void)server.JoinCluster();
    TEVO_LOG(index_logger, info,
             "Server started successfully, listening: "
                 << endpoint << (Env::get_env()->memstore ? ", memstore=1" : "."));
    return 0;
}

bool ServerMain::AddService(std::unique_ptr<google::protobuf::Service> service, const char* name) {
    if (server_.AddService(service.get(), brpc::SERVER_OWNS_SERVICE) != 0) {
        TEVO_LOG(index_logger, fatal, "Add " << name << " failed.");
        return false;
    }
    service.release();
    TEVO_LOG(index_logger, info, "Add rpc " << name << ". ");
    return true;
}

int32_t ServerMain::Run() {
    state_.exchange(3);
    // Start installed the quit handlers; a request made while starting ends
    // the loop at once.
    while (!brpc::IsAskedToQuit()) bthread_usleep(1000000);
    server_.Stop(0);
    // The index server stops while accepted requests may still be finishing.
    Stop();
    server_.Join();
    return 0;
}

void ServerMain::Stop() {
    const int32_t state = state_.load();
    if (state == 5) return;
    if (state > 0) {
        IndexServer::GetServer().Stop();
        TEVO_LOG(index_logger, info, VersionLine());
    }
    state_.exchange(4);
}

void ServerMain::Term() {
    const brpc::Server::Status status = server_.status();
    if (services_offered_ && status != brpc::Server::STOPPING) {
        TEVO_LOG(index_logger, info,
                 "explicit stop rpc server with status=" << static_cast<int>(status));
        server_.Stop(0);
        server_.Join();
        TEVO_CHECK(cli_service_);
        cli_service_->Stop();
        cli_service_->Join();
    }
    if (state_.load() > 0) {
        IndexServer::DestroyServer();
        state_.exchange(5);
    }
}

}  // namespace moruk::tevo::kv::indexserver
