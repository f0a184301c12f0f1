// The buffer allocator: the QK_MR_BUF region cut into chunks, each buffer
// domain bump-allocating from its current chunk, a chunk going back to the
// free bitmap when its last buffer is put back.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/transport/spine/internal.h"

qk_buf_mr_t g_qk_buf_mr = {};
qk_buf_domains_t g_qk_buf_domains = {};

namespace {

// The locks live as long as the process: a put may come after a stop.
struct LockInit {
    LockInit() {
        pthread_spin_init(&g_qk_buf_mr.lock, PTHREAD_PROCESS_PRIVATE);
        pthread_spin_init(&g_qk_buf_domains.lock, PTHREAD_PROCESS_PRIVATE);
    }
} g_lock_init;

// The smallest chunk the setting takes: a header's size (the headers are
// kept apart), one descriptor and one 64-byte buffer.
constexpr uint32_t kMinChunkSize = QK_BUF_CHUNK_HDR_SIZE + QK_BUF_DESC_SIZE + QK_BUF_ALIGN;

uint32_t words_for(uint32_t bits) { return (bits + 63) / 64; }

uint64_t* new_bitmap(uint32_t bits) {
    auto* bm = static_cast<uint64_t*>(calloc(words_for(bits) == 0 ? 1 : words_for(bits), sizeof(uint64_t)));
    if (bm == nullptr) return nullptr;
    for (uint32_t w = 0; w < bits / 64; ++w) bm[w] = ~0ull;
    if (bits % 64 != 0) bm[bits / 64] = (1ull << (bits % 64)) - 1;
    return bm;
}

// An unsigned integer in strtoul's base 0, with `with_suffix` optionally
// followed by K/k (x 1024) or M/m (x 1048576), and nothing else.
bool parse_u32(const char* s, bool with_suffix, uint32_t* out) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(s, &end, 0);
    if (end == s || errno == ERANGE) return false;
    uint64_t mul = 1;
    if (with_suffix && (*end == 'K' || *end == 'k')) {
        mul = 1024;
        ++end;
    } else if (with_suffix && (*end == 'M' || *end == 'm')) {
        mul = 1048576;
        ++end;
    }
    // Trailing text, or a value a 32-bit field would cut short.
    if (*end != '\0' || v > UINT32_MAX / mul) return false;
    *out = static_cast<uint32_t>(v * mul);
    return true;
}

uint32_t read_chunk_size() {
    const char* s = getenv("QK_CHUNK_SIZE");
    if (s == nullptr) return QK_BUF_DEFAULT_CHUNK_SIZE;
    uint32_t v = 0;
    if (!parse_u32(s, true, &v) || v < kMinChunkSize) {
        QK_LOG(QK_LOG_WARNING, "QK_CHUNK_SIZE \"%s\" is invalid, chunk size %u is used.\n", s,
               QK_BUF_DEFAULT_CHUNK_SIZE);
        return QK_BUF_DEFAULT_CHUNK_SIZE;
    }
    return v;
}

uint32_t read_num_domains() {
    const char* s = getenv("QK_NUM_DOMAINS");
    if (s == nullptr) return QK_BUF_DEFAULT_DOMAINS;
    uint32_t v = 0;
    // Ids are ints.
    if (!parse_u32(s, false, &v) || v == 0 || v > INT32_MAX) {
        QK_LOG(QK_LOG_WARNING, "QK_NUM_DOMAINS \"%s\" is invalid, %u domains are used.\n", s,
               QK_BUF_DEFAULT_DOMAINS);
        return QK_BUF_DEFAULT_DOMAINS;
    }
    return v;
}

