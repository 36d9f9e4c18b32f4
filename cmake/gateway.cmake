# Project helpers: every library is declared together with its unit test.

function(gateway_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 reports false -Wrestrict / -Wmaybe-uninitialized findings inside
  # libstdc++ string code at -O3; they stay warnings instead of errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=maybe-uninitialized)
  endif()
endfunction()

# gateway_library(<name> SRCS ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# Declares a static library <name> and, when testing is on and TESTS is
# given, the GoogleTest binary <name>_test registered with CTest.
function(gateway_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  gateway_warnings(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(BUILD_TESTING AND ARG_TESTS)
    gateway_test(${name}_test SRCS ${ARG_TESTS} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# gateway_test(<name> SRCS ... [DEPS ...]): a GoogleTest binary run by CTest.
function(gateway_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  gateway_warnings(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "GATEWAY_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# gateway_fuzzer(<name> SRCS ... [DEPS ...] CORPUS <dir>)
# With GATEWAY_FUZZ (clang) this is a libFuzzer binary. Otherwise it is
# linked with a small driver that runs every file of the seed corpus once,
# and CTest runs it so the corpus stays a regression suite.
function(gateway_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SRCS;DEPS" ${ARGN})
  if(GATEWAY_FUZZ)
    add_executable(${name} ${ARG_SRCS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    add_executable(${name} ${ARG_SRCS} ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cc)
  endif()
  gateway_warnings(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(BUILD_TESTING AND NOT GATEWAY_FUZZ)
    add_test(NAME ${name}_corpus COMMAND ${name} ${ARG_CORPUS})
  endif()
endfunction()
