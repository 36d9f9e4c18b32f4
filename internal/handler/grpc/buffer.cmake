# The client connection to the buffer service.
gateway_library(gateway_buffer
  SRCS buffer.cc
  DEPS gateway_routes_proto gateway_config_record gateway_logger_core
       absl::status absl::statusor absl::strings absl::str_format
  TESTS buffer_test.cc
  TEST_DEPS GTest::gmock)
