// The stream file system client's settings: the chunk client's process-wide
// options and a configuration table of section "streamfs_client", read once
// from the configuration file and never reloaded. Users read the plain values
// when they need them.
#pragma once

#include <memory>
#include <string>

#include "common/config/configs.h"
#include "store/client/common/chunk_client_options.h"
#include "streamfs/client/coroutines/co_brpc_base.h"

namespace moruk::tevo::streamfs::client {

class ClientConfigs {
public:
    // The process-wide settings, made on the first call (any thread) and
    // never destroyed.
    static ClientConfigs* GetInstance();
    // Before the first GetInstance only: the file the settings are read from
    // in place of the table's default path (tests). False once they exist.
    static bool SetConfigFileForTest(const std::string& path);
    // Tests: whether the process-wide settings exist already.
    static bool MadeForTest();

    // Reads the table from the file at path: its "global" section, then
    // "streamfs_client". A missing file leaves the defaults; one that does not
    // parse, or holds a value a key refuses, is named in a warning and the
    // values read before the fault stay.
    explicit ClientConfigs(const std::string& path);

    store::cc::ChunkClientOptions* cc_options;
    std::shared_ptr<common::Configs> configs;
};

// The call frame's channel keys as the process-wide settings hold them; the
// client's process-wide start installs it as the frame's source.
ChannelConfig ClientChannelConfig();

}  // namespace moruk::tevo::streamfs::client
