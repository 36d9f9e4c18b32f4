# Topic routing by category, and the pull cycle that fetches batches on the
# PullRate schedule and publishes them.
gateway_library(gateway_routing
  SRCS routing.cc
  DEPS gateway_records gateway_buffer gateway_mqtt_handler gateway_config_record gateway_logger_core
       gateway_line_budget gateway_cron absl::flat_hash_map absl::strings Threads::Threads
  TESTS routing_test.cc
  TEST_DEPS GTest::gmock simdjson::simdjson)

# A compact JSON reply written straight as the batches the broker gets.
gateway_library(gateway_batch_json
  SRCS batch_json.cc
  DEPS gateway_routing gateway_records gateway_config_records gateway_config_record
  TESTS batch_json_test.cc
  TEST_DEPS GTest::gmock)

gateway_library(gateway_pull
  SRCS pull.cc
  DEPS gateway_batch_json gateway_routing gateway_cron gateway_records gateway_buffer gateway_mqtt_handler
       gateway_config_record gateway_logger_core gateway_line_budget gateway_systemd_notify
  TESTS pull_test.cc
  TEST_DEPS GTest::gmock gateway_testing simdjson::simdjson)