// Takes the first set bit at or after *pos, wrapping to bit 0; clears it,
// moves *pos past it and counts a chunk in use when `counters` is given.
// Returns `bits` when none is set.
uint32_t qk_bitmap_get(uint64_t* bm, uint32_t* pos, uint32_t bits, qk_buf_mr_t* counters,
                       pthread_spinlock_t* lock) {
    pthread_spin_lock(lock);
    const uint32_t words = words_for(bits);
    uint32_t found = bits;
    if (bm != nullptr && words != 0) {
        const uint32_t start = *pos < bits ? *pos : 0;
        uint32_t w = start / 64;
        uint64_t mask = ~0ull << (start % 64);
        // The first word from `start` up, every other word, then the first
        // word again below `start`. Bits past `bits` are never set.
        for (uint32_t k = 0; k <= words; ++k) {
            const uint64_t v = bm[w] & mask;
            if (v != 0) {
                found = w * 64 + static_cast<uint32_t>(__builtin_ctzll(v));
                break;
            }
            mask = ~0ull;
            if (++w == words) w = 0;
        }
    }
    if (found != bits) {
        bm[found / 64] &= ~(1ull << (found % 64));
        *pos = found + 1;
        if (counters != nullptr && ++counters->used > counters->max_used) counters->max_used = counters->used;
    }
    pthread_spin_unlock(lock);
    return found;
}

uint64_t now_us() {
    const qk_lpt_clock_t* c = g_qk_buf_mr.clock;
    return c != nullptr ? __atomic_load_n(&c->now, __ATOMIC_RELAXED) : 0;
}

void free_hdrs(qk_buf_hdrs_t* hs) {
    free(hs->hdr);
    free(hs);
}

// The chunk's bit set again; once its start stopped, the last chunk of it
// frees the headers.
void free_chunk(qk_buf_chunk_hdr_t* h) {
    qk_buf_mr_t* m = &g_qk_buf_mr;
    qk_buf_hdrs_t* hs = h->owner;
    bool last = false;
    pthread_spin_lock(&m->lock);
    if (!hs->stopped) {
        m->bitmap[h->idx / 64] |= 1ull << (h->idx % 64);
        --m->used;
    } else if (--hs->live == 0) {
        last = true;
        qk_buf_hdrs_t** at = &m->stopped;
        while (*at != hs) at = &(*at)->next;
        *at = hs->next;
    }
    pthread_spin_unlock(&m->lock);
    if (last) free_hdrs(hs);
}

// The domain lets its current chunk go. One that holds no buffer would never
// see a last put, so it is freed here.
void release_current(qk_buf_chunk_hdr_t** chunks, uint32_t domain) {
    qk_buf_chunk_hdr_t* old = chunks[domain];
    chunks[domain] = nullptr;
    if (old != nullptr && old->count == 0) free_chunk(old);
}

void log_get_failed(uint32_t domain, uint32_t length, bool no_chunk) {
    if (no_chunk)
        QK_LOG_RATE(now_us(), QK_LOG_ERROR, "[%d] Failed to get chunk(%d).\n", static_cast<int>(domain),
                    static_cast<int>(g_qk_buf_mr.chunk_cnt));
    QK_LOG_RATE(now_us(), QK_LOG_ERROR, "[%d] Failed to get buffer (%uB).\n", static_cast<int>(domain),
                length);
}

// A fresh chunk for the domain, or NULL.
qk_buf_chunk_hdr_t* take_chunk(qk_buf_chunk_hdr_t** chunks, uint32_t domain, uint32_t length,
                               uint64_t space) {
    qk_buf_mr_t* m = &g_qk_buf_mr;
    if (__atomic_load_n(&m->bitmap, __ATOMIC_ACQUIRE) == nullptr) {
        log_get_failed(domain, length, true);
        release_current(chunks, domain);
        return nullptr;
    }
    // No chunk could ever hold it: refused before a chunk is taken, and the
    // current chunk keeps serving smaller gets.
    if (space > m->chunk_size - QK_BUF_DESC_SIZE) {
        log_get_failed(domain, length, false);
        return nullptr;
    }
    const uint32_t idx = qk_bitmap_get(m->bitmap, &m->next_bit, m->chunk_cnt, m, &m->lock);
    if (idx == m->chunk_cnt) {
        log_get_failed(domain, length, true);
        release_current(chunks, domain);
        return nullptr;
    }
    const uint64_t start = m->mr->addr + uint64_t{idx} * m->chunk_size;
    qk_buf_chunk_hdr_t* h = &m->hdrs->hdr[idx];
    h->owner = m->hdrs;
    h->bump = start;
    h->desc_top = start + m->chunk_size - QK_BUF_DESC_SIZE;
    h->idx = idx;
    h->count = 0;
    QK_LOG(QK_LOG_DEBUG, "[%d] Got chunk(0x%lx): idx %d, data %lx, buf %lx.\n", static_cast<int>(domain),
           reinterpret_cast<unsigned long>(h), static_cast<int>(idx), static_cast<unsigned long>(h->bump),
           static_cast<unsigned long>(h->desc_top));
    release_current(chunks, domain);
    chunks[domain] = h;
    return h;
}

}  // namespace

