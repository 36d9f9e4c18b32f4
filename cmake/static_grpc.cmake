# gRPC, protobuf and Abseil linked statically.
#
# Debian ships each of them as shared libraries too, but Abseil alone comes
# as some forty of them: a process that loads gRPC that way maps over fifty
# shared libraries and keeps a few pages of each resident. Linked from the
# static archives, only the code that is used is taken in.
#
# Defines GATEWAY_GRPC_LIBS (gRPC, protobuf and what they need; the buffer
# simulator and the test servers link them, the daemon does not) and an
# interface target absl::<name> for each Abseil component the project names,
# all resolving to the static Abseil archives alone. zlib and c-ares stay shared:
# they parse outside input, and their security updates should reach the
# daemon without a rebuild.

# The daemon and the simulator speak plain gRPC on this host: the build of
# gRPC without its TLS stack serves, and leaves out the credentials, the
# xDS client and the other plugins that the full build registers at start.
set(_archive_names grpc++_unsecure grpc_unsecure upb address_sorting gpr protobuf)
# The Abseil components gRPC and protobuf use, as pkg-config lists them for
# the full build (a superset of what the build without TLS needs; only the
# objects that are used are taken in).
execute_process(
  COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs-only-l grpc++ protobuf
  OUTPUT_VARIABLE _pc_libs OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _pc_result)
if(NOT _pc_result EQUAL 0)
  message(FATAL_ERROR "pkg-config could not list the static libraries of grpc++ and protobuf")
endif()
separate_arguments(_pc_libs UNIX_COMMAND "${_pc_libs}")
foreach(_flag IN LISTS _pc_libs)
  if(_flag MATCHES "^-l(absl_.*)$")
    list(APPEND _archive_names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES _archive_names)

set(_archives)
set(_absl_archives)
foreach(_name IN LISTS _archive_names)
  find_library(_archive_${_name} NAMES lib${_name}.a NO_CACHE)
  if(NOT _archive_${_name})
    message(FATAL_ERROR "static library lib${_name}.a not found")
  endif()
  list(APPEND _archives ${_archive_${_name}})
  if(_name MATCHES "^absl_")
    list(APPEND _absl_archives ${_archive_${_name}})
  endif()
endforeach()

# Abseil's archives depend on one another in cycles the listed order does
# not settle; the group is scanned until nothing more is needed.
add_library(gateway_static_absl INTERFACE)
string(REPLACE ";" "," _absl_group "${_absl_archives}")
target_link_libraries(gateway_static_absl INTERFACE
  "$<LINK_GROUP:RESCAN,${_absl_group}>" Threads::Threads)
target_compile_definitions(gateway_static_absl INTERFACE NOMINMAX)

add_library(gateway_static_grpc INTERFACE)
string(REPLACE ";" "," _group "${_archives}")
target_link_libraries(gateway_static_grpc INTERFACE
  "$<LINK_GROUP:RESCAN,${_group}>" cares ZLIB::ZLIB atomic rt Threads::Threads)
target_compile_definitions(gateway_static_grpc INTERFACE NOMINMAX)
set(GATEWAY_GRPC_LIBS gateway_static_grpc)

foreach(_component IN ITEMS base cord flat_hash_map random_random status statusor str_format
                            strings synchronization time)
  add_library(absl::${_component} INTERFACE IMPORTED)
  target_link_libraries(absl::${_component} INTERFACE gateway_static_absl)
endforeach()
