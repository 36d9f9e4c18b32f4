// Reading the buffer-service address as a gRPC dial target.
//
//   absl::StatusOr<Target> target = ParseTarget("dns:///buffer:50100");
//   if (!target.ok()) ... the address cannot be used at all ...
//
// The forms, as gRPC names targets:
//   - a text without one of the schemes below is read as "dns:///" and the
//     text: "localhost:50100", "10.0.0.2:50100", "[::1]:50100", ":50100";
//   - "dns:[//authority]/host[:port]": looked up through the system
//     resolver (the authority, a DNS server of its own, is not used);
//   - "passthrough:[///]host[:port]": the address dialled as it stands;
//   - "unix:path", "unix:///absolute/path": a Unix domain socket;
//   - "unix-abstract:name": a socket in the abstract namespace.
// An IP literal is dialled without lookup; a missing port is 443 and an
// empty host is localhost. A port that is not in 0..65535 does not fail
// here: every dial fails with "dial tcp: address 99999: invalid port"
// instead (Target::port_error), so that no other port is ever reached.
//
// ParseTarget fails (InvalidArgument) only for a text that cannot be read
// as a target: a control character, a malformed percent escape, a bad
// authority, or a scheme with nothing to dial ("dns:///", "passthrough:",
// "unix://host/path"). Pure; any thread.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_TARGET_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_TARGET_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace gateway::buffer {

inline constexpr char kDefaultPort[] = "443";

struct Target {
  enum class Kind { kTcp, kUnix };
  Kind kind = Kind::kTcp;
  // kTcp: the host (an IP literal without brackets, or a name to look up)
  // and the port as written ("443" when there was none).
  std::string host;
  std::string port;
  bool ip_literal = false;
  // kTcp: set when the port cannot be dialled; every call fails with it.
  std::string port_error;
  // kUnix: the socket path, or the abstract name.
  std::string path;
  bool abstract = false;
  // The value of the :authority header.
  std::string authority;

  // How dial errors name the address: "127.0.0.1:50100", "[::1]:1",
  // "/run/b.sock", "@name".
  std::string Shown() const;
};

absl::StatusOr<Target> ParseTarget(std::string_view addr);

// Whether `addr` can be read as a target; the error of ParseTarget.
absl::Status ValidateTarget(std::string_view addr);

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_TARGET_H_
