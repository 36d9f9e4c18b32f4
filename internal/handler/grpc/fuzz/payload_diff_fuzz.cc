// The fast JSON reader against the general YAML reader: whenever the fast
// one claims an input, both must give exactly the same records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/handler/grpc/payload.h"

namespace {

auto Tie(const gateway::config::Data& d) {
  return std::tie(d.NodeId, d.Value, d.MongoId, d.Timestamp, d.Path, d.Category);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gateway::buffer::payload_internal;
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  if (!CheckCharacters(msg)) return 0;
  auto fast = DecodeJsonFast(msg);
  if (!fast) return 0;
  absl::Status ignored;
  const std::vector<gateway::config::Data> general = DecodeYaml(msg, &ignored);
  bool same = fast->size() == general.size();
  for (size_t i = 0; same && i < general.size(); ++i) same = Tie((*fast)[i]) == Tie(general[i]);
  if (!same) {
    std::fprintf(stderr, "readers differ: fast %zu records, general %zu (%s)\n", fast->size(),
                 general.size(), std::string(ignored.message()).c_str());
    std::abort();
  }
  return 0;
}
