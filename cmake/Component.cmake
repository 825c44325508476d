# ov_component(<target>
#   [DEPS <public targets>...] [PRIVATE_DEPS <targets>...]
#   [TEST_DEPS <targets>...] [LABELS <ctest labels>...]
#   [THREAD_TESTS <files in tests/>...] [NO_UNITY])
#
# Declares one component: a library from src/*.cpp with its public include/
# folder (an INTERFACE library when src/ has no sources), and, from tests/*.cpp,
# the GoogleTest executable <target>_tests. Tests get OV_FIXTURES_DIR pointing at
# tests/fixtures. Label a component `threads` when its tests run threads: the
# ThreadSanitizer run builds and runs exactly those; THREAD_TESTS narrows it to
# the named test files where only they run the component's threads (the rest
# are single-threaded and would find nothing there). The CI presets compile
# each target in unity batches, so file-local names must differ between the
# sources of one target; NO_UNITY compiles the component's sources one by one.
# With OV_TEST_SHARDS set (the CI presets), ctest runs each test program in
# that many GoogleTest shards; otherwise every test case is a ctest test.
set(OV_TEST_SHARDS 0 CACHE STRING "Shards per test program (0: one ctest test per test case)")
# The CI presets compile the test programs' own sources without UBSan (the
# libraries they test keep it): its checks more than double the compile time
# of test code, whose findings would be in the tests themselves.
option(OV_TEST_UBSAN "UndefinedBehaviorSanitizer in the test programs' own sources" ON)
# The CI presets give every test program one shared precompiled header of
# GoogleTest and the standard library: parsing gtest.h and the standard headers
# took about a fifth of each test batch's compile.
option(OV_TEST_PCH "One precompiled header of GoogleTest and the standard library for the test programs" OFF)

# The CI presets give the libraries one precompiled header of the standard
# library and tl::expected as well. The libraries the fuzz targets exercise
# carry coverage instrumentation, which a precompiled header must share, so
# they have a header of their own.
option(OV_LIB_PCH "One precompiled header of the standard library for the libraries" OFF)
set(ov_lib_pch_headers
  <tl/expected.hpp>
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <unordered_map>
  <utility> <variant> <vector>)

# A host is a tiny static library compiled with the libraries' own flags. The
# programs compiled with those flags (test helpers, fuzz targets, the
# application) get the same header from a host that is a program (PROGRAM), as
# a header must be position-independent the same way as its users.
function(ov_lib_pch_host name)
  cmake_parse_arguments(PARSE_ARGV 1 A "PROGRAM" "" "")
  if(TARGET ${name})
    return()
  endif()
  set(source "${CMAKE_BINARY_DIR}/${name}.cpp")
  if(A_PROGRAM)
    file(CONFIGURE OUTPUT "${source}" CONTENT "// Host of the programs' precompiled header.\nint main() { return 0; }\n")
    add_executable(${name} "${source}")
  else()
    file(CONFIGURE OUTPUT "${source}" CONTENT "// Host of the libraries' precompiled header.\n")
    add_library(${name} STATIC "${source}")
  endif()
  ov_set_warnings(${name})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  target_precompile_headers(${name} PRIVATE ${ov_lib_pch_headers})
  # The libraries built on GLib get -pthread from it, and a header must match
  # that: every library gets it (it only defines _REENTRANT here).
  target_compile_options(${name} PRIVATE -pthread)
endfunction()

# The precompiled header lives in a tiny program compiled with the test
# programs' own flags (a program, so it is position-independent the same way).
function(ov_test_pch_host)
  if(TARGET ov_test_pch)
    return()
  endif()
  set(source "${CMAKE_BINARY_DIR}/ov_test_pch_main.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "int main() { return 0; }\n")
  add_executable(ov_test_pch "${source}")
  target_link_libraries(ov_test_pch PRIVATE GTest::gmock)
  ov_set_warnings(ov_test_pch)
  ov_test_flags(ov_test_pch)
  # Without the timestamp ccache can tell a rebuilt header from an unchanged one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(ov_test_pch PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  target_precompile_headers(ov_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <filesystem> <fstream>
    <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <unordered_map> <utility> <vector>)
endfunction()

# ov_program(<target>)
# A program compiled with the libraries' flags, declared by hand (test helpers
# and fuzz targets are declared as such already): our warnings and, in the CI
# presets, the libraries' precompiled header (parsing the standard headers took
# about a third of such a program's compile).
function(ov_program target)
  ov_set_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY OV_PROGRAMS ${target})
endfunction()

