# The configuration file's YAML readers and writers (loader and migration
# dialects), their unit test and the fuzz target over both readers.
gateway_library(gateway_config_yaml
  SRCS yaml.cc yaml_scalar.cc
  DEPS yaml-cpp gateway_logger_core absl::status absl::statusor absl::strings
       absl::str_format absl::flat_hash_map
  TESTS yaml_test.cc
  TEST_DEPS gateway_testing)

gateway_fuzzer(config_yaml_fuzz
  SRCS yaml_fuzz.cc
  DEPS gateway_config_yaml
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/yaml)
