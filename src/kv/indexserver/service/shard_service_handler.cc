#include "kv/indexserver/service/shard_service_handler.h"

#include <future>
#include <set>
#include <string>
#include <thread>

#include "kv/indexserver/scheduler/scheduler.h"
#include "tevo_log.h"

namespace moruk::tevo::kv::indexserver {

namespace {
ShardServiceHandler::DbOpener& Opener() {
    static ShardServiceHandler::DbOpener opener;
    return opener;
}
std::function<void()>& StoppedWait() {
    static std::function<void()> wait;
    return wait;
}
}  // namespace

void ShardServiceHandler::SetDbOpener(DbOpener opener) { Opener() = std::move(opener); }
void ShardServiceHandler::SetStoppedWait(std::function<void()> wait) {
    StoppedWait() = std::move(wait);
}

ShardServiceHandler::ShardServiceHandler(int32_t shard_sn) : shard_sn_(shard_sn) {}

ShardServiceHandler::~ShardServiceHandler() {
    common::Error err = Close();
    if (!err.ok()) {
        TEVO_LOG(index_logger, error,
                 "Error Close Shard: code=" << err.code() << " Message=" << err.Message());
    }
}

common::Error ShardServiceHandler::Open() {
    state_.exchange(kOpening);
    db::Options options(pool_id_);
    std::vector<rocksdb::ColumnFamilyDescriptor> families{
        rocksdb::ColumnFamilyDescriptor("default", rocksdb::ColumnFamilyOptions(options))};
    std::set<std::string> seen;
    for (const std::string& name : g_service_conf) {
        ShardServicePtr service = ShardServiceFactory::get().create_shared(name);
        for (auto& [key, descriptor] : service->GetDependentColumnFamily()) {
            if (seen.insert(key).second) families.push_back(descriptor);
        }
        TEVO_LOG(index_logger, info, "Create service instance for service :" << name);
        services_.push_back(std::move(service));
    }

    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    std::shared_ptr<db::DB> db;
    const rocksdb::Status status = Opener()
                                       ? Opener()(options, shard_sn_, families, &handles, &db)
                                       : db::DB::Open(options, shard_sn_, families, &handles, &db);
    if (!status.ok()) {
        TEVO_LOG(index_logger, error, "error open tevodb for shard_sn = " << shard_sn_);
        const int code = static_cast<int>(status.code());
        return status.getState() ? common::Error(code, status.getState()) : common::Error(code);
    }
    TEVO_LOG(index_logger, info,
             "Init db for slot " << shard_sn_ << " success, "
                                 << "new_db = " << db->GetName());
    TEVO_LOG(index_logger, info, " service num = " << services_.size());

    for (const ShardServicePtr& service : services_) {
        service->Init(db);
        for (int32_t type = 0; type <= kMaxMessageType; ++type) {
            if (type_services_.count(type) == 0 && service->MessageSupport(type)) {
                type_services_.emplace(type, service);
                TEVO_LOG(index_logger, info,
                         "msg_type = " << type << " service = " << service.get());
            }
        }
    }
    // The database is in place before the state says ready, so whoever sees
    // ready also sees the database and the complete type table.
    std::atomic_store(&db_, db);
    state_.exchange(kReady);
    return common::Error();
}

common::Error ShardServiceHandler::Execute(KvTransaction* txn) {
    TEVO_LOG(index_logger, debug, "Execute request ,type = " << txn->type);
    return ExecuteOne(txn);
}

common::Error ShardServiceHandler::ExecuteOne(KvTransaction* txn) {
    TEVO_LOG(index_logger, debug, "Execute one request ,type = " << txn->type);
    BeginTransaction(txn);
    // Counted before the state is read: Close stores closing before it reads
    // the count, so either this call sees closing or Close waits for it.
    executing_.fetch_add(1);
    struct Leave {
        std::atomic<int32_t>& n;
        ~Leave() { n.fetch_sub(1); }
    } leave{executing_};

    const int32_t state = state_.load();
    if (state == kStopped) {
        CommitTransaction(txn, -error::kErrorIndexServerDbStopped, nullptr);
        return common::Error(error::kErrorIndexServerDbStopped, "Db Stopped");
    }
    if (state != kReady) {
        CommitTransaction(txn, -error::kErrorIndexServerDbFailed, nullptr);
        return common::Error(error::kErrorIndexServerDbFailed, "Db not ready");
    }
    auto it = type_services_.find(txn->type);
    if (it == type_services_.end()) {
        TEVO_LOG(index_logger, error, "service for msg=" << txn->type << " not found");
        CommitTransaction(txn, -error::kErrorIDonTSupport, nullptr);
        return common::Error(error::kErrorIDonTSupport, "msg not support");
    }
    // The shard's transactions keep their order across its services: what
    // another service held back is written and answered first.
    for (const ShardServicePtr& service : services_)
        if (service != it->second) service->FlushPending();
    return it->second->Execute(txn);
}

common::Error ShardServiceHandler::Close() {
    const int32_t state = state_.load();
    const bool closable = state == kReady || state == kStopped || state == kClosing;
    // Taking the pointer is what makes one caller the closer: a racing Close
    // (delete against close-all) finds none and changes nothing.
    std::shared_ptr<db::DB> db = closable ? std::atomic_exchange(&db_, std::shared_ptr<db::DB>())
                                          : std::shared_ptr<db::DB>();
    if (!db) {
        TEVO_LOG(index_logger, info, "DB not opened for shard " << shard_sn_);
        return common::Error();
    }
    state_.exchange(kClosing);

    // Work of the shard is queued straight to its worker too (a watch
    // stream's close hands its client back there), and it uses the database
    // without passing ExecuteOne. So the rest of the close runs on that
    // worker, behind whatever was queued before it; the worker runs one task
    // at a time, so nothing of the shard runs beside it either.
    scheduler::Scheduler* s = scheduler::GetScheduler();
    // A shard that was never bound to a worker never had work queued there.
    if (s != nullptr && s->ShardWorkers().count(shard_sn_) != 0 &&
        s->GetWorkerByShard(shard_sn_) != scheduler::IoWorker::GetTlsWorker()) {
        auto done = std::make_shared<std::promise<common::Error>>();
        std::future<common::Error> result = done->get_future();
        if (s->ScheduleByShard(shard_sn_,
                               [this, db, done] { done->set_value(CloseSequence(db)); })) {
            try {
                return result.get();
            } catch (const std::future_error&) {
                // The worker went away with the task unrun: close here.
            }
        }
    }
    return CloseSequence(db);
}

common::Error ShardServiceHandler::CloseSequence(const std::shared_ptr<db::DB>& db) {
    // Only when the worker could not take the close does a transaction of
    // the shard still run elsewhere; it is waited for.
    while (executing_.load() > 0) std::this_thread::yield();

    for (const ShardServicePtr& service : services_) {
        ShardServicePtr hold = service;
        hold->Release();
    }
    type_services_.clear();
    const rocksdb::Status status = db->Close();
    common::Error result(static_cast<int>(status.code()), status.ToString().c_str());
    TEVO_LOG(index_logger, info, "Shard_id= " << shard_sn_ << "db close ret:" << result);
    state_.exchange(kClosed);
    return result;
}

void ShardServiceHandler::CheckIfDBStopped() {
    std::shared_ptr<db::DB> db = LoadDb();
    if (!db || !db->IsDBStopped()) return;
    state_.exchange(kStopped);
    TEVO_LOG(index_logger, error, "DB deteched to be stopped, send SIGTERM for restart");
    if (StoppedWait()) {
        StoppedWait()();
    } else {
        std::this_thread::sleep_for(kStoppedGrace);
    }
    TEVO_ABORT("Abort for DB STOPPED");
}

slotmasterpb::SlotStatus_State ShardServiceHandler::GetStatus() {
    CheckIfDBStopped();
    switch (state_.load()) {
        case kReady:
            return slotmasterpb::SlotStatus_State_READY;
        case kOpening:
            return slotmasterpb::SlotStatus_State_UP;
        case kStopped:
            return slotmasterpb::SlotStatus_State_STOPPED;
        default:
            return slotmasterpb::SlotStatus_State_UNDEFINED;
    }
}

void ShardServiceHandler::GetStatus(slotmasterpb::SlotStatus& status) {
    status.set_slot_sn(shard_sn_);
    status.set_state(GetStatus());
}

void ShardServiceHandler::GetStatus(indexserverpb::ShardStatus& status) {
    status.set_shard_id(shard_sn_);
    switch (GetStatus()) {
        case slotmasterpb::SlotStatus_State_READY:
            status.set_status(indexserverpb::ShardStatus_Status_READY);
            break;
        case slotmasterpb::SlotStatus_State_UP:
            status.set_status(indexserverpb::ShardStatus_Status_UP);
            break;
        case slotmasterpb::SlotStatus_State_STOPPED:
            status.set_status(indexserverpb::ShardStatus_Status_STOPPED);
            break;
        default:
            status.set_status(indexserverpb::ShardStatus_Status_UNDEFINED);
    }
}

}  // namespace moruk::tevo::kv::indexserver
