/*
 * Builds the client's process-wide settings once, on first use, from the table's default file or
 * from a path a test put in place beforehand. One mutex guards that path and the flag saying the
 * choice is made, so a test's path is either used or refused. ClientChannelConfig copies the
 * channel values out of the same instance.
 */
#include "streamfs/client/client_configs.h"

#include <exception>
#include <mutex>

#include "tevo_log.h"

namespace moruk::tevo::streamfs::client {
namespace {

std::mutex g_test_path_mu;
std::string* g_test_path = nullptr;  // under g_test_path_mu
bool g_made = false;                 // under g_test_path_mu

std::string DefaultPath() { return common::Configs("streamfs_client").config_file; }

}  // namespace

ClientConfigs::ClientConfigs(const std::string& path)
    : cc_options(store::cc::ChunkClientOptions::GetInstance()),
      configs(std::make_shared<common::Configs>("streamfs_client")) {
    try {
        configs->ReadConfFile(path);
    } catch (const std::exception& e) {
        TEVO_LOG(streamfsclient_logger, warning,
                 "Read config failed, section=streamfs_client file=" << path << " error=" << e.what());
    }
}

ClientConfigs* ClientConfigs::GetInstance() {
    static ClientConfigs* instance = [] {
        std::string path;
        {
            std::lock_guard<std::mutex> g(g_test_path_mu);
            // Set under the lock that also covers reading the path, so a later
            // SetConfigFileForTest gets false and cannot store a path that would go unread.
            g_made = true;
            path = g_test_path != nullptr ? *g_test_path : DefaultPath();
        }
        // The mutex is released by now: the file is read without it, while other first callers
        // wait on the static's initialization.
        return new ClientConfigs(path);
    }();
    return instance;
}

bool ClientConfigs::MadeForTest() {
    std::lock_guard<std::mutex> g(g_test_path_mu);
    return g_made;
}

bool ClientConfigs::SetConfigFileForTest(const std::string& path) {
    std::lock_guard<std::mutex> g(g_test_path_mu);
    if (g_made) return false;
    delete g_test_path;
    g_test_path = new std::string(path);
    return true;
}

// Makes the settings if they do not exist yet, after which SetConfigFileForTest is refused.
ChannelConfig ClientChannelConfig() {
    const common::Configs& c = *ClientConfigs::GetInstance()->configs;
    ChannelConfig out;
    out.sfs_client_enable_brpc_channel_cache = c.sfs_client_enable_brpc_channel_cache;
    out.sfs_client_brpc_timeout_ms = c.sfs_client_brpc_timeout_ms;
    out.sfs_client_brpc_connect_timeout_ms = c.sfs_client_brpc_connect_timeout_ms;
    out.sfs_client_brpc_max_retry = c.sfs_client_brpc_max_retry;
    out.sfs_client_heartbeat_timeout_ms = c.sfs_client_heartbeat_timeout_ms;
    out.sfs_client_heartbeat_connect_timeout_ms = c.sfs_client_heartbeat_connect_timeout_ms;
    out.sfs_client_heartbeat_max_retry = c.sfs_client_heartbeat_max_retry;
    return out;
}

}  // namespace moruk::tevo::streamfs::client