int qk_buf_domain_init() {
    qk_buf_domains_t* d = &g_qk_buf_domains;
    if (__atomic_load_n(&d->chunks, __ATOMIC_ACQUIRE) != nullptr) qk_buf_domain_uninit();
    const uint32_t n = read_num_domains();
    QK_LOG(QK_LOG_INFO, "buf domains.max_id is %d.\n", static_cast<int>(n));
    auto* chunks = static_cast<qk_buf_chunk_hdr_t**>(calloc(n, sizeof(qk_buf_chunk_hdr_t*)));
    if (chunks == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to alloc memory for domain, max id %d, errno %d.\n",
               static_cast<int>(n), errno);
        return -ENOMEM;
    }
    uint64_t* ids = new_bitmap(n);
    if (ids == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed init buf bitmap, bitmap_size %d errno %d.\n",
               static_cast<int>(words_for(n)), errno);
        free(chunks);
        return -ENOMEM;
    }
    pthread_spin_lock(&d->lock);
    d->max_id = n;
    d->id_bitmap = ids;
    d->next_id = 0;
    __atomic_store_n(&d->chunks, chunks, __ATOMIC_RELEASE);
    pthread_spin_unlock(&d->lock);
    return 0;
}

void qk_buf_domain_uninit() {
    qk_buf_domains_t* d = &g_qk_buf_domains;
    pthread_spin_lock(&d->lock);
    qk_buf_chunk_hdr_t** chunks = d->chunks;
    uint64_t* ids = d->id_bitmap;
    __atomic_store_n(&d->chunks, nullptr, __ATOMIC_RELEASE);
    d->id_bitmap = nullptr;
    d->max_id = 0;
    d->next_id = 0;
    pthread_spin_unlock(&d->lock);
    free(chunks);
    free(ids);
}

int qk_domain_id_alloc() {
    qk_buf_domains_t* d = &g_qk_buf_domains;
    if (__atomic_load_n(&d->chunks, __ATOMIC_ACQUIRE) == nullptr) return -1;
    const uint32_t id = qk_bitmap_get(d->id_bitmap, &d->next_id, d->max_id, nullptr, &d->lock);
    return id == d->max_id ? -1 : static_cast<int>(id);
}

void qk_domain_id_free(int id) {
    qk_buf_domains_t* d = &g_qk_buf_domains;
    pthread_spin_lock(&d->lock);
    if (d->chunks != nullptr && id >= 0 && static_cast<uint32_t>(id) < d->max_id) {
        // The chunk is let go; its last put frees it.
        d->chunks[id] = nullptr;
        d->id_bitmap[id / 64] |= 1ull << (id % 64);
    } else {
        QK_LOG(QK_LOG_WARNING, "buf domain id %d is out of range, max id %d.\n", id,
               static_cast<int>(d->max_id));
    }
    pthread_spin_unlock(&d->lock);
}

