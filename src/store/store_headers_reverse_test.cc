// The generated headers first, then the network layer's and the transport's
// public headers, then code that names every enum value of package store.
#include "store/store_proto.h"
// After the generated headers on purpose.
#include <gtest/gtest.h>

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
#include "store_headers_checks.h"

namespace {

TEST(StoreHeaders, BeforeTheNetworkHeaders) { moruk::tevo::test::ExpectStoreConstants(); }

}  // namespace