function(ov_test_flags target)
  if(NOT OV_TEST_UBSAN AND OV_SANITIZE MATCHES "undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# ov_test_program(<target>)
# A GoogleTest program declared by hand (one with a ctest command of its own):
# our warnings, and the test programs' flags and precompiled header.
function(ov_test_program target)
  ov_set_warnings(${target})
  ov_test_flags(${target})
  if(OV_TEST_PCH)
    ov_test_pch_host()
    target_precompile_headers(${target} REUSE_FROM ov_test_pch)
  endif()
endfunction()

function(ov_component target)
  cmake_parse_arguments(PARSE_ARGV 1 A "NO_UNITY" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;LABELS;THREAD_TESTS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target}
      PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
      PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    ov_set_warnings(${target})
    if(A_NO_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY OV_COMPONENTS ${target})

  if(NOT OV_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT test_sources)
    return()
  endif()
  if(OV_THREAD_TESTS_ONLY AND NOT "threads" IN_LIST A_LABELS)
    return()
  endif()
  # A component whose threads only some of its tests run names those tests:
  # the ThreadSanitizer tree compiles and runs only them.
  if(OV_THREAD_TESTS_ONLY AND A_THREAD_TESTS)
    list(TRANSFORM A_THREAD_TESTS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/tests/" OUTPUT_VARIABLE test_sources)
  endif()
  set(test_target ${target}_tests)
  add_executable(${test_target} ${test_sources})
  target_link_libraries(${test_target} PRIVATE ${target} ${A_TEST_DEPS} GTest::gmock GTest::gmock_main)
  target_compile_definitions(${test_target} PRIVATE
    OV_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
  ov_test_program(${test_target})
  if(A_NO_UNITY)
    set_target_properties(${test_target} PROPERTIES UNITY_BUILD OFF)
  endif()
  # A shard runs a share of the whole program, so it gets the time of several tests.
  if(OV_TEST_SHARDS GREATER 0)
    set(test_properties TIMEOUT 900)
  else()
    set(test_properties TIMEOUT 300)
  endif()
  # An empty LABELS value would be dropped on the way and take TIMEOUT as the label.
  if(A_LABELS)
    list(APPEND test_properties LABELS "${A_LABELS}")
  endif()
  if(OV_TEST_SHARDS GREATER 0)
    # A few processes per program instead of one per test case: starting a
    # sanitized test program costs more than most of its tests.
    math(EXPR last_shard "${OV_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last_shard})
      set(shard_name ${test_target}.shard${shard})
      add_test(NAME ${shard_name} COMMAND ${test_target})
      set_tests_properties(${shard_name} PROPERTIES
        ${test_properties}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${OV_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    gtest_discover_tests(${test_target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${test_properties})
  endif()
  if("threads" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY OV_THREAD_TESTS ${test_target})
  endif()
endfunction()

# Published conformance data (URL, streams, JSON) lives in ../shared/testdata,
# beside the clone in CI and beside the worktrees' folder in a worktree. Tests
# read it in place through OV_SHARED_TESTDATA_DIR and fail when it is missing.
set(ov_shared_testdata_default "${PROJECT_SOURCE_DIR}/../shared/testdata")
if(NOT EXISTS "${ov_shared_testdata_default}" AND EXISTS "${PROJECT_SOURCE_DIR}/../../shared/testdata")
  set(ov_shared_testdata_default "${PROJECT_SOURCE_DIR}/../../shared/testdata")
endif()
set(OV_SHARED_TESTDATA_DIR "${ov_shared_testdata_default}" CACHE PATH "The shared published test data")

# ov_use_shared_testdata(<component target>)
# Gives the component's test executable OV_SHARED_TESTDATA_DIR.
function(ov_use_shared_testdata target)
  if(TARGET ${target}_tests)
    target_compile_definitions(${target}_tests PRIVATE OV_SHARED_TESTDATA_DIR="${OV_SHARED_TESTDATA_DIR}")
  endif()
endfunction()

# ov_test_helper(<target> SOURCES <files>... [DEPS <targets>...])
# A small program that tests start as a real child process.
function(ov_test_helper target)
  cmake_parse_arguments(PARSE_ARGV 1 A "" "" "SOURCES;DEPS")
  if(NOT OV_BUILD_TESTS)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  ov_program(${target})
endfunction()

# ov_fuzz_target(<target> SOURCES <files>... [DEPS <targets>...] [CORPUS <dir>])
# A libFuzzer target, built by the fuzz preset (its own tree, every library
# instrumented) and by the ci-dev preset (OV_FUZZ_TARGETS: beside the tests,
# only the libraries a fuzz target names instrumented for coverage).
# scripts/test runs each one for a bounded time on its seed corpus.
function(ov_fuzz_target target)
  cmake_parse_arguments(PARSE_ARGV 1 A "" "CORPUS" "SOURCES;DEPS")
  if(NOT OV_FUZZ AND NOT OV_FUZZ_TARGETS)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  if(OV_FUZZ_TARGETS)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    set_property(GLOBAL APPEND PROPERTY OV_FUZZ_INSTRUMENTED ${A_DEPS})
  endif()
  ov_program(${target})
  if(NOT A_CORPUS)
    set(A_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target}")
  endif()
  set_property(GLOBAL APPEND PROPERTY OV_FUZZ_TARGETS "${target}|$<TARGET_FILE:${target}>|${A_CORPUS}")
  set_property(GLOBAL APPEND PROPERTY OV_FUZZ_TARGET_NAMES ${target})
endfunction()

# ov_bench(<target> SOURCES <files>... [DEPS <targets>...])
# A benchmark program under bench/; scripts/bench runs it from the release build.
function(ov_bench target)
  cmake_parse_arguments(PARSE_ARGV 1 A "" "" "SOURCES;DEPS")
  if(NOT OV_BUILD_BENCH OR OV_THREAD_TESTS_ONLY OR OV_FUZZ)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_DEPS} benchmark::benchmark bench_support)
  ov_set_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY OV_BENCHES "${target}|$<TARGET_FILE:${target}>")
endfunction()

# Aggregate targets and the lists that scripts/test and scripts/bench read.
function(ov_finish_targets)
  get_property(thread_tests GLOBAL PROPERTY OV_THREAD_TESTS)
  add_custom_target(ov_thread_tests)
  if(thread_tests)
    add_dependencies(ov_thread_tests ${thread_tests})
  endif()

  # The libraries the fuzz targets exercise get coverage instrumentation, which
  # the sanitizer runtimes of the other programs linking them accept as no-ops.
  get_property(instrumented GLOBAL PROPERTY OV_FUZZ_INSTRUMENTED)
  if(instrumented)
    list(REMOVE_DUPLICATES instrumented)
  endif()
  foreach(library IN LISTS instrumented)
    if(TARGET ${library})
      get_target_property(type ${library} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
      endif()
    endif()
  endforeach()

  if(OV_LIB_PCH)
    get_property(components GLOBAL PROPERTY OV_COMPONENTS)
    foreach(library IN LISTS components)
      get_target_property(type ${library} TYPE)
      if(NOT type STREQUAL "STATIC_LIBRARY")
        continue()
      endif()
      # A source with flags of its own (an optimised hash, say) cannot use it.
      get_target_property(sources ${library} SOURCES)
      foreach(source IN LISTS sources)
        get_source_file_property(options "${source}" TARGET_DIRECTORY ${library} COMPILE_OPTIONS)
        if(options)
          set_source_files_properties("${source}" TARGET_DIRECTORY ${library} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endforeach()
      target_compile_options(${library} PRIVATE -pthread)
      if(library IN_LIST instrumented)
        ov_lib_pch_host(ov_lib_pch_coverage)
        target_compile_options(ov_lib_pch_coverage PRIVATE -fsanitize=fuzzer-no-link)
        target_precompile_headers(${library} REUSE_FROM ov_lib_pch_coverage)
      else()
        ov_lib_pch_host(ov_lib_pch)
        target_precompile_headers(${library} REUSE_FROM ov_lib_pch)
      endif()
    endforeach()

    get_property(programs GLOBAL PROPERTY OV_PROGRAMS)
    foreach(program IN LISTS programs)
      target_compile_options(${program} PRIVATE -pthread)
      get_target_property(options ${program} COMPILE_OPTIONS)
      if("-fsanitize=fuzzer-no-link" IN_LIST options)
        if(NOT TARGET ov_program_pch_coverage)
          ov_lib_pch_host(ov_program_pch_coverage PROGRAM)
          target_compile_options(ov_program_pch_coverage PRIVATE -fsanitize=fuzzer-no-link)
        endif()
        target_precompile_headers(${program} REUSE_FROM ov_program_pch_coverage)
      else()
        ov_lib_pch_host(ov_program_pch PROGRAM)
        target_precompile_headers(${program} REUSE_FROM ov_program_pch)
      endif()
    endforeach()
  endif()

  get_property(fuzz_names GLOBAL PROPERTY OV_FUZZ_TARGET_NAMES)
  add_custom_target(ov_fuzz_targets)
  if(fuzz_names)
    add_dependencies(ov_fuzz_targets ${fuzz_names})
  endif()

  get_property(fuzz GLOBAL PROPERTY OV_FUZZ_TARGETS)
  string(REPLACE ";" "\n" fuzz_lines "${fuzz}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz-targets.txt" CONTENT "${fuzz_lines}\n")

  get_property(benches GLOBAL PROPERTY OV_BENCHES)
  string(REPLACE ";" "\n" bench_lines "${benches}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/bench-programs.txt" CONTENT "${bench_lines}\n")
endfunction()
