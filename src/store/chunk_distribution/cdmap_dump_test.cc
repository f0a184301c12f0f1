// The text dump against golden texts.
#include <gtest/gtest.h>

#include <sstream>

#include "store/chunk_distribution/cdmap_test_util.h"
#include "store/chunk_distribution/chunk_distribution_map.h"

namespace moruk::tevo::store {
namespace {

using namespace testing;

// Fields are padded to their widths, so lines carry trailing blanks.
const char kSmallMap[] = R"(--------------------------pool_info--------------------------
cdmap_version:                  12
pool_id:                        3
pool_version:                   34
chunk_size:                     4 MiB
available_pg_cnt:               18
total_pg_cnt:                   32
uncertain_read_flag:            1
comp_alg:                       2
comp_uint_size:                 65536

protect_level  wr_policy             protect_policy  data_shard_cnt  parity_shard_cnt  degrade_shard_cnt  min_size  stripe_unit_size  ec_type   folding_size     
0              CONSISTENT_FIRST      EC              4               2                 1                  5         1.50 KiB          cauchy    4294967295       
0              PERFORMANCE_FIRST     REP             3               0                 0                  2         512 B             van       0                
1              7                     9               1               0                 0                  1         976.56 KiB        5         3                

pg_id           pg_status               init_set                        auth_set                        recovery_set                    migration_set                   
3.0             RECONSTRUCTION          []                              []                              []                              [31,32,]                        
3.1             DEGRADE                 [14,]                           [14,]                           []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
255.16777215    255                     []                              []                              []                              []                              
3.17            ACTIVE                  [11,12,13,]                     [11,13,]                        [21,]                           []                              

--------------------------------------------------------------
------------------------vdisk_map_info------------------------
vdisk_id    io_address                                      cma_address                     session_id      
11          10.0.0.1:7000@3,10.0.0.1:7100                   10.0.0.1:7200                   4294967296123   

)";

// No pool slot is filled, so the pool heading is directly followed by the vdisk heading, the
// padded column names and the closing blank line. The blanks after "session_id" are the padding to
// 16 columns and are part of the expected text.
const char kEmptyMap[] =
    "--------------------------pool_info--------------------------\n"
    "------------------------vdisk_map_info------------------------\n"
    "vdisk_id    io_address                                      "
    "cma_address                     session_id      \n"
    "\n";

// Fills one protect level. The arguments run min, stripe, degrade, while the dump prints degrade,
// min, stripe, so check the order when comparing a call with the golden text.
void Level(::store::ProtectLevelInfo* l, uint32_t level, int wr, int policy, uint32_t data,
           uint32_t parity, uint32_t min, uint32_t stripe, uint32_t degrade, int ec, int folding) {
    l->set_level(level);
    // The policies and the EC type come in as plain integers so that a test can store numbers that
    // have no enumerator.
    l->set_wr_policy(static_cast<::store::WritePolicy>(wr));
    l->set_protect_policy(static_cast<::store::ProtectPolicy>(policy));
    l->set_data_shard_cnt(data);
    l->set_parity_shard_cnt(parity);
    l->set_min_shard_cnt(min);
    l->set_stripe_unit_size(stripe);
    l->set_degrade_shard_cnt(degrade);
    l->set_ec_type(static_cast<::store::ECType>(ec));
    l->set_folding_size(folding);
}

// Pool 3: 18 of 32 groups; 0 under reconstruction with two migration
// shards, 1 degraded (written sixteen times), 2..16 never written, 17 with
// init set 11, 12, 13 of which 11 and 13 are authoritative and a recovery
// shard on 21.
Response SmallMap() {
    // The arguments are pool, total groups, available groups and map version, as the golden lines
    // show: 3, 32, 18 and 12.
    Response r = PoolResponse(3, 32, 18, 12);
    auto* p = r.mutable_cdmap()->mutable_pool();
    p->set_pool_ver(34);
    // 4194304 goes through the size formatting and reads "4 MiB", while the 65536 of
    // comp_uint_size below is printed as the plain number.
    p->set_chunk_size(4194304);
    p->set_uncertain_read_flag(1);
    p->set_comp_alg(2);
    p->set_comp_uint_size(65536);
    // The first row has one level. 1536 is not a whole number of KiB and shows as "1.50 KiB", and
    // the folding size -1 shows as 4294967295.
    Level(p->add_protect_table()->add_protect_level(), 0, 1, 1, 4, 2, 5, 1536, 1, 1, -1);
    auto* row = p->add_protect_table();
    // The policies 2 and 2 have names, PERFORMANCE_FIRST and REP, and the EC type 0 reads "van".
    Level(row->add_protect_level(), 0, 2, 2, 3, 0, 2, 512, 0, 0, 0);
    // The write policy 7, protect policy 9 and EC type 5 lie past the ends of their name tables,
    // so the dump must fall back to numbers. 1000000 / 1024 is 976.5625, which gives "976.56 KiB".
    Level(row->add_protect_level(), 1, 7, 9, 1, 0, 1, 1000000, 0, 5, 3);
    // This group has migration shards only, so the other three lists must read "[]".
    auto* g = AddGroup(r, 3, 0, ::store::PG_STATUS_RECONSTRUCTION);
    AddShard(g->mutable_migration_set(), 31, 0);
    AddShard(g->mutable_migration_set(), 32, 1);
    // All sixteen entries carry the same group index. The golden text has a single line for 3.1
    // with a single shard, so a repeated entry must replace the one before and not add to it. With
    // groups 0 and 17 the response has 18 entries, the same number as the available count.
    for (int i = 0; i < 16; ++i) {
        g = AddGroup(r, 3, 1, ::store::PG_STATUS_DEGRADE);
        AddShard(g->mutable_init_set(), 14, 0);
        AddShard(g->mutable_auth_set(), 14, 0);
    }
    // Index 17 is the last of the 18 available groups. Indexes 2 to 16 are left out, and the dump
    // still has a line for each of these fifteen.
    g = AddGroup(r, 3, 17);
    AddShard(g->mutable_init_set(), 11, 0);
    // Vdisk 12 is missing from the authoritative set added below, so it shows in init_set as
    // "[11,12,13,]" and is dropped from auth_set, which reads "[11,13,]".
    AddShard(g->mutable_init_set(), 12, 1);
    AddShard(g->mutable_init_set(), 13, 2);
    AddShard(g->mutable_auth_set(), 11, 0);
    AddShard(g->mutable_auth_set(), 13, 2);
    AddShard(g->mutable_recovery_set(), 21, 0);
    // The session id is larger than 32 bits can hold, so cutting it anywhere on the way to the
    // dump would change the golden text. The other vdisks named by the groups are not described
    // here and get no line in the vdisk table.
    AddVDisk(r, 11, 4294967296123ull, "10.0.0.1:7000@3,10.0.0.1:7100", "10.0.0.1:7200");
    return r;
}

// Checks the whole text at once, so a change to a label, a width or the order of sections fails
// here and needs the golden text changed with it.
TEST(CDMapDumpTest, SmallMapGolden) {
    ChunkDistributionMap map;
    ASSERT_TRUE(map.Init());
    ASSERT_TRUE(map.NotifyCDMapChanged(SmallMap()));
    std::ostringstream os;
    os << map;
    EXPECT_EQ(os.str(), kSmallMap);
    // Left justification stays set.
    EXPECT_TRUE(os.flags() & std::ios::left);
}

// The map is dumped with neither Init nor a response, so printing must not depend on either.
TEST(CDMapDumpTest, EmptyMapGolden) {
    ChunkDistributionMap map;
    std::ostringstream os;
    os << map;
    EXPECT_EQ(os.str(), kEmptyMap);
}

TEST(CDMapDumpTest, SizeTextsAndTheCallersFill) {
    struct Case {
        uint32_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},           {512, "512 B"},           {1023, "1023 B"},
        {1024, "1 KiB"},      {1536, "1.50 KiB"},       {4194304, "4 MiB"},
        {1048575, "1024.0 KiB"}, {1000000, "976.56 KiB"}, {4294967295u, "4.00 GiB"},
        {3u << 30, "3 GiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // One group in total and none available, so the response needs no group entries and the
        // chunk size is all that varies.
        Response r = PoolResponse(0, 1, 0);
        r.mutable_cdmap()->mutable_pool()->set_chunk_size(c.bytes);
        ChunkDistributionMap map;
        ASSERT_TRUE(map.NotifyCDMapChanged(r));
        std::ostringstream os;
        os << map;
        // The label is padded to 32 columns. The newline on each side makes the search match the
        // whole line, so extra text after the size would fail.
        const std::string want = "\nchunk_size:                     " + std::string(c.text) + "\n";
        EXPECT_NE(os.str().find(want), std::string::npos) << os.str();
    }
    // The stream's fill character pads the fields.
    ChunkDistributionMap map;
    std::ostringstream os;
    // The dump sets widths and justification but no fill, so the caller's character appears:
    // "vdisk_id" has eight letters and gets four dots to reach 12 columns.
    os.fill('.');
    os << map;
    EXPECT_NE(os.str().find("vdisk_id....io_address...."), std::string::npos);
}

// The map is filled before the dump, so the empty result comes from the stream's state and not
// from a lack of content.
TEST(CDMapDumpTest, AFailedStreamGetsNothingMore) {
    ChunkDistributionMap map;
    ASSERT_TRUE(map.NotifyCDMapChanged(SmallMap()));
    std::ostringstream os;
    // With badbit set, each insertion fails before it writes, so the dump can run to its end
    // without testing the stream.
    os.setstate(std::ios::badbit);
    os << map;
    EXPECT_EQ(os.str(), "");
}

}  // namespace
}  // namespace moruk::tevo::store
