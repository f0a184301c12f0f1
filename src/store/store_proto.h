// The chunk store schemas of package store, generated from the four files
// beside this header (library store_proto; nothing generated is committed):
//   store_type.proto              chunk I/O operations, result codes, ChunkInfo
//   chunk_distribution_map.proto  the distribution map, the client calls that
//                                 carry maps and pools, the master's records
//   chunk_master.proto            ChunkMasterService and its messages
//   chunk_server.proto            ChunkServerService and its messages
//
// Two naming traps, to be respected by every module that uses them:
//
// 1. The generated classes live in the top-level namespace store. Inside
//    namespace moruk::tevo::store the name store::X finds
//    moruk::tevo::store::X first (the client has its own ChunkDistributionMap,
//    PoolInfo and ChunkInfo), so always write generated types as ::store::X.
//
// 2. Enum values are unscoped constants of namespace store (READ, WRITE, SEAL,
//    START, SUCCESS, INVALID, FILE, DIRECTORY, TYPE_INVALID, ...). A C macro of
//    one of these names breaks the generated headers when defined before them
//    and every later use of the value when defined after: none may exist in
//    this tree (store_proto_headers_test includes these headers with the
//    network layer's and the transport's, in both orders). Write the values
//    qualified (::store::READ); a using-directive for namespace store would
//    also make FILE ambiguous with ::FILE of <cstdio>.
#pragma once

#include "chunk_distribution_map.pb.h"  // IWYU pragma: export
#include "chunk_master.pb.h"            // IWYU pragma: export
#include "chunk_server.pb.h"            // IWYU pragma: export
#include "store_type.pb.h"              // IWYU pragma: export
