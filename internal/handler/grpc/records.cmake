# Payload decoding and the conversion of records into data points.
find_package(simdjson REQUIRED)
pkg_check_modules(GATEWAY_LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)

gateway_library(gateway_records
  SRCS payload.cc convert.cc
  DEPS gateway_config_record PkgConfig::GATEWAY_LIBYAML simdjson::simdjson
       absl::status absl::strings
  TESTS payload_test.cc convert_test.cc
  TEST_DEPS gateway_config_records)

gateway_fuzzer(payload_fuzz SRCS fuzz/payload_fuzz.cc
  DEPS gateway_records gateway_config_records CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/payload)
gateway_fuzzer(payload_diff_fuzz SRCS fuzz/payload_diff_fuzz.cc
  DEPS gateway_records CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/json)
gateway_fuzzer(parse_value_fuzz SRCS fuzz/parse_value_fuzz.cc
  DEPS gateway_records gateway_config_records CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/value)
