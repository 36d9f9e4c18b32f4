# Payload decoding and the conversion of records into data points.
find_package(simdjson REQUIRED)
pkg_check_modules(GATEWAY_LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)

set(GATEWAY_RECORDS_SRCS
  payload.cc payload_characters.cc payload_yaml.cc payload_deep_flow.cc payload_json.cc
  convert.cc)
set(GATEWAY_RECORDS_DEPS
  gateway_config_record PkgConfig::GATEWAY_LIBYAML simdjson::simdjson absl::status absl::strings)

gateway_library(gateway_records
  SRCS ${GATEWAY_RECORDS_SRCS}
  DEPS ${GATEWAY_RECORDS_DEPS}
  TESTS payload_test.cc payload_deep_flow_test.cc convert_test.cc
  TEST_DEPS gateway_config_records)

# The same sources and tests with the SSE2 code paths of the JSON pre-scan
# and the JSON encoder switched off, so that the portable paths (the only
# ones on arm64 and armhf) are tested on every machine.
if(BUILD_TESTING)
  set(GATEWAY_ENCODE_DIR ${PROJECT_SOURCE_DIR}/config)
  add_executable(gateway_records_portable_test
    ${GATEWAY_RECORDS_SRCS} ${GATEWAY_ENCODE_DIR}/json_encode.cc
    payload_test.cc payload_deep_flow_test.cc convert_test.cc
    ${GATEWAY_ENCODE_DIR}/json_encode_test.cc)
  gateway_warnings(gateway_records_portable_test)
  target_compile_definitions(gateway_records_portable_test PRIVATE GATEWAY_NO_SIMD)
  target_include_directories(gateway_records_portable_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(gateway_records_portable_test PRIVATE
    ${GATEWAY_RECORDS_DEPS} absl::statusor fmt::fmt GTest::gmock GTest::gtest_main)
  gtest_discover_tests(gateway_records_portable_test DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "portable."
    PROPERTIES ENVIRONMENT "GATEWAY_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()

gateway_fuzzer(payload_fuzz SRCS fuzz/payload_fuzz.cc fuzz/peak_memory.cc
  DEPS gateway_records gateway_config_records CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/payload)
gateway_fuzzer(payload_diff_fuzz SRCS fuzz/payload_diff_fuzz.cc fuzz/peak_memory.cc
  DEPS gateway_records gateway_batch_json gateway_config_records CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/json)
gateway_fuzzer(parse_value_fuzz SRCS fuzz/parse_value_fuzz.cc fuzz/peak_memory.cc
  DEPS gateway_records gateway_config_records CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/value)
