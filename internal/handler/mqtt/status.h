// The gateway's retained online/offline status on `status_topic`.
//
//   connect with will:   OfflineStatus("gw-7")      {"gateway":"gw-7","online":false}
//   after each connect:  OnlineStatus("gw-7", ms)   {"gateway":"gw-7","online":true,"since":ms}
//
// The daemon never sends DISCONNECT, so the broker publishes the will at
// every end of the process and at every loss it notices. Pure; thread-safe.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_STATUS_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace gateway::broker {

std::string OfflineStatus(std::string_view gateway);
// `since_unix_ms`: when the session came up, in Unix milliseconds.
std::string OnlineStatus(std::string_view gateway, int64_t since_unix_ms);

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_STATUS_H_