int qk_buf_init(const qk_mr_t* mr) {
    qk_buf_mr_t* m = &g_qk_buf_mr;
    // A second region would orphan the chunks of the first.
    if (__atomic_load_n(&m->bitmap, __ATOMIC_ACQUIRE) != nullptr) {
        QK_LOG(QK_LOG_ERROR, "buf_mr already initialized by mr_id=%d.\n", m->mr->id);
        return -ENOMEM;
    }
    const uint32_t size = read_chunk_size();
    const uint64_t cnt64 = mr->length / size;
    const uint32_t cnt = cnt64 >= UINT32_MAX ? UINT32_MAX - 1 : static_cast<uint32_t>(cnt64);
    uint64_t* bm = new_bitmap(cnt);
    if (bm == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed init buf bitmap, bitmap_size %d errno %d.\n",
               static_cast<int>(words_for(cnt)), errno);
        return -ENOMEM;
    }
    auto* hs = static_cast<qk_buf_hdrs_t*>(calloc(1, sizeof(qk_buf_hdrs_t)));
    if (hs != nullptr) hs->hdr = static_cast<qk_buf_chunk_hdr_t*>(calloc(cnt == 0 ? 1 : cnt, sizeof(qk_buf_chunk_hdr_t)));
    if (hs == nullptr || hs->hdr == nullptr) {
        QK_LOG(QK_LOG_ERROR, "Failed to allocate the headers of %d chunks, errno %d.\n", static_cast<int>(cnt), errno);
        free(hs);
        free(bm);
        return -ENOMEM;
    }
    const qk_ctx_t* ctx = get_qk_ctx();
    pthread_spin_lock(&m->lock);
    m->mr = mr;
    m->chunk_size = size;
    m->chunk_cnt = cnt;
    m->next_bit = 0;
    m->used = 0;
    m->max_used = 0;
    m->clock = ctx != nullptr ? ctx->clock : nullptr;
    m->hdrs = hs;
    __atomic_store_n(&m->bitmap, bm, __ATOMIC_RELEASE);
    pthread_spin_unlock(&m->lock);
    QK_LOG(QK_LOG_INFO, "Init buf_mr: chunk_size %d, chunk_cnt %d, next_bit %d.\n", static_cast<int>(size),
           static_cast<int>(cnt), 0);
    return 0;
}

void qk_buf_uninit() {
    qk_buf_mr_t* m = &g_qk_buf_mr;
    if (__atomic_load_n(&m->bitmap, __ATOMIC_ACQUIRE) == nullptr) return;
    qk_buf_stats_dump(nullptr);
    // A domain's current chunk without a buffer sees no last put: it counts
    // as free here.
    qk_buf_domains_t* d = &g_qk_buf_domains;
    uint64_t idle = 0;
    pthread_spin_lock(&d->lock);
    for (uint32_t i = 0; d->chunks != nullptr && i < d->max_id; ++i)
        if (d->chunks[i] != nullptr && d->chunks[i]->owner == m->hdrs && d->chunks[i]->count == 0) ++idle;
    pthread_spin_unlock(&d->lock);
    pthread_spin_lock(&m->lock);
    uint64_t* bm = m->bitmap;
    qk_buf_hdrs_t* hs = m->hdrs;
    hs->stopped = true;
    hs->live = m->used - idle;
    const bool unused = hs->live == 0;
    if (!unused) {
        hs->next = m->stopped;
        m->stopped = hs;
    }
    m->hdrs = nullptr;
    __atomic_store_n(&m->bitmap, nullptr, __ATOMIC_RELEASE);
    m->mr = nullptr;
    m->chunk_size = 0;
    m->chunk_cnt = 0;
    m->next_bit = 0;
    m->used = 0;
    m->max_used = 0;
    m->clock = nullptr;
    pthread_spin_unlock(&m->lock);
    free(bm);
    if (unused) free_hdrs(hs);
    // No domain may go on carving from a region that is no longer the
    // allocator's.
    pthread_spin_lock(&d->lock);
    if (d->chunks != nullptr) memset(d->chunks, 0, sizeof(qk_buf_chunk_hdr_t*) * d->max_id);
    pthread_spin_unlock(&d->lock);
    QK_LOG(QK_LOG_INFO, "Uninit buf_mr.\n");
}

