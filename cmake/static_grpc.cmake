# gRPC, protobuf and Abseil linked statically.
#
# Debian ships each of them as shared libraries too, but Abseil alone comes
# as some forty of them: a process that loads gRPC that way maps over fifty
# shared libraries and keeps a few pages of each resident. Linked from the
# static archives, only the code that is used is taken in.
#
# Defines GATEWAY_GRPC_LIBS (gRPC, protobuf and what they need) and an
# interface target absl::<name> for each Abseil component the project names,
# all resolving to the same static archives. OpenSSL, zlib, c-ares and RE2
# stay shared: they parse what peers send, and their security updates should
# reach the daemon without a rebuild.

set(_static_names grpc++ grpc gpr upb address_sorting protobuf)
execute_process(
  COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++ protobuf
  OUTPUT_VARIABLE _pc_libs OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _pc_result)
if(NOT _pc_result EQUAL 0)
  message(FATAL_ERROR "pkg-config could not list the static libraries of grpc++ and protobuf")
endif()
separate_arguments(_pc_libs UNIX_COMMAND "${_pc_libs}")

set(_archives)
set(_shared)
foreach(_flag IN LISTS _pc_libs)
  string(REGEX REPLACE "^-l" "" _name "${_flag}")
  if(_name IN_LIST _static_names OR _name MATCHES "^absl_")
    find_library(_archive_${_name} NAMES lib${_name}.a NO_CACHE)
    if(NOT _archive_${_name})
      message(FATAL_ERROR "static library lib${_name}.a not found")
    endif()
    list(APPEND _archives ${_archive_${_name}})
  elseif(NOT _name MATCHES "^(pthread|ssl|crypto|z)$")
    list(APPEND _shared ${_name})
  endif()
endforeach()
list(REMOVE_DUPLICATES _archives)
list(REMOVE_DUPLICATES _shared)

# Abseil's archives depend on one another in cycles the listed order does
# not settle; the group is scanned until nothing more is needed.
add_library(gateway_static_grpc INTERFACE)
string(REPLACE ";" "," _group "${_archives}")
target_link_libraries(gateway_static_grpc INTERFACE
  "$<LINK_GROUP:RESCAN,${_group}>" ${_shared} OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  Threads::Threads)
target_compile_definitions(gateway_static_grpc INTERFACE NOMINMAX)
set(GATEWAY_GRPC_LIBS gateway_static_grpc)

foreach(_component IN ITEMS base cord flat_hash_map random_random status statusor str_format
                            strings synchronization time)
  add_library(absl::${_component} INTERFACE IMPORTED)
  target_link_libraries(absl::${_component} INTERFACE gateway_static_grpc)
endforeach()
