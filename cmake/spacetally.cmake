# One place that knows how a module library and a test executable are made,
# so module folders only list what they depend on.

# spacetally_module(<name> [DEPS <targets>...])
# Builds every .cpp in the calling folder into the static library st_<name>.
# Headers are included as "<name>/<file>.h" from src/.
function(spacetally_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(srcs)
    add_library(st_${name} STATIC ${srcs})
    target_include_directories(st_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(st_${name} PUBLIC ${M_DEPS})
  else()
    add_library(st_${name} INTERFACE)
    target_include_directories(st_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(st_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# spacetally_test_code(<target>)
# Test code is glue around the code under test, so it is compiled without
# optimisation while the modules it links keep the build's level: at -O2 a
# test file took up to three times as long to compile, for nothing the tests
# need. GoogleTest's headers, which every test file parses, are precompiled
# once per build (by st_test_support) and reused by every other test target.
function(spacetally_test_code target)
  target_compile_options(${target} PRIVATE -O0)
  if(target STREQUAL "st_test_support")
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector>)
  else()
    target_precompile_headers(${target} REUSE_FROM st_test_support)
  endif()
endfunction()

# spacetally_test(<name> SOURCES <files>... [DEPS <targets>...] [LABELS <labels>...])
# A GoogleTest executable whose cases are registered with CTest one by one.
# LABELS: "unit" (default), "process" (starts the real binary), "e2e" (needs
# outside tools such as promtool, prometheus or chromium), "tsan" (run again
# under ThreadSanitizer), "attack" (hostile clients against the real binary,
# run again under AddressSanitizer).
function(spacetally_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A sanitizer build compiles only the tests it runs.
  if(SPACETALLY_TEST_LABELS)
    set(wanted FALSE)
    foreach(label ${T_LABELS})
      if(label IN_LIST SPACETALLY_TEST_LABELS)
        set(wanted TRUE)
      endif()
    endforeach()
    if(NOT wanted)
      return()
    endif()
  endif()
  add_executable(${name} ${T_SOURCES})
  spacetally_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_DEPS} st_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    SPACETALLY_BINARY="$<TARGET_FILE:spacetally>"
    SPACETALLY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if("process" IN_LIST T_LABELS OR "e2e" IN_LIST T_LABELS OR "attack" IN_LIST T_LABELS)
    add_dependencies(${name} spacetally)
  endif()
  # Cases of "...Child" suites are bodies that other cases run in a process
  # of their own (see RunChildCase in tests/support); registered, they would
  # only ever show as not run.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-*Child.*"
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
