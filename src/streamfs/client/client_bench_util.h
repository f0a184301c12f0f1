// The start of the client benchmarks: the process-wide parts, a simulated
// stream file system (one master, one metadata server, "DBFS") and a started
// client over it and the in-memory chunk client, its lease granted; no
// heartbeat and no counter period during a run.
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

// The client, or null when the simulator or the client could not start.
inline std::shared_ptr<Client> StartBenchClient(tools::SimStreamFs& sim, const std::string& name) {
    store::cc::ChunkClientSetUseBrpc();
    if (Client::GlobalInit(1) != 0) return nullptr;
    tools::SimStreamFsConfig c;
    c.lease_seconds = 3600;
    if (!sim.Configure(c).empty() || !sim.Start().empty()) return nullptr;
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
    return client->state() == Client::kStateRunning ? client : nullptr;
}

}  // namespace moruk::tevo::streamfs::client::testing
