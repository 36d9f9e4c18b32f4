// The least a client can do against the daemon's real peers, for
// bench/e2e/run to print between raw-floor and stack-floor: one thread,
// blocking sockets, nghttp2 for the GetDataDb call (the same HTTP/2 library
// the daemon's buffer channel uses) and MQTT written by hand. It has no
// event loop, no timers but the one that paces it, no error handling beyond
// giving up, no reconnection, no bookkeeping: what is left is what the
// buffer service and the broker cost a client that does nothing else.
// It is written by hand because that is the point of it.
//
//   proto-floor <buffer-host:port> <broker-host:port> <topic> <amount> <warmup-s> <duration-s> [publish-qos1]
//
// At every whole second (a timerfd on the wall clock) it makes one GetDataDb
// call for <amount> records over one HTTP/2 connection kept open, takes the
// reply's `msg` and publishes it unchanged at QoS 0 to the broker with one
// writev. With "publish-qos1" it makes one call at the start and then only
// publishes that reply at QoS 1 every second and reads its PUBACK: the MQTT
// half of a pull. Both hosts must be 127.0.0.1.
//
// Prints "cpu_ms rounds wall_s context_switches publishing_ms" for the
// window after the warm-up, as stack-floor and raw-floor do; CPU and
// context switches from getrusage; publishing_ms is the thread's CPU from
// the start of each PUBLISH to the end of its writev (QoS 0) or of reading
// its PUBACK (QoS 1), summed.
#include <nghttp2/nghttp2.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/e2e/plain_client.h"

