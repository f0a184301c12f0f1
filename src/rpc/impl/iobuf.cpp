#include "butil/iobuf.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <ostream>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "butil/iobuf_block_cache.h"

namespace butil {

// Blocks of copied bytes are written only by the thread that holds them as
// its current append block, and only beyond `size`; everything below `size`
// is immutable, which is what lets buffers on several threads share a block.
struct IOBuf::Block {
    std::atomic<int> nshared;
    uint32_t size;  // bytes handed out
    uint32_t cap;
    char* data;
    void (*deleter)(void*);
    uint64_t meta;
    bool user;
};

namespace {

using Block = IOBuf::Block;

// Freed blocks of the two standard sizes (copies and reads), kept for the
// next blocks of any thread. A call's reply stays in the blocks it was read
// into until its caller drops it; when callers hold many replies at once (a
// read assembled from several calls), their blocks freed together leave the
// allocator's heap top free, which it hands back to the system, and the next
// burst faults every page in again on the reading thread. Kept blocks stay
// mapped, up to a bound in bytes for the process; what is beyond it is freed.
constexpr size_t kCopyCap = IOBuf::DEFAULT_BLOCK_SIZE - sizeof(Block);
constexpr size_t kReadCap = iobuf::kReadBlockSize - sizeof(Block);
constexpr size_t kClassBytes[2] = {IOBuf::DEFAULT_BLOCK_SIZE, iobuf::kReadBlockSize};

struct BlockCache {
    std::mutex mu;
    std::vector<void*> blocks[2];  // [0] copy blocks, [1] read blocks
    size_t bytes = 0;
    size_t limit = 0;
    // Room for as many blocks as the bound holds: a free never allocates.
    void SetLimitLocked(size_t bytes_limit) {
        limit = bytes_limit;
        for (int cls = 0; cls < 2; ++cls) blocks[cls].reserve(limit / kClassBytes[cls]);
    }
};

BlockCache& Cache() {
    static BlockCache* cache = [] {
        auto* c = new BlockCache();  // never destroyed: threads free blocks at exit
        c->SetLimitLocked(iobuf::kDefaultCachedBlockBytes);
        return c;
    }();
    return *cache;
}

// The cache's class of a block of that room, or -1.
int ClassOf(size_t cap) { return cap == kCopyCap ? 0 : cap == kReadCap ? 1 : -1; }

// A kept block is still freed memory to the address sanitizer: any use of it
// is reported until it is handed out again.
void MarkKept(void* mem, int cls, bool kept) {
#if defined(__SANITIZE_ADDRESS__)
    if (kept) {
        ASAN_POISON_MEMORY_REGION(mem, kClassBytes[cls]);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(mem, kClassBytes[cls]);
    }
#else
    (void)mem, (void)cls, (void)kept;
#endif
}

void* TakeCached(int cls) {
    BlockCache& c = Cache();
    void* mem = nullptr;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        if (c.blocks[cls].empty()) return nullptr;
        mem = c.blocks[cls].back();
        c.blocks[cls].pop_back();
        c.bytes -= kClassBytes[cls];
    }
    MarkKept(mem, cls, false);
    return mem;
}

// False when the cache is full: the caller frees the block.
bool PutCached(void* mem, int cls) {
    BlockCache& c = Cache();
    MarkKept(mem, cls, true);
    {
        std::lock_guard<std::mutex> lk(c.mu);
        if (c.bytes + kClassBytes[cls] <= c.limit) {
            c.blocks[cls].push_back(mem);
            c.bytes += kClassBytes[cls];
            return true;
        }
    }
    MarkKept(mem, cls, false);
    return false;
}

Block* NewBlock(size_t cap) {
    const int cls = ClassOf(cap);
    void* mem = cls >= 0 ? TakeCached(cls) : nullptr;
    if (mem == nullptr) mem = std::malloc(sizeof(Block) + cap);
    if (mem == nullptr) throw std::bad_alloc();
    Block* b = new (mem) Block;
    b->nshared.store(1, std::memory_order_relaxed);
    b->size = 0;
    b->cap = static_cast<uint32_t>(cap);
    b->data = reinterpret_cast<char*>(b + 1);
    b->deleter = nullptr;
    b->meta = 0;
    b->user = false;
    return b;
}

void IncRef(Block* b) { b->nshared.fetch_add(1, std::memory_order_relaxed); }

void DecRef(Block* b) {
    if (b->nshared.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (b->user && b->deleter != nullptr) b->deleter(b->data);
    const int cls = b->user ? -1 : ClassOf(b->cap);
    b->~Block();
    if (cls >= 0 && PutCached(b, cls)) return;
    std::free(b);
}

// The calling thread's current append block (holds one reference).
struct TlsBlock {
    Block* block = nullptr;
    ~TlsBlock() {
        if (block != nullptr) DecRef(block);
    }
};
thread_local TlsBlock tls_block;
// The thread's last read from a descriptor filled all the room it had.
thread_local bool tls_read_filled = false;

// Returns the thread's append block with at least one free byte.
Block* AppendBlock(size_t want) {
    Block* b = tls_block.block;
    if (b != nullptr && b->size < b->cap) return b;
    if (b != nullptr) DecRef(b);
    size_t cap = kCopyCap;
    // Large copies get larger blocks, so that megabytes do not become
    // hundreds of block references.
    if (want >= 64 * 1024) cap = std::min<size_t>(want, 1024 * 1024);
    b = NewBlock(cap);
    tls_block.block = b;
    return b;
}

}  // namespace

IOBuf::IOBuf(const IOBuf& other) { append(other); }

IOBuf::IOBuf(IOBuf&& other) noexcept { swap(other); }

IOBuf& IOBuf::operator=(const IOBuf& other) {
    if (this != &other) {
        IOBuf tmp(other);
        swap(tmp);
    }
    return *this;
}

IOBuf& IOBuf::operator=(IOBuf&& other) noexcept {
    if (this != &other) {
        clear();
        swap(other);
    }
    return *this;
}

IOBuf::~IOBuf() { clear(); }

void IOBuf::swap(IOBuf& other) noexcept {
    _refs.swap(other._refs);
    std::swap(_head, other._head);
    std::swap(_nref, other._nref);
    std::swap(_length, other._length);
}

void IOBuf::clear() {
    for (size_t i = 0; i < _nref; ++i) DecRef(ref_at(i).block);
    _refs.clear();
    _head = 0;
    _nref = 0;
    _length = 0;
}

void IOBuf::push_ref(const BlockRef& r) {
    if (r.length == 0) {
        DecRef(r.block);
        return;
    }
    if (_nref > 0) {
        BlockRef& last = ref_at(_nref - 1);
        if (last.block == r.block && last.offset + last.length == r.offset) {
            last.length += r.length;
            _length += r.length;
            DecRef(r.block);
            return;
        }
    }
    if (_head > 0 && _head + _nref == _refs.size() && _head * 2 >= _refs.size()) compact();
    _refs.push_back(r);
    ++_nref;
    _length += r.length;
}

void IOBuf::push_ref_shared(const BlockRef& r) {
    IncRef(r.block);
    push_ref(r);
}

void IOBuf::compact() {
    _refs.erase(_refs.begin(), _refs.begin() + static_cast<long>(_head));
    _head = 0;
}

void IOBuf::pop_front_ref() {
    BlockRef& r = ref_at(0);
    _length -= r.length;
    DecRef(r.block);
    ++_head;
    --_nref;
    if (_nref == 0) {
        _refs.clear();
        _head = 0;
    }
}

int IOBuf::append(const void* data, size_t count) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        Block* b = AppendBlock(count);
        size_t n = std::min<size_t>(count, b->cap - b->size);
        std::memcpy(b->data + b->size, p, n);
        BlockRef r{b->size, static_cast<uint32_t>(n), b};
        b->size += static_cast<uint32_t>(n);
        push_ref_shared(r);
        p += n;
        count -= n;
    }
    return 0;
}

