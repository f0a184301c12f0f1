// Erasure codes: k data shards and m parity shards of equal size, any k of
// which rebuild the rest. Shards are numbered 0..k-1 (data, in data order)
// and k..k+m-1 (parity).
//
// A code comes from a plugin, and plugins from the calling thread's registry:
//
//   ErasureCodeInterfaceRef code;
//   int r = ErasureCodePluginRegistry::instance().factory("isa", "cauchy", 4, 2, &code);
//
// Results are 0 or a negated errno: -EINVAL bad arguments, -EEXIST plugin
// already registered, -ENOENT no such plugin, -EIO too few shards to decode,
// and -1 for a decode that cannot be done (more missing shards than parity,
// or a singular matrix). Codes, plugins and registries belong to one thread
// and take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "butil/iobuf.h"

namespace moruk::tevo::common {

class ErasureCode {
public:
    // Alignment of every shard buffer the map operations allocate.
    static constexpr unsigned SIMD_ALIGN = 32;

    virtual ~ErasureCode() = default;

    // Prepares the code once k, m and the matrix type are set; 0 or negative.
    virtual int init() = 0;
    // k + m.
    virtual unsigned get_chunk_count() const = 0;
    // k.
    virtual unsigned get_data_chunk_count() const = 0;
    // The shard size for an input of size bytes.
    virtual unsigned get_chunk_size(unsigned size) const = 0;
    // Computes the parity shards of a prepared shard map in place.
    virtual int encode_chunks(const std::set<int>& want,
                              std::map<int, butil::IOBuf>* encoded) = 0;
    // Fills the m parity buffers of k + m buffers of size bytes each.
    virtual int encode_chunks(std::vector<void*>* chunks, unsigned size) = 0;
    // Rebuilds in *decoded every shard missing from chunks.
    virtual int decode_chunks(const std::set<int>& want,
                              const std::map<int, butil::IOBuf>& chunks,
                              std::map<int, butil::IOBuf>* decoded) = 0;
    // chunks marks missing shards with null; decoded holds k + m buffers of
    // size bytes, the present ones filled, the missing ones to be rebuilt.
    virtual int decode_chunks(const std::vector<void*>& chunks, std::vector<void*>* decoded,
                              unsigned size) = 0;
    // The wanted shards when all are available, else the k lowest available
    // ones added to *minimum; -EIO when fewer than k are available.
    virtual int _minimum_to_decode(const std::set<int>& want, const std::set<int>& available,
                                   std::set<int>* minimum);

    // 0 when k >= 2 and m >= 1, else -EINVAL.
    int sanity_check_k_m(unsigned k, unsigned m) const;

    // Buffer vectors: k + m buffers of size bytes, data first; -EINVAL for
    // shorter vectors, a wanted index outside 0..k+m-1 or a size above
    // INT_MAX (ISA-L's length type).
    int encode(std::vector<void*>* chunks, unsigned size);
    int decode(const std::set<int>& want, const std::vector<void*>& chunks,
               std::vector<void*>* decoded, unsigned size);
    int minimum_to_decode(const std::set<int>& want, const std::set<int>& available,
                          std::set<int>* minimum);

    // Shard maps. encode_prepare and encode expect an empty map: the k data
    // shards are cut from raw (shared when already aligned), the last one
    // zero-padded, and m parity shards allocated. Empty inputs, inputs of
    // 4 GiB or more and shards above INT_MAX give -EINVAL, the map untouched.
    int encode_prepare(const butil::IOBuf& raw, std::map<int, butil::IOBuf>& encoded) const;
    // Keeps only the shards in want.
    int encode(const std::set<int>& want, const butil::IOBuf& in,
               std::map<int, butil::IOBuf>* encoded);
    // Expects an empty *decoded. The wanted shards, shared when all are
    // present; otherwise all k + m shards, rebuilt from chunks, whose shards
    // must all have one length, from 1 to INT_MAX (-EINVAL otherwise).
    int decode(const std::set<int>& want, const std::map<int, butil::IOBuf>& chunks,
               std::map<int, butil::IOBuf>* decoded);
    // Appends data shards 0..k-1 (rebuilt where missing, padding included).
    int decode_concat(const std::map<int, butil::IOBuf>& chunks, butil::IOBuf* decoded);

private:
    // -EINVAL for a wanted index outside 0..k+m-1.
    int check_want(const std::set<int>& want) const;
};

using ErasureCodeInterfaceRef = std::shared_ptr<ErasureCode>;

class ErasureCodePlugin {
public:
    virtual ~ErasureCodePlugin() = default;
    // 0 with *out set to a ready code, or negative with *out unchanged.
    virtual int factory(const std::string& matrix_type, uint32_t k, uint32_t m,
                        ErasureCodeInterfaceRef* out) = 0;
};

// Plugins by name, one registry per thread. The only plugin is the built-in
// "isa"; plugin objects are never freed (codes point into their table
// caches), only the registry's names are.
class ErasureCodePluginRegistry {
public:
    virtual ~ErasureCodePluginRegistry();

    // The calling thread's registry, created empty on first use.
    static ErasureCodePluginRegistry& instance();
    // Deletes the calling thread's registry, if any.
    static void destroy();

    // Creates and registers the built-in plugin of that name: -EEXIST when
    // registered, -EINVAL for any other name.
    int add(const std::string& name, ErasureCodePlugin** plugin);
    ErasureCodePlugin* get(const std::string& name);
    // 0, or -ENOENT when not registered. The plugin object stays alive.
    int remove(const std::string& name);
    // Adds the plugin on first use, then asks it for a code.
    int factory(const std::string& plugin_name, const std::string& matrix_type, unsigned k,
                unsigned m, ErasureCodeInterfaceRef* out);

    std::map<std::string, ErasureCodePlugin*> plugins;

private:
    ErasureCodePluginRegistry() = default;
    static thread_local ErasureCodePluginRegistry* singleton;
};

// Buffer helpers of the map operations.
// The length is a multiple of a (an empty buffer qualifies).
bool IOBuf_SizeAligned(const butil::IOBuf& buf, size_t a);
// The first byte's address is a multiple of a, a power of two (empty qualifies).
bool IOBuf_MemAligned(const butil::IOBuf& buf, size_t a);
// The bytes lie in one run of memory.
bool IsContiguous(const butil::IOBuf& buf);
// Makes buf one block of size bytes at align unless it already is aligned,
// of a length multiple of size and contiguous; true when it copied. buf must
// hold at most size bytes; the bytes past them are zero.
bool RebuildAlignedSizeAndMemory(butil::IOBuf& buf, size_t size, size_t align);

}  // namespace moruk::tevo::common
