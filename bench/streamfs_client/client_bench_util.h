// What the client's benchmarks share: a started client over a running
// simulator's first master, with the in-memory chunk client, its lease
// granted (or the wait given up after 10 s), heartbeats and the counter
// collector out of the way.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "store/client/common/chunk_client_options.h"
#include "streamfs/client/client.h"
#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/mem_chunk_client.h"
#include "streamfs_sim/sim_streamfs.h"

namespace moruk::tevo::streamfs::client::testing {

// The process-wide parts and a simulator of one master and one metadata
// server holding "DBFS", long leases; false when either fails.
inline bool StartBenchSim(tools::SimStreamFs& sim) {
    store::cc::ChunkClientSetUseBrpc();
    if (Client::GlobalInit(1) != 0) return false;
    tools::SimStreamFsConfig c;
    c.lease_seconds = 3600;
    return sim.Configure(c).empty() && sim.Start().empty();
}

inline std::shared_ptr<Client> StartBenchClient(const tools::SimStreamFs& sim, const std::string& name) {
    ClientConfigs* settings = ClientConfigs::GetInstance();
    settings->cc_options->fm_addr_list = {sim.Address(tools::Master(0))};
    settings->configs->sfs_client_heartbeat_retry_interval_msec = 3600000;
    settings->configs->sfs_client_perf_collect_period_sec = 4294967;
    ChunkClientWrapper::SetFactoryForTest(&MemChunkClient::Make);
    std::shared_ptr<Client> client = Client::CreateInstance(name);
    client->Start();
    for (int i = 0; i < 10000 && client->state() != Client::kStateRunning; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return client;
}

}  // namespace moruk::tevo::streamfs::client::testing
