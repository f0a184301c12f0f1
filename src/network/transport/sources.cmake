# The transport library's sources, shared by its CMake target and by the
# fuzz tree, which compiles them on its own.
set(tevo_transport_sources
  transport.cc hook.cc log.cc perf_clock.cc lpt_timer.cc rcu.cc buf.cc connection.cc endpoint.cc control.cc
  control_msg.cc server.cc flow_control.cc load_balancer.cc health.cc sched.cc datapath.cc tcp_path.cc posix_tcp_transport.cc pelk_tcp_transport.cc
  rdma.cc rdma_rx.cc rdma_poll.cc rdma_wire.cc rdma_kind.cc rdma_rc.cc rdma_xrc.cc rndv.cc pelk_args.cc)
# What the fuzz trees compile of src/utcp beside them: the socket layer the
# user-space TCP kind calls, with the stack's logging under it (the library
# target links tevo_utcp_sock instead).
set(tevo_transport_utcp_sources
  sock.cc sock_posix.cc log.cc log_flags.cc utcp_clock.cc string_util.cc json.cc jsonrpc_server.cc rpc.cc log_rpc.cc
  jsonrpc_client.cc)
