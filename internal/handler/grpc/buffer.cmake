# The client connection to the buffer service: target reading, backoff,
# the gRPC framing of one unary call, HTTP/2 over nghttp2 on the event
# loop, and the two messages of the contract. Links neither gRPC nor
# protobuf; the unit tests compare the hand-written wire form with the
# generated bindings.
gateway_library(gateway_buffer
  SRCS target.cc backoff.cc routes_wire.cc unary_call.cc http2_connection.cc channel.cc buffer.cc
  DEPS gateway_loop gateway_config_record gateway_logger_core PkgConfig::NGHTTP2 Boost::headers
       absl::status absl::statusor absl::strings absl::str_format absl::time
  TESTS target_test.cc backoff_test.cc routes_wire_test.cc unary_call_test.cc http2_connection_test.cc buffer_test.cc
  TEST_DEPS GTest::gmock gateway_routes_proto)
