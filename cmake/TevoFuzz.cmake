# Shared by the small libFuzzer trees (configured on their own, with clang):
# the language settings, one sanitised fuzz program, its seed corpus written
# by a seed program, and the bounded run that ctest starts.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "libFuzzer needs clang: -DCMAKE_CXX_COMPILER=clang++-14")
endif()
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
get_filename_component(TEVO_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
enable_testing()

# tevo_fuzz_program(NAME SOURCES ...): the fuzz program, sanitised.
function(tevo_fuzz_program name)
  cmake_parse_arguments(F "" "" "SOURCES" ${ARGN})
  set(sanitize -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${sanitize} -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE ${sanitize})
endfunction()

# tevo_fuzz_run(TEST PROGRAM SEEDER MAX_LEN): the seed program writes the
# starting corpus; the test is a bounded run. New inputs go to a scratch
# corpus and a crashing input next to it; a crash fails the test.
function(tevo_fuzz_run test program seeder max_len)
  set(seeds "${CMAKE_CURRENT_BINARY_DIR}/seeds")
  target_include_directories(${seeder} PRIVATE "${TEVO_ROOT}/test")
  add_custom_command(
    OUTPUT "${seeds}/seed-0"
    COMMAND ${seeder} "${seeds}"
    DEPENDS ${seeder}
    COMMENT "writing the fuzz seeds"
    VERBATIM)
  add_custom_target(${test}_seed_files ALL DEPENDS "${seeds}/seed-0")
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/corpus")
  file(MAKE_DIRECTORY "${corpus}")
  add_test(NAME ${test}
    COMMAND ${program} -runs=200000 -max_total_time=30 -max_len=${max_len}
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ "${corpus}" "${seeds}")
  set_tests_properties(${test} PROPERTIES TIMEOUT 120)
endfunction()
