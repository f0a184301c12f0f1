// The tool around SimChunkStore: its control service and the program's run.
#pragma once

#include <string>
#include <vector>

#include "chunkstore_sim/data_face.h"
#include "chunkstore_sim/sim_chunk_store.h"

namespace moruk::tevo::tools {

// chunkstore_sim.ChunkStoreControl over one store (which must outlive it).
class ChunkStoreControlService : public chunkstore_sim::ChunkStoreControl {
public:
    // `data` may be null: the tool then has no data-path face.
    ChunkStoreControlService(SimChunkStore* store, ChunkStoreDataFace* data) : store_(store), data_(data) {}

    void Load(google::protobuf::RpcController*, const chunkstore_sim::LoadRequest* req,
              chunkstore_sim::ControlResult* rsp, google::protobuf::Closure* done) override;
    void AddRule(google::protobuf::RpcController*, const chunkstore_sim::Rule* req, chunkstore_sim::RuleAdded* rsp,
                 google::protobuf::Closure* done) override;
    void ClearRules(google::protobuf::RpcController*, const chunkstore_sim::ClearRequest*,
                    chunkstore_sim::ControlResult* rsp, google::protobuf::Closure* done) override;
    void ReadLog(google::protobuf::RpcController*, const chunkstore_sim::LogRequest* req,
                 chunkstore_sim::LogResponse* rsp, google::protobuf::Closure* done) override;
    void SetFace(google::protobuf::RpcController*, const chunkstore_sim::FaceRequest* req,
                 chunkstore_sim::ControlResult* rsp, google::protobuf::Closure* done) override;
    void EditMaster(google::protobuf::RpcController*, const chunkstore_sim::MasterEdit* req,
                    chunkstore_sim::ControlResult* rsp, google::protobuf::Closure* done) override;
    void GetMap(google::protobuf::RpcController*, const chunkstore_sim::MapRequest* req,
                chunkstore_sim::MapResponse* rsp, google::protobuf::Closure* done) override;

private:
    SimChunkStore* store_;
    ChunkStoreDataFace* data_;
};

// Applies one edit; "" or the reason.
std::string ApplyMasterEdit(SimChunkStore* store, const chunkstore_sim::MasterEdit& edit);

// The ready line's record of every address.
chunkstore_sim::ReadyLine ReadyLineOf(const SimChunkStore& store, const ChunkStoreDataFace* data,
                                      const std::string& control);

// The program: tevo-chunkstore-sim --scenario FILE [--dir DIR] [--control-port N].
// The data-path face starts when a server has a data port. Exit 0 after SIGTERM or SIGINT, 2 for bad arguments or scenario, 1 when a
// face cannot start.
int RunChunkStoreSim(const std::vector<std::string>& args);

}  // namespace moruk::tevo::tools