int IOBuf::append(const char* s) { return append(s, std::strlen(s)); }

void IOBuf::append(const IOBuf& other) {
    if (&other == this) {
        IOBuf copy(other);
        append(std::move(copy));
        return;
    }
    for (size_t i = 0; i < other._nref; ++i) push_ref_shared(other.ref_at(i));
}

void IOBuf::append(IOBuf&& other) {
    if (&other == this) {
        IOBuf copy(other);
        append(std::move(copy));
        return;
    }
    if (_nref == 0) {
        clear();
        swap(other);
        return;
    }
    for (size_t i = 0; i < other._nref; ++i) push_ref(other.ref_at(i));
    other._refs.clear();
    other._head = other._nref = other._length = 0;
}

int IOBuf::append_user_data(void* data, size_t size, void (*deleter)(void*)) {
    return append_user_data_with_meta(data, size, deleter, 0);
}

int IOBuf::append_user_data_with_meta(void* data, size_t size, void (*deleter)(void*),
                                      uint64_t meta) {
    if (size > 0xFFFFFFFFu) return -1;
    Block* b = NewBlock(0);
    b->size = static_cast<uint32_t>(size);
    b->cap = static_cast<uint32_t>(size);
    b->data = static_cast<char*>(data);
    b->deleter = deleter;
    b->meta = meta;
    b->user = true;
    if (size == 0) {
        // Nothing to reference: release at once, as the memory is not kept.
        DecRef(b);
        return 0;
    }
    push_ref(BlockRef{0, static_cast<uint32_t>(size), b});
    return 0;
}

