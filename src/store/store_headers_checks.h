// Every enum value of package store, named as code after the headers names
// it: a macro of the same name breaks the line that uses it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/store_proto.h"

namespace moruk::tevo::test {

// Almost the whole body is settled at compile time: each static_assert both pins a number and
// spells the name, so a clash fails the build of the test that includes this header, before
// anything runs. The request check at the end is the one part that happens at run time. Being
// inline, the function may be defined in several test sources of one program.
inline void ExpectStoreConstants() {
    // ECType
    static_assert(::store::EC_REED_SOL_VAN == 0);
    // Zero is a real choice in this enum, not an invalid marker. A proto3 field that was never set
    // reads as 0, so a message without ec_type reads as EC_REED_SOL_VAN.
    static_assert(::store::EC_CAUCHY == 1);
    static_assert(::store::EC_ZQV == 2);
    // ProtectPolicy
    static_assert(::store::PROTECT_POLICY_INVALID == 0);
    static_assert(::store::PROTECT_POLICY_EC == 1);
    static_assert(::store::PROTECT_POLICY_REP == 2);
    // ChunkProtectGroupStatus
    static_assert(::store::PG_STATUS_INVALID == 0);
    static_assert(::store::PG_STATUS_ACTIVE == 1);
    static_assert(::store::PG_STATUS_DEGRADE == 2);
    static_assert(::store::PG_STATUS_UNCERTAIN == 3);
    static_assert(::store::PG_STATUS_RECONSTRUCTION == 4);
    // PoolSLAType
    static_assert(::store::TYPE_INVALID == 0);
    static_assert(::store::TYPE_CAPACITY == 1);
    static_assert(::store::TYPE_EFFICIENCY == 2);
    static_assert(::store::TYPE_PERFORM == 3);
    static_assert(::store::TYPE_HIGHPERFORM == 4);
    static_assert(::store::TYPE_EXTREME_HIGHPERFORM == 5);
    // WritePolicy
    static_assert(::store::WRITE_POLICY__INVALID == 0);
    // The zero value just above has two underscores before INVALID, while these two names have
    // single ones throughout.
    static_assert(::store::WRITE_POLICY_CONSISTENT_FIRST == 1);
    static_assert(::store::WRITE_POLICY_PERFORMANCE_FIRST == 2);
    // DiskType
    static_assert(::store::TYPE_NVME_SSD == 0);
    // As with ECType, an unset field reads as a real kind, TYPE_NVME_SSD.
    static_assert(::store::TYPE_SATA_SSD == 1);
    static_assert(::store::TYPE_ZNS == 2);
    static_assert(::store::TYPE_HDD == 3);
    static_assert(::store::TYPE_SMR == 4);
    // ChunkIORequestType
    static_assert(::store::START == 0);
    static_assert(::store::READ == 1);
    static_assert(::store::WRITE == 2);
    static_assert(::store::SEAL == 3);
    static_assert(::store::QUERY == 4);
    static_assert(::store::PURGE == 5);
    static_assert(::store::ATTR == 6);
    static_assert(::store::NEG_SEAL_PREPARE == 7);
    static_assert(::store::NEG_SEAL == 8);
    static_assert(::store::FORCE_APPEND == 9);
    static_assert(::store::SPARSE_READ == 10);
    // FileAuthority
    static_assert(::store::INIT_START == 0);
    static_assert(::store::READ_ONLY == 1);
    static_assert(::store::READ_WRITE == 2);
    static_assert(::store::WRITE_ONLY == 3);
    // PoolType
    static_assert(::store::TYPE_START == 0);
    // Not the type of PoolInfo's pool_type field, which is PoolSLAType. The numbers overlap: 1 is
    // TYPE_REPLICATED here but TYPE_CAPACITY there, so a value must be read with the enum of its
    // own field.
    static_assert(::store::TYPE_REPLICATED == 1);
    static_assert(::store::TYPE_ERASURE == 2);
    // PerformanceLevel
    static_assert(::store::LEVEL_START == 0);
    static_assert(::store::LEVEL_CAPACITY == 1);
    static_assert(::store::LEVEL_EFFICIENCY == 2);
    static_assert(::store::LEVEL_PERFORMANCE == 3);
    static_assert(::store::LEVEL_HIGHPERFOR == 4);
    // ReplicaPlan
    static_assert(::store::PLAN_START == 0);
    static_assert(::store::PLAN_CONSISTENT == 1);
    static_assert(::store::PLAN_MAJORITY == 2);
    // ErrorCode
    static_assert(::store::SUCCESS == 0);
    // The CHUNK_ and SCRUB_ codes run without a gap from 2100 to 2113; the MASTER_ codes begin at
    // 2200.
    static_assert(::store::CHUNK_BAD_OFFSET == 2100);
    static_assert(::store::CHUNK_NOT_EXIST == 2101);
    static_assert(::store::CHUNK_DISK_DOWN == 2102);
    static_assert(::store::CHUNK_IO_ERROR == 2103);
    static_assert(::store::CHUNK_SERVER_OVERLOAD == 2104);
    static_assert(::store::CHUNK_READ_LENGTH_ERROR == 2105);
    static_assert(::store::CHUNK_DISK_FULL == 2106);
    static_assert(::store::CHUNK_DISK_LOCATION_ERR == 2107);
    static_assert(::store::SCRUB_CONTINUE == 2108);
    static_assert(::store::SCRUB_ERROR == 2109);
    static_assert(::store::SCRUB_INCONSISTENT == 2110);
    static_assert(::store::CHUNK_TRY_AGAIN == 2111);
    static_assert(::store::CHUNK_INVALID_PARAM == 2112);
    static_assert(::store::CHUNK_INTERNAL_ERROR == 2113);
    static_assert(::store::MASTER_EXIST == 2200);
    static_assert(::store::MASTER_NOT_EXIST == 2201);
    static_assert(::store::MASTER_ENCODE_FAIL == 2202);
    static_assert(::store::MASTER_ETCD_FAIL == 2203);
    static_assert(::store::MASTER_PATH_ERROR == 2204);
    static_assert(::store::MASTER_CHUNK_DECISION_FAIL == 2205);
    static_assert(::store::MASTER_CHUNK_ALLOC_FAIL == 2206);
    static_assert(::store::MASTER_LEVEL_INVALID == 2207);
    static_assert(::store::MASTER_NOT_LEADER == 2208);
    static_assert(::store::MASTER_BEEN_DELETE == 2209);
    static_assert(::store::MASTER_FS_NOT_EXIST == 2210);
    static_assert(::store::MASTER_FS_INVALID == 2211);
    // VAILID is the declared spelling, and code has to use it as it stands.
    static_assert(::store::MASTER_NODE_VAILID == 2212);
    static_assert(::store::MASTER_NODE_INVALID == 2213);
    static_assert(::store::MASTER_NODE_NOT_EXIST == 2214);
    static_assert(::store::MASTER_ADMIN_ERROR == 2215);
    // The numbers drop from 2215 to 2016 here. This code and the four after it lie below the
    // CHUNK_ codes, so a range test for 2200 and up does not recognise them as MASTER_ codes.
    static_assert(::store::MASTER_CDMAP_NOT_EXIST == 2016);
    static_assert(::store::MASTER_QUERY_FAIL == 2017);
    static_assert(::store::MASTER_FILE_LOCKED == 2018);
    static_assert(::store::MASTER_PARAMETER_INVALID == 2019);
    static_assert(::store::MASTER_SEAL_FAIL == 2020);
    // FileType
    static_assert(::store::INVALID == 0);
    static_assert(::store::FILE == 1);
    static_assert(::store::DIRECTORY == 2);
    // PartitionType
    static_assert(::store::FOR_WAL == 0);
    static_assert(::store::FOR_CACHE == 1);
    static_assert(::store::FOR_DATA == 2);
    // AdminCmdType
    static_assert(::store::TYPE_NVALID == 0);
    // The zero value above is TYPE_NVALID. TYPE_INVALID is already taken by PoolSLAType, and both
    // enums put their values into the same namespace.
    static_assert(::store::TYPE_ECHO == 1);
    static_assert(::store::TYPE_CONFIG_SET == 2);
    static_assert(::store::TYPE_CONFIG_GET == 3);
    static_assert(::store::TYPE_PERF_DUMP == 4);
    static_assert(::store::TYPE_PERF_RESET == 5);

    ::store::ChunkIORequest request;
    request.set_type(::store::SPARSE_READ);
    // The type field has number 3 and travels as a varint, so its tag byte is 3 * 8 + 0 = 0x18,
    // followed by the value 10 = 0x0a. Fields left unset write nothing, hence two bytes in all.
    EXPECT_EQ(request.SerializeAsString(), std::string("\x18\x0a", 2));
}

}  // namespace moruk::tevo::test
