// Fuzzes the decoder of broker packets: no crash, the same packets and
// outcome whatever the pieces the bytes arrive in, an error that stays,
// and every decoded PUBLISH or acknowledgement that encodes back to bytes
// that decode to the same packet.
//
// Input: the first byte picks the size of the pieces fed (1 to 256 bytes),
// the second the decoder's size limit (64 bytes times 1 to 256), the rest
// is the stream from the broker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/handler/mqtt/packet.h"

namespace {

using gateway::broker::packet::Ack;
using gateway::broker::packet::Decoder;
using gateway::broker::packet::Packet;
using gateway::broker::packet::Publish;

struct Outcome {
  std::vector<Packet> packets;
  std::optional<absl::Status> error;
};

Outcome Decode(std::string_view stream, size_t piece, size_t limit) {
  Decoder decoder(limit);
  Outcome outcome;
  for (size_t at = 0; at < stream.size() && !outcome.error; at += piece) {
    decoder.Feed(stream.substr(at, piece));
    while (true) {
      absl::StatusOr<std::optional<Packet>> next = decoder.Next();
      if (!next.ok()) {
        outcome.error = next.status();
        if (decoder.Next().status() != next.status()) std::abort();
        break;
      }
      if (!next->has_value()) break;
      outcome.packets.push_back(**std::move(next));
    }
  }
  return outcome;
}

template <typename T>
void CheckRoundTrip(const T& packet) {
  Decoder decoder(gateway::broker::packet::kMaxRemainingLength);
  decoder.Feed(gateway::broker::packet::Encode(packet));
  absl::StatusOr<std::optional<Packet>> again = decoder.Next();
  if (!again.ok() || !again->has_value() || **again != Packet(packet) || decoder.Buffered() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const size_t limit = (static_cast<size_t>(data[1]) + 1) * 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Outcome in_pieces = Decode(stream, piece, limit);
  const Outcome whole = Decode(stream, stream.size() + 1, limit);
  // Fed whole, a stream that fails stops at the same packet with the same
  // error; one that does not may end inside a packet either way.
  if (in_pieces.packets != whole.packets || in_pieces.error != whole.error) std::abort();

  for (const Packet& packet : whole.packets) {
    if (const auto* publish = std::get_if<Publish>(&packet)) {
      CheckRoundTrip(*publish);
    } else if (const auto* ack = std::get_if<Ack>(&packet)) {
      CheckRoundTrip(*ack);
    }
  }
  return 0;
}