uint64_t IOBuf::get_first_data_meta() const {
    if (_nref == 0) return 0;
    const Block* b = ref_at(0).block;
    return b->user ? b->meta : 0;
}

size_t IOBuf::cutn(IOBuf* out, size_t n) {
    n = std::min(n, _length);
    size_t left = n;
    while (left > 0) {
        BlockRef& r = ref_at(0);
        if (r.length <= left) {
            left -= r.length;
            out->push_ref_shared(r);
            pop_front_ref();
        } else {
            out->push_ref_shared(BlockRef{r.offset, static_cast<uint32_t>(left), r.block});
            r.offset += static_cast<uint32_t>(left);
            r.length -= static_cast<uint32_t>(left);
            _length -= left;
            left = 0;
        }
    }
    return n;
}

size_t IOBuf::cutn(void* out, size_t n) {
    n = copy_to(out, n, 0);
    pop_front(n);
    return n;
}

size_t IOBuf::cutn(std::string* out, size_t n) {
    n = std::min(n, _length);
    size_t old = out->size();
    out->resize(old + n);
    return cutn(&(*out)[old], n);
}

size_t IOBuf::pop_front(size_t n) {
    n = std::min(n, _length);
    size_t left = n;
    while (left > 0) {
        BlockRef& r = ref_at(0);
        if (r.length <= left) {
            left -= r.length;
            pop_front_ref();
        } else {
            r.offset += static_cast<uint32_t>(left);
            r.length -= static_cast<uint32_t>(left);
            _length -= left;
            left = 0;
        }
    }
    return n;
}

size_t IOBuf::pop_back(size_t n) {
    n = std::min(n, _length);
    size_t left = n;
    while (left > 0) {
        BlockRef& r = ref_at(_nref - 1);
        if (r.length <= left) {
            left -= r.length;
            _length -= r.length;
            DecRef(r.block);
            _refs.pop_back();
            --_nref;
        } else {
            r.length -= static_cast<uint32_t>(left);
            _length -= left;
            left = 0;
        }
    }
    if (_nref == 0) {
        _refs.clear();
        _head = 0;
    }
    return n;
}