qk_buf_t* qk_buf_get(uint32_t domain, uint32_t length, uint64_t value) {
    qk_buf_domains_t* d = &g_qk_buf_domains;
    qk_buf_chunk_hdr_t** chunks = __atomic_load_n(&d->chunks, __ATOMIC_ACQUIRE);
    if (chunks == nullptr || domain >= d->max_id) {
        log_get_failed(domain, length, false);
        return nullptr;
    }
    const uint64_t space = (uint64_t{length} + QK_BUF_ALIGN - 1) & ~uint64_t{QK_BUF_ALIGN - 1};
    qk_buf_chunk_hdr_t* h = chunks[domain];
    if (h == nullptr || h->desc_top < h->bump + space) {
        h = take_chunk(chunks, domain, length, space);
        if (h == nullptr) return nullptr;
    }
    auto* b = reinterpret_cast<qk_buf_t*>(h->desc_top);
    // Descriptors go down through memory nobody touched since the chunk was
    // last free: ask for the lines a few gets ahead.
    __builtin_prefetch(reinterpret_cast<char*>(b) - 8 * QK_BUF_DESC_SIZE, 1);
    b->addr = h->bump;
    b->len = length;
    // The transport clock: a clock read would cost more than the whole get.
    const uint64_t us = now_us();
    b->ctime.tv_sec = static_cast<time_t>(us / 1000000);
    b->ctime.tv_nsec = static_cast<long>(us % 1000000 * 1000);
    b->value = value;
    b->domain = domain;
    b->chunk = h;
    h->desc_top -= QK_BUF_DESC_SIZE;
    h->bump += space;
    ++h->count;
    QK_LOG(QK_LOG_DEBUG, "[%d] Got buf(0x%lx): addr %lx, len %u.\n", static_cast<int>(domain),
           reinterpret_cast<unsigned long>(b), static_cast<unsigned long>(b->addr), length);
    return b;
}

void qk_buf_put(qk_buf_t* b) {
    if (b == nullptr) return;
    qk_buf_chunk_hdr_t* h = b->chunk;
    if (--h->count == 0) {
        qk_buf_domains_t* d = &g_qk_buf_domains;
        qk_buf_chunk_hdr_t** chunks = __atomic_load_n(&d->chunks, __ATOMIC_ACQUIRE);
        if (chunks != nullptr && b->domain < d->max_id && chunks[b->domain] == h) chunks[b->domain] = nullptr;
        // Once free, the chunk and the descriptors in it belong to whoever
        // takes it next: nothing of it is read after this.
        const uint32_t domain = b->domain;
        const uint32_t idx = h->idx;
        free_chunk(h);
        QK_LOG(QK_LOG_DEBUG, "[%d] Put chunk(0x%lx): idx %d.\n", static_cast<int>(domain),
               reinterpret_cast<unsigned long>(h), static_cast<int>(idx));
        QK_LOG(QK_LOG_DEBUG, "[%d] Put buf(0x%lx).\n", static_cast<int>(domain), reinterpret_cast<unsigned long>(b));
        return;
    }
    QK_LOG(QK_LOG_DEBUG, "[%d] Put buf(0x%lx).\n", static_cast<int>(b->domain),
           reinterpret_cast<unsigned long>(b));
}

int qk_buf_stats_dump(qk_buf_stats_t* stats) {
    qk_buf_mr_t* m = &g_qk_buf_mr;
    pthread_spin_lock(&m->lock);
    const uint32_t words = m->bitmap != nullptr ? words_for(m->chunk_cnt) : 0;
    char* text = static_cast<char*>(malloc(size_t{words} * 16 + 1));
    if (text != nullptr) {
        text[0] = '\0';
        for (uint32_t i = words; i > 0; --i)
            snprintf(text + size_t{words - i} * 16, 17, "%016lx", static_cast<unsigned long>(m->bitmap[i - 1]));
    }
    const uint64_t cur = m->used * m->chunk_size;
    const uint64_t max = m->max_used * m->chunk_size;
    pthread_spin_unlock(&m->lock);
    QK_LOG(QK_LOG_INFO, "bitmap: %s.\n", text != nullptr ? text : "");
    free(text);
    QK_LOG(QK_LOG_INFO, "stats: cur_used %lu Bytes max_used %lu Bytes.\n", static_cast<unsigned long>(cur),
           static_cast<unsigned long>(max));
    if (stats != nullptr) {
        stats->cur_used = cur;
        stats->max_used = max;
    }
    return 0;
}

void qk_buf_stats_reset() {
    qk_buf_mr_t* m = &g_qk_buf_mr;
    pthread_spin_lock(&m->lock);
    m->max_used = m->used;
    pthread_spin_unlock(&m->lock);
}
