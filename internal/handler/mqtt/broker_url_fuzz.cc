// Fuzzes the broker_url parser and the client's address resolution: no
// crash, and neither the address that is logged nor a parse error shows the
// user-info.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/handler/mqtt/broker_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  gateway::config::MQTTConfig config;
  config.BrokerURL = text;
  auto choice = gateway::broker::ChooseBroker(config);
  if (!choice.ok()) {
    // Everything between "//" and the last '@' could be user information.
    const size_t slashes = text.find("//");
    const size_t at = text.rfind('@');
    if (slashes != std::string::npos && at != std::string::npos && at > slashes + 2 + 4) {
      // Shown with its '@'. What the URL masked there holds anyway (the
      // same text elsewhere) may be shown; user information that holds the
      // mask itself cannot be told from it, next to the error's own words.
      const std::string userinfo = text.substr(slashes + 2, at - slashes - 1);
      const std::string masked = text.substr(0, slashes + 2) + "xxxxx" + text.substr(at);
      if (userinfo.find("xxxxx") == std::string::npos && masked.find(userinfo) == std::string::npos &&
          std::string(choice.status().message()).find(userinfo) != std::string::npos) {
        std::abort();
      }
    }
    return 0;
  }
  // Past the scheme the address is the host alone (a unix socket keeps its
  // path, which may hold any byte), so an '@' there means user-info leaked.
  if (choice->address.rfind("unix://", 0) != 0 && choice->address.find('@') != std::string::npos) {
    std::abort();
  }
  (void)gateway::broker::ResolveEndpoint(choice->address);
  return 0;
}
