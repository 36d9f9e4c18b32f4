# Payload decoding and the conversion of records into data points.
gateway_library(gateway_records
  SRCS convert.cc
  DEPS gateway_config_record absl::strings
  TESTS convert_test.cc
  TEST_DEPS gateway_config_records)
