# The configuration loader, the decoding into MQTTConfig, the legacy-key
# migration and the file's lifecycle at start-up (CreateConfig/ReadConfig).
if(TARGET gateway_config_yaml)
  pkg_check_modules(GATEWAY_CONFIG_ICU REQUIRED IMPORTED_TARGET icu-uc)
  find_package(nlohmann_json REQUIRED)
  find_package(toml11 REQUIRED)

  gateway_library(gateway_config
    SRCS case_fold.cc files.cc decode.cc loader.cc migrate.cc config.cc instance_lock.cc
         setting_text.cc toml_format.cc properties_format.cc hcl_format.cc dotenv_format.cc ini_format.cc
    DEPS gateway_config_yaml gateway_config_record gateway_logger_core
         absl::status absl::statusor absl::strings absl::cord
         absl::str_format PkgConfig::GATEWAY_CONFIG_ICU nlohmann_json::nlohmann_json toml11::toml11
    TESTS case_fold_test.cc decode_test.cc files_test.cc loader_test.cc migrate_test.cc instance_lock_test.cc
          file_formats_test.cc
    TEST_DEPS gateway_testing)
  target_compile_definitions(gateway_config PRIVATE
    GATEWAY_DEFAULT_BROKER_HOST="${GATEWAY_DEFAULT_BROKER_HOST}")

  gateway_fuzzer(config_file_fuzz
    SRCS config_fuzz.cc
    DEPS gateway_config
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/config)

  gateway_fuzzer(config_formats_fuzz
    SRCS formats_fuzz.cc
    DEPS gateway_config
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/formats)
endif()
