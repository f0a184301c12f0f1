// The text dump of the map, for operators and diagnostics.
#include <cinttypes>
#include <cstdio>
#include <iomanip>
#include <ostream>
#include <string>

#include "store/chunk_distribution/chunk_distribution_map.h"

namespace moruk::tevo::store {

namespace {

// 512 -> "512 B", 1536 -> "1.50 KiB", 4194304 -> "4 MiB".
std::string SizeText(uint32_t v) {
    // The array is indexed by the number of divisions by 1024, and the leading space belongs to
    // the unit, so the format strings put none between number and unit.
    static const char* const kUnits[] = {" B", " KiB", " MiB", " GiB", " TiB", " PiB", " EiB"};
    char buf[32];
    // Values below 1024 are exact byte counts: 0 gives "0 B" and 1023 gives "1023 B".
    if (v < 1024) {
        std::snprintf(buf, sizeof(buf), "%u%s", v, kUnits[0]);
        return buf;
    }
    uint64_t q = v;
    uint64_t div = 1;
    int e = 0;
    // Each pass raises the unit by one and keeps div equal to 1024 to the power e. For 1536, q
    // falls to 1 after one pass, with div 1024 and e 1. A 32-bit value needs at most three passes,
    // which ends at GiB.
    while (q >= 1024 && e < 7) {
        q /= 1024;
        div *= 1024;
        ++e;
    }
    if (e > 6) e = 6;
    // Exact multiples of the unit are written without decimals: 4194304 leaves no remainder with
    // div 1048576 and becomes "4 MiB".
    if (v % div == 0) {
        std::snprintf(buf, sizeof(buf), "%ld%s", static_cast<long>(v / div), kUnits[e]);
        return buf;
    }
    const double x = static_cast<double>(v) / static_cast<double>(div);
    // Two decimals are tried first and one is dropped while the text is longer than ten
    // characters. 1048575 is just under 1024 KiB, so it rounds to "1024.00 KiB" with eleven
    // characters, and the next pass gives "1024.0 KiB". 1000000 fits at once as "976.56 KiB".
    for (int decimals = 2; decimals >= 0; --decimals) {
        std::snprintf(buf, sizeof(buf), "%.*f%s", decimals, x, kUnits[e]);
        if (std::string(buf).size() <= 10) break;
    }
    return buf;
}

// A value without a name is written as its number.
std::string Named(uint8_t v, std::initializer_list<const char*> names) {
    // The position in the list is the stored value, so the order of names in the callers below
    // must follow the numbers. With three names, 2 gives the last one and 9 comes out as "9".
    if (v < names.size()) return names.begin()[v];
    return std::to_string(v);
}

std::string WrPolicy(uint8_t v) { return Named(v, {"INVALID", "CONSISTENT_FIRST", "PERFORMANCE_FIRST"}); }
std::string ProtectPolicy(uint8_t v) { return Named(v, {"INVALID", "EC", "REP"}); }
// Unlike the other tables, this one has a real name at zero, so a zero field prints "van" and not
// "INVALID".
std::string EcType(uint8_t v) { return Named(v, {"van", "cauchy", "zqv"}); }
std::string PgStatus(uint8_t v) {
    return Named(v, {"INVALID", "ACTIVE", "DEGRADE", "UNCERTAIN", "RECONSTRUCTION"});
}

std::string PgIdText(uint32_t pg_id) {
    // The top eight bits are the pool and the masked rest is the group index. Pool 3, group 17
    // reads "3.17", and an id with all bits set reads "255.16777215".
    return std::to_string(pg_id >> 24) + "." + std::to_string(pg_id & kPGIndexMask);
}

// "[11,12,13,]"; only_auth keeps the authoritative positions.
std::string ShardListText(const std::vector<ShardIdInfS>& set, bool only_auth, const char* close) {
    std::string s = "[";
    // The comma follows each element, the last one too, so a list of one is "[14,]" and an empty
    // one is "[]". Readers of the dump may depend on this form.
    for (const ShardIdInfS& x : set) {
        if (only_auth && !x.is_auth) continue;
        s += std::to_string(x.vdisk_id);
        s += ',';
    }
    s += close;
    return s;
}

// A uint8_t sent to a stream is written as a character. Widening it makes the pool id 3 print as
// "3" and not as a control byte.
unsigned N(uint8_t v) { return v; }

void DumpPool(std::ostream& os, const PoolMapS& p) {
    const auto line = [&os](const char* label, const auto& value) {
        // setw holds for the next output only, so the label is padded to 32 columns and the value
        // follows without padding.
        os << std::setw(32) << label << value << std::endl;
    };
    line("cdmap_version:", p.cdmap_ver);
    line("pool_id: ", N(p.pool_id));
    line("pool_version: ", p.pool_ver);
    line("chunk_size: ", SizeText(p.chunk_size));
    line("available_pg_cnt: ", p.available_pg_cnt);
    line("total_pg_cnt: ", p.pg_cnt);
    line("uncertain_read_flag: ", N(p.uncertain_read_flag));
    line("comp_alg: ", N(p.comp_alg));
    line("comp_uint_size: ", p.comp_uint_size);
    os << std::endl;

    os << std::setw(15) << "protect_level" << std::setw(22) << "wr_policy" << std::setw(16)
       << "protect_policy" << std::setw(16) << "data_shard_cnt" << std::setw(18)
       << "parity_shard_cnt" << std::setw(19) << "degrade_shard_cnt" << std::setw(10)
       << "min_size" << std::setw(18) << "stripe_unit_size" << std::setw(10) << "ec_type"
       << std::setw(17) << "folding_size" << std::endl;
    // Rows are not numbered in the output. A level number that does not rise from one line to the
    // next marks a new row: 0, 0, 1 is one row with one level, then one with two.
    for (const ProtectInfoS& row : p.protect_table) {
        for (const ProtectLevelS& l : row.protect_info) {
            // The widths here must match those of the header above, column by column. The folding
            // size goes through int32_t to uint32_t, so -1 is printed as 4294967295.
            os << std::setw(15) << N(l.level) << std::setw(22) << WrPolicy(l.wr_policy)
               << std::setw(16) << ProtectPolicy(l.protect_policy) << std::setw(16)
               << N(l.data_shard_cnt) << std::setw(18) << N(l.parity_shard_cnt) << std::setw(19)
               << N(l.degrade_shard_cnt) << std::setw(10) << N(l.min_shard_cnt) << std::setw(18)
               << SizeText(l.stripe_unit_size) << std::setw(10) << EcType(l.ec_type)
               << std::setw(17)
               << static_cast<uint32_t>(static_cast<int32_t>(l.folding_size)) << std::endl;
        }
    }
    os << std::endl;

    os << std::setw(16) << "pg_id" << std::setw(24) << "pg_status" << std::setw(32) << "init_set"
       << std::setw(32) << "auth_set" << std::setw(32) << "recovery_set" << std::setw(32)
       << "migration_set" << std::endl;
    for (const PgEntryS& e : p.pg_entries) {
        // The auth_set column is not a list of its own: it is init_set filtered by is_auth.
        // Entries that no group has filled are printed as well, with the values they hold. setw is
        // a minimum, so a list longer than its column is written whole and pushes the rest of the
        // line to the right.
        os << std::setw(16) << PgIdText(e.pg_id) << std::setw(24) << PgStatus(e.pg_status)
           << std::setw(32) << ShardListText(e.init_set, false, "] ") << std::setw(32)
           << ShardListText(e.init_set, true, "]") << std::setw(32)
           << ShardListText(e.recovery_set, false, "]") << std::setw(32)
           << ShardListText(e.migration_set, false, "]") << std::endl;
    }
    os << std::endl;
    os << "--------------------------------------------------------------" << std::endl;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map) {
    // Left justification is set once for all fields below and stays set on the caller's stream,
    // while each setw ends with the field it was given for.
    os << std::left;
    os << "--------------------------pool_info--------------------------" << std::endl;
    // Pools without a map have a null slot and print nothing, so an empty map shows just the
    // section headings.
    for (const auto& slot : map.cdmap().pool_map) {
        if (slot) DumpPool(os, *slot);
    }
    os << "------------------------vdisk_map_info------------------------" << std::endl;
    os << std::setw(12) << "vdisk_id" << std::setw(48) << "io_address" << std::setw(32)
       << "cma_address" << std::setw(16) << "session_id" << std::endl;
    // The vdisk table belongs to the whole map and not to one pool, so it is written once, after
    // the pools.
    for (const auto& [id, v] : map.cdmap().vdisk_map) {
        os << std::setw(12) << v.vdisk_id << std::setw(48) << v.io_address << std::setw(32)
           << v.cma_address << std::setw(16) << v.session_id << std::endl;
    }
    os << std::endl;
    return os;
}

}  // namespace moruk::tevo::store
