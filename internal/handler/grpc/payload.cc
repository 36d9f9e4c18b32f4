#include "internal/handler/grpc/payload.h"

#include <optional>
#include <utility>

namespace gateway::buffer {

std::vector<config::Data> DecodePayload(std::string_view msg, absl::Status* error) {
  using namespace payload_internal;
  // The fast reader takes nothing that the character check would refuse,
  // and nothing it cannot decide exactly as the general reader would.
  if (auto records = DecodeJsonFast(msg)) {
    if (error != nullptr) *error = absl::OkStatus();
    return *std::move(records);
  }
  return DecodeYaml(msg, error);
}

}  // namespace gateway::buffer