namespace {

using gateway::bench::AwaitSecond;
using gateway::bench::ConnectBroker;
using gateway::bench::Dial;
using gateway::bench::Die;
using gateway::bench::EverySecond;
using gateway::bench::Loopback;
using gateway::bench::LoopbackPort;
using gateway::bench::Publish;
using gateway::bench::ReadAll;
using gateway::bench::ThreadCpuMs;
using gateway::bench::Window;
using gateway::bench::WriteAll;

// One HTTP/2 connection to the buffer service and the unary call on it.
struct Call {
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::string request;  // the gRPC-framed Amount
  size_t request_sent = 0;
  std::string data;  // the reply's DATA, gRPC-framed
  bool done = false;
  uint32_t error = 0;
};

// Everything nghttp2 has to send, in one write.
void Flush(Call& call) {
  static std::string out;
  out.clear();
  while (true) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(call.session, &data);
    if (n < 0) Die("nghttp2_session_mem_send");
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (!out.empty()) WriteAll(call.fd, out.data(), out.size());
}

ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                 void* user) {
  Call& call = *static_cast<Call*>(user);
  const size_t n = std::min(length, call.request.size() - call.request_sent);
  std::memcpy(buf, call.request.data() + call.request_sent, n);
  call.request_sent += n;
  if (call.request_sent == call.request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t length, void* user) {
  static_cast<Call*>(user)->data.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int OnClose(nghttp2_session*, int32_t, uint32_t error, void* user) {
  Call& call = *static_cast<Call*>(user);
  call.done = true;
  call.error = error;
  return 0;
}

void Open(Call& call, const std::string& address) {
  call.fd = Dial(Loopback(LoopbackPort(address)));
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnClose);
  if (nghttp2_session_client_new(&call.session, callbacks, &call) != 0) Die("nghttp2_session_client_new");
  nghttp2_session_callbacks_del(callbacks);
  // Windows large enough for a reply of the 4 MiB the daemon accepts, as
  // the daemon's channel sets them, so that no reply waits for a window
  // update.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (4 << 20) + (64 << 10)}};
  nghttp2_submit_settings(call.session, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(call.session, NGHTTP2_FLAG_NONE, 0, 16 << 20);
}

// Reads a protobuf varint at `p`; advances it.
uint64_t Varint(const char*& p, const char* end) {
  uint64_t value = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  Die("a malformed reply");
}

// GetDataDb(Amount{amount}), returning the reply's `msg` (field 1).
std::string GetDataDb(Call& call, const std::string& authority, long amount) {
  std::string amount_message(1, '\x08');
  for (auto v = static_cast<uint64_t>(amount); ; v >>= 7) {
    if (v < 0x80) {
      amount_message.push_back(static_cast<char>(v));
      break;
    }
    amount_message.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  const auto size = static_cast<uint32_t>(amount_message.size());
  call.request = {'\0', static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                  static_cast<char>(size)};
  call.request += amount_message;
  call.request_sent = 0;
  call.data.clear();
  call.done = false;

  const auto nv = [](const char* name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kPost = "POST", kHttp = "http", kPath = "/routesgRPC.iotService/GetDataDb",
                           kGrpc = "application/grpc", kTrailers = "trailers";
  const nghttp2_nv headers[] = {nv(":method", kPost),         nv(":scheme", kHttp), nv(":path", kPath),
                                nv(":authority", authority), nv("content-type", kGrpc), nv("te", kTrailers)};
  nghttp2_data_provider body{};
  body.read_callback = ReadBody;
  if (nghttp2_submit_request(call.session, nullptr, headers, sizeof headers / sizeof headers[0], &body, nullptr) < 0) {
    Die("nghttp2_submit_request");
  }
  Flush(call);
  static std::vector<uint8_t> buffer(256 * 1024);
  while (!call.done) {
    const ssize_t n = ::read(call.fd, buffer.data(), buffer.size());
    if (n <= 0) Die("read from the buffer service");
    if (nghttp2_session_mem_recv(call.session, buffer.data(), static_cast<size_t>(n)) < 0) Die("nghttp2 receive");
    Flush(call);
  }
  if (call.error != 0 || call.data.size() < 5) Die("the call");
  const char* p = call.data.data() + 5;
  const char* end = call.data.data() + call.data.size();
  while (p < end) {
    const uint64_t tag = Varint(p, end);
    if ((tag & 7) == 0) {
      Varint(p, end);
      continue;
    }
    if ((tag & 7) != 2) Die("a reply field of an unexpected type");
    const uint64_t length = Varint(p, end);
    if (length > static_cast<uint64_t>(end - p)) Die("a reply cut short");
    if (tag >> 3 == 1) return std::string(p, length);
    p += length;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && std::strcmp(argv[7], "publish-qos1") == 0)) {
    std::fprintf(stderr,
                 "usage: proto-floor <buffer-host:port> <broker-host:port> <topic> <amount> <warmup-s> <duration-s> "
                 "[publish-qos1]\n");
    return 2;
  }
  const std::string buffer_address = argv[1];
  const std::string topic = argv[3];
  const long amount = std::atol(argv[4]);
  const int warmup = std::atoi(argv[5]);
  const int duration = std::atoi(argv[6]);
  const bool publish_only = argc == 8;
  ::signal(SIGPIPE, SIG_IGN);

  Call call;
  Open(call, buffer_address);
  const int mqtt = Dial(Loopback(LoopbackPort(argv[2])));
  ConnectBroker(mqtt);
  std::string reply = publish_only ? GetDataDb(call, buffer_address, amount) : std::string();

  const int timer = EverySecond();
  Window window;
  uint16_t packet_id = 0;
  double publishing_ms = 0;
  for (int round = 0; round < warmup + duration; ++round) {
    AwaitSecond(timer);
    if (round == warmup) window.Begin();
    if (!publish_only) reply = GetDataDb(call, buffer_address, amount);
    packet_id = static_cast<uint16_t>(packet_id % 65535 + 1);
    const double handed = ThreadCpuMs();
    Publish(mqtt, topic, reply, publish_only, packet_id);
    if (round >= warmup) publishing_ms += ThreadCpuMs() - handed;
  }
  window.Print(duration, publishing_ms);
  return 0;
}
