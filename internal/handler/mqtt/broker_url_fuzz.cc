// Fuzzes the broker_url parser and the client's address resolution: no
// crash, and the address that is logged never shows the user-info.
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
  if (!choice.ok()) return 0;
  // Past the scheme the address is the host alone (a unix socket keeps its
  // path, which may hold any byte), so an '@' there means user-info leaked.
  if (choice->address.rfind("unix://", 0) != 0 && choice->address.find('@') != std::string::npos) {
    std::abort();
  }
  (void)gateway::broker::ResolveEndpoint(choice->address);
  return 0;
}
