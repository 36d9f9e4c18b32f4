broker {
  mqtt_host = "h"
  mqtt_port = "1883"
}
qos = 1
debugmode = false
