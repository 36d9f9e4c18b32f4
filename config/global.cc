/*
 * Defines one shared configuration pointer, null until other code sets it.
 */
#include "config/config.h"

namespace gateway::config {

const MQTTConfig* GlobalConfig = nullptr;

}  // namespace gateway::config
