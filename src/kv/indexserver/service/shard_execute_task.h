// The task that carries one transaction to its shard's worker. Every copy
// shares one state, so the transaction is answered exactly once: by the
// handler when the task runs, or with "kv server shutdown" when the last copy
// goes unrun (refused by a stopped worker, or dropped with its queue).
#pragma once

#include <memory>

#include "kv/indexserver/scheduler/io_worker.h"
#include "kv/indexserver/service/shard_service_handler.h"
#include "kv/indexserver/transaction/kv_transaction.h"

namespace moruk::tevo::kv::indexserver::service {

class ShardExecuteTask {
public:
    ShardExecuteTask(std::shared_ptr<ShardServiceHandler> handler, KvTransaction* txn)
        : state_(std::make_shared<State>(std::move(handler), txn)) {}

    // Runs the transaction once; later calls do nothing.
    void operator()() const {
        KvTransaction* txn = state_->txn;
        state_->txn = nullptr;
        if (txn != nullptr) state_->handler->Execute(txn);
    }

private:
    struct State {
        State(std::shared_ptr<ShardServiceHandler> h, KvTransaction* t)
            : handler(std::move(h)), txn(t) {}
        ~State() {
            if (txn != nullptr) CommitTransaction(txn, -error::kErrorKvServerShutdown, nullptr);
        }
        std::shared_ptr<ShardServiceHandler> handler;
        KvTransaction* txn;
    };
    std::shared_ptr<State> state_;
};

// The same as one action of its own: the front-ends queue it without the
// function wrapper and shared state that the task needs, one allocation for
// the hop instead of four. Runs the transaction once; destroyed unrun, it
// answers with "kv server shutdown".
class ShardExecuteAction final : public scheduler::AsyncAction {
public:
    ShardExecuteAction(std::shared_ptr<ShardServiceHandler> handler, KvTransaction* txn)
        : handler_(std::move(handler)), txn_(txn) {}
    ~ShardExecuteAction() override {
        if (txn_ != nullptr) CommitTransaction(txn_, -error::kErrorKvServerShutdown, nullptr);
    }
    ShardExecuteAction(const ShardExecuteAction&) = delete;
    ShardExecuteAction& operator=(const ShardExecuteAction&) = delete;

    void operator()() const override {
        KvTransaction* txn = txn_;
        txn_ = nullptr;
        if (txn != nullptr) handler_->Execute(txn);
    }
    uint64_t Hash() const override { return 0; }

private:
    std::shared_ptr<ShardServiceHandler> handler_;
    mutable KvTransaction* txn_;
};

}  // namespace moruk::tevo::kv::indexserver::service
