# Payload decoding and the conversion of records into data points.
find_package(simdjson REQUIRED)
pkg_check_modules(GATEWAY_LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)

gateway_library(gateway_records
  SRCS payload.cc convert.cc
  DEPS gateway_config_record PkgConfig::GATEWAY_LIBYAML simdjson::simdjson
       absl::status absl::strings
  TESTS payload_test.cc convert_test.cc
  TEST_DEPS gateway_config_records)
