# The configuration loader, the decoding into MQTTConfig, the legacy-key
# migration and the file's lifecycle at start-up (CreateConfig/ReadConfig).
if(TARGET gateway_config_yaml)
  pkg_check_modules(GATEWAY_CONFIG_ICU REQUIRED IMPORTED_TARGET icu-uc)
  find_package(nlohmann_json REQUIRED)

  gateway_library(gateway_config
    SRCS case_fold.cc files.cc decode.cc loader.cc migrate.cc config.cc instance_lock.cc
    DEPS gateway_config_yaml gateway_config_record gateway_logger_core
         absl::status absl::statusor absl::strings absl::cord
         PkgConfig::GATEWAY_CONFIG_ICU nlohmann_json::nlohmann_json
    TESTS case_fold_test.cc decode_test.cc files_test.cc loader_test.cc migrate_test.cc instance_lock_test.cc
    TEST_DEPS gateway_testing)
  target_compile_definitions(gateway_config PRIVATE
    GATEWAY_DEFAULT_BROKER_HOST="${GATEWAY_DEFAULT_BROKER_HOST}")

  gateway_fuzzer(config_file_fuzz
    SRCS config_fuzz.cc
    DEPS gateway_config
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/config)
endif()
