# Every third-party package the tree uses is found here, once, so that modules
# only name the imported targets.
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS
  log log_setup program_options filesystem thread json context coroutine
  chrono date_time system stacktrace_backtrace)
find_package(fmt REQUIRED)
find_package(gflags REQUIRED)
find_package(RocksDB REQUIRED CONFIG)
find_package(libcuckoo REQUIRED CONFIG)
# ISA-L ships no CMake package; Debian puts its headers under isa-l/.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal>=2.30)
# The verbs headers and library (Debian's libibverbs-dev); the soft verbs use
# only the headers.
pkg_check_modules(IBVERBS REQUIRED IMPORTED_TARGET libibverbs)
if(TEVO_BUILD_TESTS OR TEVO_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(TEVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
# DPDK under the user-space TCP stack (Debian's shared 22.11 build).
pkg_check_modules(DPDK REQUIRED IMPORTED_TARGET libdpdk>=22.11)
# DPDK's flags force rte_config.h in before every source (-include). The test
# programs over DPDK share a precompiled header that begins with it
# (test/pch/test_pch_dpdk.h), and the compiler uses a precompiled header only
# when nothing is included before it: a target with property TEVO_DPDK_PCH
# gets rte_config.h from that header instead.
get_target_property(tevo_dpdk_opts PkgConfig::DPDK INTERFACE_COMPILE_OPTIONS)
list(FIND tevo_dpdk_opts -include tevo_at)
if(tevo_at GREATER -1)
  math(EXPR tevo_next "${tevo_at} + 1")
  list(GET tevo_dpdk_opts ${tevo_next} tevo_forced)
  if(tevo_forced STREQUAL "rte_config.h")
    list(REMOVE_AT tevo_dpdk_opts ${tevo_at} ${tevo_next})
    list(INSERT tevo_dpdk_opts ${tevo_at}
      "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:TEVO_DPDK_PCH>>>:-includerte_config.h>")
    set_target_properties(PkgConfig::DPDK PROPERTIES INTERFACE_COMPILE_OPTIONS "${tevo_dpdk_opts}")
  endif()
endif()
# The configuration files of the user-space TCP stack.
pkg_check_modules(LIBCONFIG REQUIRED IMPORTED_TARGET libconfig)
# The capture files of the user-space TCP stack.
pkg_check_modules(LIBPCAP REQUIRED IMPORTED_TARGET libpcap)
