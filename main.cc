// tarvo-gateway-mqtt: the MQTT uplink daemon of the gateway.
int main() { return 0; }
