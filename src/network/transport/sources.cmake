# The transport library's sources, shared by its CMake target and by the
# fuzz tree, which compiles them on its own.
set(tevo_transport_sources
  spine/transport.cc spine/hook.cc spine/log.cc spine/perf_clock.cc spine/lpt_timer.cc spine/rcu.cc spine/buf.cc spine/connection.cc spine/endpoint.cc spine/control.cc
  spine/control_msg.cc spine/server.cc spine/flow_control.cc spine/load_balancer.cc spine/health.cc spine/sched.cc spine/datapath.cc tcp/tcp_path.cc kernel_tcp/posix_tcp_transport.cc user_tcp/pelk_tcp_transport.cc
  rdma/rdma.cc rdma/rdma_rx.cc rdma/rdma_poll.cc rdma/rdma_wire.cc rdma/rdma_kind.cc rdma/rdma_rc.cc rdma/rdma_xrc.cc rdma/rndv.cc user_tcp/pelk_args.cc)
# What the fuzz trees compile of src/utcp beside them: the socket layer the
# user-space TCP kind calls, with the stack's logging under it, and the
# stack's packet memory the kind starts (the library target links
# tevo_utcp_sock and tevo_utcp_jxbuf_mbuf instead); a fuzz program compiled
# with them gets their links through tevo_transport_utcp_link.
set(tevo_transport_utcp_sources
  sock/sock.cc sock/sock_posix.cc base/log.cc base/log_flags.cc base/utcp_clock.cc base/string_util.cc mgmt/json.cc mgmt/jsonrpc_server.cc mgmt/rpc.cc mgmt/log_rpc.cc
  mgmt/jsonrpc_client.cc mem/jxbuf.cc mem/jxbuf_cache.cc mem/jxbuf_hp.cc mem/jxbuf_page_heap.cc mem/jxbuf_size_map.cc mem/jxbuf_mbuf.cc)
# DPDK, libnuma and the defines the stack's sources compile with.
function(tevo_transport_utcp_link target)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(DPDK REQUIRED IMPORTED_TARGET libdpdk)
  find_library(TEVO_NUMA_LIB numa REQUIRED)
  target_compile_definitions(${target} PRIVATE ALLOW_EXPERIMENTAL_API JXBUF_VA_BASE=0x666600000000ULL)
  target_link_libraries(${target} PRIVATE PkgConfig::DPDK ${TEVO_NUMA_LIB})
endfunction()
