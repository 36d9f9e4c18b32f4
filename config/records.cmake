# JSON text of the published record kinds.
gateway_library(gateway_config_records
  SRCS json_encode.cc
  DEPS absl::status absl::statusor fmt::fmt-header-only
  TESTS json_encode_test.cc datastruct_test.cc)
