// tarvo-gateway-mqtt: the MQTT uplink daemon of the gateway.
#include "config/config.h"

int main() {
  // Loads (and on a first start creates) the configuration file; every
  // failure is logged at fatal level and ends the process with status 1.
  gateway::config::CreateConfig();
  return 0;
}
