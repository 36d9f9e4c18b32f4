// The client channel to the buffer service: one HTTP/2 connection at a
// time, plaintext, on the daemon's event loop, over which unary gRPC calls
// are multiplexed.
//
//   std::shared_ptr<Channel> channel = Channel::Create(*ParseTarget(addr));
//   channel->Call("/routesgRPC.iotService/GetDataDb", EncodeAmount({500}),
//                 [](absl::StatusOr<std::string> reply) { ... on the loop thread ... });
//
// Behaviour, as gRPC's channel with the buffer link's settings:
//   - created idle: no I/O until the first call, which resolves the target
//     (Asio's resolver: getaddrinfo on a thread of Asio's, never the loop's),
//     dials each address in turn and waits for the server's SETTINGS;
//     calls made meanwhile wait for the outcome of that attempt;
//   - an attempt gives up after kConnectTimeout, or after the current
//     backoff delay when that is longer; within it, a dial nothing answers
//     is given up after kDialTimeout and made afresh, so that a host that
//     comes back is noticed within seconds however long the attempt is;
//   - after a failed attempt the channel is in transient failure: calls
//     fail at once with Unavailable and the attempt's error ("connection
//     error: desc = \"transport: Error while dialing: dial tcp
//     127.0.0.1:50100: connect: connection refused\""), and the next
//     attempt starts by itself after the backoff delay (backoff.h) from the
//     start of the failed one, but at most kUnreachableRetry after it when
//     the host or its network could not be reached at all (no route: a
//     host gone from its network answers so, at once or after the ARP
//     timeout), so that a host back from a long absence is noticed within
//     a minute; a connection that stands resets the backoff;
//   - a connection lost while up fails its calls with Unavailable and
//     leaves the channel idle (the next call connects again); a GOAWAY
//     lets the calls below its last stream finish on the old connection;
//   - after kIdleTimeout without calls the connection is closed and the
//     channel goes idle (attempts in transient failure stop too);
//   - no deadline, no HTTP/2 pings of our own, no compression, no proxy;
//     a reply message over max_receive_message_bytes fails its call with
//     ResourceExhausted (unary_call.h has every reply rule);
//   - each socket has TCP_USER_TIMEOUT (kUserTimeout): data written to a
//     peer that stopped acknowledging, such as a host that lost power,
//     fails the connection after that time instead of never.
//
// Thread safety: Create, Call, Close and state may be called from any
// thread; everything else happens on the loop thread, and `done` runs
// there (it must not block; hand heavy work to another thread).
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_CHANNEL_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_CHANNEL_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/handler/grpc/target.h"
#include "internal/handler/grpc/unary_call.h"
#include "internal/loop/loop.h"

namespace gateway::buffer {

struct ChannelOptions {
  static constexpr absl::Duration kConnectTimeout = absl::Seconds(20);
  static constexpr absl::Duration kDialTimeout = absl::Seconds(20);
  static constexpr absl::Duration kIdleTimeout = absl::Minutes(30);
  static constexpr absl::Duration kUserTimeout = absl::Seconds(30);
  static constexpr absl::Duration kUnreachableRetry = absl::Seconds(40);

  absl::Duration connect_timeout = kConnectTimeout;
  absl::Duration dial_timeout = kDialTimeout;
  absl::Duration idle_timeout = kIdleTimeout;
  absl::Duration user_timeout = kUserTimeout;  // zero: the kernel's default
  absl::Duration unreachable_retry = kUnreachableRetry;
  size_t max_receive_message_bytes = kMaxReceiveMessageBytes;
  // For tests: a number in [-1, 1] for each backoff jitter.
  std::function<double()> jitter;
};

class Channel {
 public:
  enum class State { kIdle, kConnecting, kReady, kTransientFailure };
  using Done = std::function<void(absl::StatusOr<std::string>)>;

  static std::shared_ptr<Channel> Create(Target target, ChannelOptions options = {},
                                         loop::Loop& loop = loop::ProcessLoop());
  virtual ~Channel() = default;

  // Starts a unary call of `path` with the serialized request `message`;
  // `done` gets the reply message's bytes or the call's status, once.
  virtual void Call(std::string path, std::string message, Done done) = 0;

  // Closes the connection and stops every timer; calls in flight fail with
  // Unavailable. Tests only: the daemon never closes its channels.
  virtual void Close() = 0;

  virtual State state() const = 0;
  virtual const Target& target() const = 0;
};

}  // namespace gateway::buffer

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_CHANNEL_H_
