# The daemon's peers on loopback, for scripts that run the real daemon:
# bench/e2e/run and scripts/build-pgo source this file.
#
# The caller defines die MESSAGE, an array PIDS that collects every process
# started here (the caller stops them by PID), and WORK, a temp dir.

free_port() {
  python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for FILE TEXT SECONDS: polls until FILE holds TEXT.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# start_broker: mosquitto on 127.0.0.1 and a free port (BROKER_PORT), its
# log in $WORK/mosquitto.log; returns once it accepts connections.
start_broker() {
  BROKER_PORT=$(free_port)
  cat >"$WORK/mosquitto.conf" <<EOF
listener $BROKER_PORT 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
log_type error
log_type warning
log_type notice
log_type information
log_type subscribe
connection_messages true
log_timestamp_format %Y-%m-%dT%H:%M:%S
EOF
  # Logs go to stderr: run as root, mosquitto drops to its own user, which
  # cannot write into our temp dir.
  mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
  PIDS+=($!)
  wait_for "$WORK/mosquitto.log" "mosquitto version" 10 || die "mosquitto did not start: $(cat "$WORK/mosquitto.log")"
  until python3 -c "import socket; socket.create_connection(('127.0.0.1', $BROKER_PORT), 1)" 2>/dev/null; do
    kill -0 "${PIDS[-1]}" 2>/dev/null || die "mosquitto ended: $(cat "$WORK/mosquitto.log")"
    sleep 0.05
  done
}

# start_sims SIM PAYLOAD: two buffer simulators (binary SIM), one serving
# the records of PAYLOAD and one serving its first record alone; their
# ports are SIM_PORT[500] and SIM_PORT[1], their output SIM_OUT[...].
declare -A SIM_PORT SIM_OUT
start_sims() {
  local sim=$1 size file
  python3 -c 'import json, sys; json.dump(json.load(open(sys.argv[1]))[:1], open(sys.argv[2], "w"))' \
    "$2" "$WORK/batch1.json"
  for size in 500 1; do
    SIM_PORT[$size]=$(free_port)
    SIM_OUT[$size]=$WORK/sim$size.out
    file=$2
    [[ $size == 1 ]] && file=$WORK/batch1.json
    "$sim" --listen "127.0.0.1:${SIM_PORT[$size]}" --payload "$file" >"${SIM_OUT[$size]}" 2>"$WORK/sim$size.err" &
    PIDS+=($!)
    wait_for "${SIM_OUT[$size]}" "buffer-sim listening on" 10 || die "buffer-sim did not start: $(cat "$WORK/sim$size.err")"
  done
}

# write_config PULLRATE BUFFER_PORT [QOS [TEMPLATE]]: the daemon's
# configuration in $WORK/etc, publishing to $TOPIC, or with TEMPLATE to a
# topic per category (written only while no daemon runs: a
# change makes a running daemon exit). The daemon finds it, and writes its
# log file, through TARVO_GATEWAY_CONFIG_DIR and TARVO_GATEWAY_LOG_DIR,
# which this sets.
write_config() {
  mkdir -p "$WORK/etc" "$WORK/log"
  cat >"$WORK/etc/mqttConfig.yaml" <<EOF
alarmtopic: bench/e2e/alarms
broker:
  mqtt_host: 127.0.0.1
  mqtt_password: ""
  mqtt_port: "$BROKER_PORT"
  mqtt_protocol: tcp
  mqtt_user: ""
broker_url: tcp://127.0.0.1:$BROKER_PORT
datatopic: $TOPIC
debugmode: false
gatewayuid: e2e-bench
grpc_urls:
  - 127.0.0.1:$2
includemongoid: false
includepath: true
includetimestamp: true
plant: Bench
pullrate: '$1'
qos: ${3:-0}
EOF
  [[ -z ${4:-} ]] || echo "data_topic_template: '$4'" >>"$WORK/etc/mqttConfig.yaml"
  export TARVO_GATEWAY_CONFIG_DIR=$WORK/etc
  export TARVO_GATEWAY_LOG_DIR=$WORK/log
}