size_t IOBuf::copy_to(void* buf, size_t n, size_t pos) const {
    if (pos >= _length) return 0;
    n = std::min(n, _length - pos);
    char* out = static_cast<char*>(buf);
    size_t left = n;
    for (size_t i = 0; i < _nref && left > 0; ++i) {
        const BlockRef& r = ref_at(i);
        if (pos >= r.length) {
            pos -= r.length;
            continue;
        }
        size_t take = std::min<size_t>(r.length - pos, left);
        std::memcpy(out, r.block->data + r.offset + pos, take);
        out += take;
        left -= take;
        pos = 0;
    }
    return n;
}

size_t IOBuf::copy_to(std::string* s, size_t n, size_t pos) const {
    if (pos >= _length) {
        s->clear();
        return 0;
    }
    n = std::min(n, _length - pos);
    s->resize(n);
    return copy_to(s->data(), n, pos);
}

size_t IOBuf::append_to(IOBuf* buf, size_t n, size_t pos) const {
    if (pos >= _length) return 0;
    n = std::min(n, _length - pos);
    size_t left = n;
    for (size_t i = 0; i < _nref && left > 0; ++i) {
        const BlockRef& r = ref_at(i);
        if (pos >= r.length) {
            pos -= r.length;
            continue;
        }
        size_t take = std::min<size_t>(r.length - pos, left);
        buf->push_ref_shared(
            BlockRef{static_cast<uint32_t>(r.offset + pos), static_cast<uint32_t>(take), r.block});
        left -= take;
        pos = 0;
    }
    return n;
}

std::string IOBuf::to_string() const {
    std::string s;
    copy_to(&s);
    return s;
}

const void* IOBuf::fetch(void* aux, size_t n) const {
    if (_length < n) return nullptr;
    if (_nref > 0 && ref_at(0).length >= n) {
        const BlockRef& r = ref_at(0);
        return r.block->data + r.offset;
    }
    copy_to(aux, n, 0);
    return aux;
}

const void* IOBuf::fetch1() const {
    if (_nref == 0) return nullptr;
    const BlockRef& r = ref_at(0);
    return r.block->data + r.offset;
}

StringPiece IOBuf::backing_block(size_t i) const {
    if (i >= _nref) return StringPiece();
    const BlockRef& r = ref_at(i);
    return StringPiece(r.block->data + r.offset, r.length);
}

bool IOBuf::equals(const StringPiece& s) const {
    if (s.size() != _length) return false;
    size_t off = 0;
    for (size_t i = 0; i < _nref; ++i) {
        const BlockRef& r = ref_at(i);
        if (std::memcmp(r.block->data + r.offset, s.data() + off, r.length) != 0) return false;
        off += r.length;
    }
    return true;
}

long IOBuf::append_from_file_descriptor(int fd, size_t max_bytes) {
    // Reads go into the thread's block while it has room for a page; a
    // block left with less takes a large one. So does a read right after
    // one that filled all it was given: more bytes are likely waiting (a big
    // body), and a copy block each time would be one read() per 8 KiB (128
    // system calls a MiB). Otherwise a new block is a copy block, so that a
    // small frame pins no large one.
    Block* b = tls_block.block;
    if (b == nullptr || b->cap - b->size < 4096) {
        const bool large = tls_read_filled || (b != nullptr && b->size < b->cap);
        if (b != nullptr) DecRef(b);
        b = NewBlock(large ? kReadCap : kCopyCap);
        tls_block.block = b;
    }
    size_t room = std::min<size_t>(b->cap - b->size, max_bytes);
    ssize_t n = ::read(fd, b->data + b->size, room);
    tls_read_filled = n > 0 && static_cast<size_t>(n) == room;
    if (n > 0) {
        BlockRef r{b->size, static_cast<uint32_t>(n), b};
        b->size += static_cast<uint32_t>(n);
        push_ref_shared(r);
    }
    return n;
}

