// The generated headers after the network layer's and the transport's public
// headers: a macro there named like one of package store's enum values would
// break them here. store_headers_reverse_test.cc includes them the other way
// round.
#include "network/common/conn_export.h"
#include "network/common/net_option.h"
#include "network/common/network_types.h"
#include "network/common/transport_interface.h"
#include "network/mempool/block_pool.h"
#include "network/mempool/memory_register.h"
#include "network/mempool/proxy_pool.h"
#include "network/messages/message.h"
#include "network/messages/msg_buffer.h"
#include "network/net_errcode/net_errcode.h"
#include "network/network.h"
#include "network/network_log.h"
#include "network/protocol/allocator.h"
#include "network/protocol/env.h"
#include "network/protocol/protocol_client.h"
#include "network/transport/spine/transport.h"
#include "network/utils/conversion.h"
#include "network/utils/crc_io.h"
#include "network/utils/perf_logger.h"
// Last on purpose.
#include <gtest/gtest.h>

#include <cstdio>
#include <type_traits>

#include "store/store_proto.h"
#include "store_headers_checks.h"

// The client's own types of the same names, as the chunk client declares
// them: inside this namespace store::X is the local one, ::store::X the
// generated one.
namespace moruk::tevo::store {
struct ChunkInfo {};
struct PoolInfo {};
struct ChunkDistributionMap {};

static_assert(std::is_same_v<store::ChunkInfo, moruk::tevo::store::ChunkInfo>);
static_assert(!std::is_same_v<store::ChunkInfo, ::store::ChunkInfo>);
static_assert(!std::is_same_v<store::PoolInfo, ::store::PoolInfo>);
static_assert(!std::is_same_v<store::ChunkDistributionMap, ::store::ChunkDistributionMap>);
static_assert(std::is_base_of_v<google::protobuf::Message, ::store::ChunkDistributionMap>);
}  // namespace moruk::tevo::store

namespace {

TEST(StoreHeaders, AfterTheNetworkHeaders) {
    moruk::tevo::test::ExpectStoreConstants();
    // FILE of <cstdio> and store's FILE live side by side when qualified.
    ::FILE* none = nullptr;
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(::store::FILE, 1);
    EXPECT_EQ(::QK_OPT_WORKER_NUM + 0, 1u);
}

}  // namespace
