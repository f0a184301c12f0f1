#include "streamfs/client/co_list_dir.h"

#include <algorithm>
#include <utility>

#include "streamfs/client/client_configs.h"
#include "streamfs/client/coroutines/co_mds.h"
#include "tevo_log.h"

namespace moruk::tevo::streamfs::client {
namespace {

// A list call that keeps its page list alive: a call still running when the
// listing has ended appends to a list nobody reads, never to a freed one.
class SharedPageListCall : public CoDealListBRPC_MDS {
public:
    SharedPageListCall(const NamesShardInfo& shard, const std::string& dir_path, const std::string& start,
                       uint32_t max_count, std::shared_ptr<std::vector<DirEntry>> page)
        : CoDealListBRPC_MDS(shard, dir_path, start, max_count, page.get()), page_(std::move(page)) {}

private:
    std::shared_ptr<std::vector<DirEntry>> page_;
};

uint32_t ReadPageSize() {
    const uint32_t n = static_cast<uint32_t>(ClientConfigs::GetInstance()->configs->sfs_client_max_list_count);
    if (n != 0) return n;
    // Every page would count as full and an empty one has no last entry.
    TEVO_LOG(streamfsclient_logger, warning, "sfs_client_max_list_count is 0; lists one entry per request.");
    return 1;
}

}  // namespace

CoListDir::CoListDir(std::shared_ptr<ListDirAsyncContext> ctx)
    : CoFileSystemOp(std::move(ctx)), max_count_(ReadPageSize()) {}

int CoListDir::Entry(std::weak_ptr<common::coroutine::CoroutineBase>) {
    dir_path_ = FullPath(ctx_->path);
    std::vector<NamesShardInfo> shards;
    const err_t r = GetNamesShardInfo(dir_path_, shards);
    if (r != 0) return r;
    ctx_->entries.clear();
    return ListAndMerge(shards, ctx_->entries);
}

int CoListDir::ListAndMerge(const std::vector<NamesShardInfo>& shards, std::vector<DirEntry>& entries) {
    std::vector<ListCtx> lists(shards.size());
    for (size_t i = 0; i < shards.size(); ++i) {
        lists[i].shard = shards[i];
        lists[i].page = std::make_shared<std::vector<DirEntry>>();
    }
    const size_t prefix = dir_path_.size() + 1;
    size_t finished = 0;
    while (finished < lists.size()) {
        auto collector = common::coroutine::Collector<ListCtx*>::Create(shared_from_this());
        size_t calls = 0;
        for (ListCtx& l : lists) {
            if (l.finished) continue;
            TEVO_LOG(streamfsclient_logger, trace, "Send ListDir(path=" << dir_path_ << ") to shard" << l.shard << ".");
            collector->AddTarget(
                std::make_shared<SharedPageListCall>(l.shard, dir_path_, l.start, max_count_, l.page), &l);
            ++calls;
        }
        // A refused start leaves its result like a finished call.
        for (size_t i = 0; i < calls; ++i) {
            int r = 0;
            ListCtx* l = nullptr;
            collector->Collect(r, l);
            if (r != 0) {
                TEVO_LOG(streamfsclient_logger, warning,
                         "List dir(path=" << dir_path_ << ") from shard" << l->shard << " failed. r=" << r);
                return r;
            }
            std::vector<DirEntry>& page = *l->page;
            TEVO_LOG(streamfsclient_logger, trace,
                     "List dir(path=" << dir_path_ << ") from shard" << l->shard << " succeed. count=" << page.size());
            if (page.size() < max_count_) {
                l->finished = true;
                ++finished;
            } else if (page.back().path > l->start) {
                l->start = page.back().path;
            } else {
                // The next page would start where this one did: a server
                // repeating itself would keep the listing going for ever.
                TEVO_LOG(streamfsclient_logger, error,
                         "List dir(path=" << dir_path_ << ") from shard" << l->shard << " gave a full page ending at '"
                                          << page.back().path << "', not after its start '" << l->start
                                          << "'. The listing ends.");
                return error::kErrorTargetMdsIsError;
            }
            for (DirEntry& e : page) {
                if (e.path.size() < prefix) {
                    // No name within the directory: the server's fault, not the caller's.
                    TEVO_LOG(streamfsclient_logger, warning,
                             "List dir(path=" << dir_path_ << ") from shard" << l->shard << " returned entry '"
                                              << e.path << "' without a name. Skipped.");
                    continue;
                }
                e.path.erase(0, prefix);
                entries.push_back(std::move(e));
            }
            page.clear();
        }
    }
    TEVO_LOG(streamfsclient_logger, trace, "List dir(path=" << dir_path_ << ") succeed. count=" << entries.size());
    // Byte order: std::string compares its chars as unsigned.
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
    return 0;
}

}  // namespace moruk::tevo::streamfs::client