long IOBuf::cut_into_file_descriptor(int fd, size_t max_bytes) {
    iovec vec[64];
    int nvec = 0;
    size_t total = 0;
    for (size_t i = 0; i < _nref && nvec < 64 && total < max_bytes; ++i) {
        const BlockRef& r = ref_at(i);
        size_t len = std::min<size_t>(r.length, max_bytes - total);
        vec[nvec].iov_base = r.block->data + r.offset;
        vec[nvec].iov_len = len;
        ++nvec;
        total += len;
    }
    if (nvec == 0) return 0;
    ssize_t n = ::writev(fd, vec, nvec);
    if (n > 0) pop_front(static_cast<size_t>(n));
    return n;
}

namespace iobuf {

size_t cached_block_bytes() {
    BlockCache& c = Cache();
    std::lock_guard<std::mutex> lk(c.mu);
    return c.bytes;
}

void release_cached_blocks() {
    std::vector<void*> blocks[2];
    {
        BlockCache& c = Cache();
        std::lock_guard<std::mutex> lk(c.mu);
        for (int cls = 0; cls < 2; ++cls) {
            blocks[cls] = c.blocks[cls];
            c.blocks[cls].clear();  // keeps its room
        }
        c.bytes = 0;
    }
    for (int cls = 0; cls < 2; ++cls) {
        for (void* mem : blocks[cls]) {
            MarkKept(mem, cls, false);
            std::free(mem);
        }
    }
}

void set_cached_block_bytes_for_test(size_t bytes) {
    {
        BlockCache& c = Cache();
        std::lock_guard<std::mutex> lk(c.mu);
        c.SetLimitLocked(bytes);
    }
    release_cached_blocks();
}

}  // namespace iobuf

std::ostream& operator<<(std::ostream& os, const IOBuf& buf) {
    for (size_t i = 0; i < buf.backing_block_num(); ++i) os << buf.backing_block(i);
    return os;
}

bool IOBufAsZeroCopyInputStream::Next(const void** data, int* size) {
    while (_ref_index < _buf->_nref) {
        const IOBuf::BlockRef& r = _buf->ref_at(_ref_index);
        if (_add_offset < r.length) {
            *data = r.block->data + r.offset + _add_offset;
            *size = static_cast<int>(r.length - _add_offset);
            _byte_count += r.length - _add_offset;
            _add_offset = 0;
            ++_ref_index;
            return true;
        }
        _add_offset = 0;
        ++_ref_index;
    }
    return false;
}

void IOBufAsZeroCopyInputStream::BackUp(int count) {
    if (_ref_index == 0 || count <= 0) return;
    --_ref_index;
    const IOBuf::BlockRef& r = _buf->ref_at(_ref_index);
    _add_offset = r.length - static_cast<size_t>(count);
    _byte_count -= count;
}

bool IOBufAsZeroCopyInputStream::Skip(int count) {
    const void* data;
    int size;
    while (count > 0 && Next(&data, &size)) {
        if (size > count) {
            BackUp(size - count);
            return true;
        }
        count -= size;
    }
    return count <= 0;
}

bool IOBufAsZeroCopyOutputStream::Next(void** data, int* size) {
    Block* b = AppendBlock(0);
    uint32_t room = b->cap - b->size;
    IOBuf::BlockRef r{b->size, room, b};
    b->size = b->cap;
    *data = b->data + r.offset;
    *size = static_cast<int>(room);
    _buf->push_ref_shared(r);
    _byte_count += room;
    return true;
}

void IOBufAsZeroCopyOutputStream::BackUp(int count) {
    // Hands the unused tail of the last Next back to the thread's block; the
    // stream is used by one thread with nothing appended in between.
    while (count > 0 && _buf->_nref > 0) {
        IOBuf::BlockRef& r = _buf->ref_at(_buf->_nref - 1);
        uint32_t n = std::min<uint32_t>(r.length, static_cast<uint32_t>(count));
        if (r.block == tls_block.block && r.offset + r.length == r.block->size) {
            r.block->size -= n;
        }
        _buf->pop_back(n);
        _byte_count -= n;
        count -= static_cast<int>(n);
    }
}

}  // namespace butil
