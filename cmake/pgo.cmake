# Profile feedback for the daemon (scripts/build-pgo runs both steps):
#  GENERATE  every target records which of its code runs, and how often,
#            into GATEWAY_PGO_DIR; the daemon writes the record on SIGUSR2
#            and ends (it has no clean exit of its own to write it at);
#  USE       the tree is built from that record, with link-time
#            optimisation: code a pull runs is laid out together, code it
#            never runs apart and small.
# A record made from other sources than those being built is used where it
# still fits; the rest is built as without it (a warning says where).
set(GATEWAY_PGO OFF CACHE STRING "Profile feedback: OFF, GENERATE or USE (see scripts/build-pgo)")
set_property(CACHE GATEWAY_PGO PROPERTY STRINGS OFF GENERATE USE)
set(GATEWAY_PGO_DIR "${PROJECT_BINARY_DIR}/pgo-profile" CACHE PATH
    "Where a GENERATE build writes its profile and a USE build reads it")

if(GATEWAY_PGO STREQUAL "GENERATE")
  add_compile_options(-fprofile-generate=${GATEWAY_PGO_DIR} -fprofile-update=atomic)
  add_link_options(-fprofile-generate=${GATEWAY_PGO_DIR})
elseif(GATEWAY_PGO STREQUAL "USE")
  file(GLOB profile_files "${GATEWAY_PGO_DIR}/*.gcda")
  if(NOT profile_files)
    message(FATAL_ERROR "GATEWAY_PGO=USE: no profile in ${GATEWAY_PGO_DIR} (scripts/build-pgo makes one)")
  endif()
  add_compile_options(-fprofile-use=${GATEWAY_PGO_DIR} -Wno-missing-profile -Wno-error=coverage-mismatch)
  include(CheckIPOSupported)
  check_ipo_supported()
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
elseif(NOT GATEWAY_PGO STREQUAL "OFF")
  message(FATAL_ERROR "GATEWAY_PGO must be OFF, GENERATE or USE, not ${GATEWAY_PGO}")
endif()
