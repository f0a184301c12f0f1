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
# The configuration files of the user-space TCP stack.
pkg_check_modules(LIBCONFIG REQUIRED IMPORTED_TARGET libconfig)
# The capture files of the user-space TCP stack.
pkg_check_modules(LIBPCAP REQUIRED IMPORTED_TARGET libpcap)
