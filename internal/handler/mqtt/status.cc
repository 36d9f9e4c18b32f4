#include "internal/handler/mqtt/status.h"

#include "absl/strings/str_cat.h"
#include "config/json_encode.h"

namespace gateway::broker {

std::string OfflineStatus(std::string_view gateway) {
  return absl::StrCat("{\"gateway\":", config::EncodeJSONString(gateway), ",\"online\":false}");
}

std::string OnlineStatus(std::string_view gateway, int64_t since_unix_ms) {
  return absl::StrCat("{\"gateway\":", config::EncodeJSONString(gateway), ",\"online\":true,\"since\":", since_unix_ms,
                      "}");
}

}  // namespace gateway::broker
