# The configuration watch: our inotify wrapper, the change rule and
# WatchConfig(), which works through the loader of gateway_config.
if(TARGET gateway_config)
  gateway_library(gateway_config_watch
    SRCS inotify.cc watch.cc
    DEPS gateway_config absl::status absl::statusor absl::strings Threads::Threads
    TESTS watch_test.cc
    TEST_DEPS gateway_testing)
endif()
