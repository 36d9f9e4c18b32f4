// Wakes the client library's receive thread while a connect is under way.
//
//   ReceiveWaker& waker = ReceiveWaker::Get();  // before the first connect
//   while (!connected.WaitForNotificationWithTimeout(absl::Milliseconds(20))) waker.Wake();
//
// All clients of the process share one receive thread, which waits for
// incoming data on their sockets in rounds of one second. A socket that a
// new connect opens joins the wait only at the next round, and its TCP
// connect is only noticed when a round ends: once one session exists, the
// next one sends its CONNECT about two seconds after dialling. Incoming
// data on any socket of the wait ends a round early.
//
// The waker is one more client of the library, connected (over loopback,
// through the tunnel form of its proxy option, so the environment has no
// say) to an endpoint of this process that answers its CONNECT and never
// speaks again on its own. Wake() sends it a PINGRESP, which the library
// reads and otherwise ignores; the round ends, and the new socket is
// looked at. The waker holds no session at any broker and never pings
// (keep-alive 0).
//
// Get() makes the waker on first use, in a second at most; it must come
// before the first connect of the process, while the receive thread does
// not wait in one-second rounds yet. A waker that could not be made is
// inert: Wake() does nothing and connects take their old time. Wake() may
// be called from any thread.
#ifndef GATEWAY_INTERNAL_HANDLER_MQTT_RECEIVE_WAKER_H_
#define GATEWAY_INTERNAL_HANDLER_MQTT_RECEIVE_WAKER_H_

namespace gateway::broker {

class ReceiveWaker {
 public:
  static ReceiveWaker& Get();
  void Wake();
  bool active() const { return fd_ >= 0; }

 private:
  ReceiveWaker() = default;
  void Start();

  int fd_ = -1;  // our end of the waker's connection
};

}  // namespace gateway::broker

#endif  // GATEWAY_INTERNAL_HANDLER_MQTT_RECEIVE_WAKER_H_
