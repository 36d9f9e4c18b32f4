// Our own broker rather than a real one: mosquitto (mosquitto.h) answers
// only as the standard says, while the session's tests need answers timed
// to the packet and answers no broker should give. The client-to-broker
// packets are read here, beside the codec of the daemon, which decodes
// only what a broker sends.
#include "tests/testing/fake_broker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <future>
#include <map>
#include <string_view>
#include <thread>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"

namespace gateway::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = BrokerEvent::Kind;

// Reads the fields of one packet's body; a read past its end clears `ok`.
struct Reader {
  std::string_view bytes;
  size_t at = 0;
  bool ok = true;

  // Like the other readers, checks the bounds before it touches `at`, so a short body gives 0 and
  // a cleared `ok`, not a read past the view.
  uint8_t Byte() {
    if (at + 1 > bytes.size()) return Fail();
    return static_cast<uint8_t>(bytes[at++]);
  }
  uint16_t Uint16() {
    if (at + 2 > bytes.size()) return Fail();
    // Big-endian, as MQTT sends it: 0x01 0x02 gives 258. The casts to uint8_t keep a byte of 0x80
    // or more from being sign-extended into the result.
    const uint16_t value =
        static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
    at += 2;
    return value;
  }
  std::string String() {
    const size_t size = Uint16();
    if (!ok || at + size > bytes.size()) {
      Fail();
      return "";
    }
    std::string value(bytes.substr(at, size));
    at += size;
    return value;
  }
  // Moving `at` to the end makes the failure stick: any later read of a byte or more fails too.
  // DecodeClientPacket can therefore read all its fields in a row and test `ok` once afterwards.
  // The 0 is what Byte and Uint16 hand back.
  uint8_t Fail() {
    ok = false;
    at = bytes.size();
    return 0;
  }
};

// Prints the low four bits of the packet's first byte, the flags: 0x61 gives "0x01".
std::string Flags(uint8_t first) { return absl::StrCat("0x", absl::Hex(first & 0x0F, absl::kZeroPad2)); }

// One packet a client sent, as an event (kind and fields), or kMalformed.
BrokerEvent DecodeClientPacket(uint8_t first, std::string_view body) {
  BrokerEvent event;
  const int type = first >> 4;
  const int flags = first & 0x0F;
  Reader reader{body};
  // Turns the event into kMalformed whatever was decoded before. Process takes just the text from
  // such an event, so half-filled fields do not reach the record.
  auto malformed = [&](std::string text) {
    event.kind = Kind::kMalformed;
    event.text = std::move(text);
    return event;
  };
  switch (type) {
    case 1: {
      if (flags != 0) return malformed("CONNECT with flags " + Flags(first));
      event.kind = Kind::kConnect;
      // The protocol name and level are stored unchecked, so that a test can see a client trying
      // an odd pair; refusing it is up to the script.
      ReceivedConnect& c = event.connect;
      c.protocol_name = reader.String();
      c.level = reader.Byte();
      c.flags = reader.Byte();
      c.clean_session = (c.flags & 0x02) != 0;
      c.keep_alive_seconds = reader.Uint16();
      c.client_id = reader.String();
      // The order of the optional fields is fixed by the protocol: will topic, will payload,
      // username, password, each there if its flag is set. Flags of 0xCE mean username (0x80),
      // password (0x40), will (0x04) and clean session (0x02), with a will QoS of (0xCE >> 3) & 3
      // = 1 and no will retain.
      if (c.flags & 0x04) {
        broker::packet::Will will;
        will.topic = reader.String();
        will.payload = reader.String();
        will.qos = (c.flags >> 3) & 0x03;
        will.retain = (c.flags & 0x20) != 0;
        c.will = std::move(will);
      }
      if (c.flags & 0x80) c.username = reader.String();
      if (c.flags & 0x40) c.password = reader.String();
      // Tested before the leftover check, because a failed read has moved `at` to the end and no
      // bytes would seem to be left.
      if (!reader.ok) return malformed(absl::StrCat("CONNECT of ", body.size(), " bytes is cut short"));
      if (reader.at != body.size()) {
        return malformed(absl::StrCat("CONNECT with ", body.size() - reader.at, " bytes after its fields"));
      }
      return event;
    }
    case 3: {
      event.kind = Kind::kPublish;
      broker::packet::Publish& p = event.publish;
      // A first byte of 0x3D has flags 0x0D: dup, QoS (0x0D >> 1) & 3 = 2, retain.
      p.dup = (flags & 0x08) != 0;
      p.qos = (flags >> 1) & 0x03;
      p.retain = (flags & 0x01) != 0;
      if (p.qos == 3) return malformed("PUBLISH with QoS 3");
      p.topic = reader.String();
      // QoS 0 carries no packet id; reading one would eat the first two payload bytes.
      if (p.qos > 0) p.packet_id = reader.Uint16();
      if (!reader.ok) return malformed(absl::StrCat("PUBLISH of ", body.size(), " bytes is cut short"));
      // The payload has no length of its own: it is whatever follows the topic and id, possibly
      // nothing. It is copied, since `body` views the connection's input buffer, which Process
      // trims later.
      p.payload.assign(body.substr(reader.at));
      return event;
    }
    case 6:
      if (flags != 0x02) return malformed("PUBREL with flags " + Flags(first));
      if (body.size() != 2) return malformed(absl::StrCat("PUBREL of ", body.size(), " bytes"));
      event.kind = Kind::kPubrel;
      event.packet_id = reader.Uint16();
      return event;
    case 12:
    case 14: {
      const char* name = type == 12 ? "PINGREQ" : "DISCONNECT";
      if (flags != 0) return malformed(absl::StrCat(name, " with flags ", Flags(first)));
      if (!body.empty()) return malformed(absl::StrCat(name, " of ", body.size(), " bytes"));
      event.kind = type == 12 ? Kind::kPingreq : Kind::kDisconnect;
      return event;
    }
    // Other types, SUBSCRIBE for one, are kept as raw bytes and not checked, so even a broken one
    // is recorded and leaves the connection open.
    default:
      event.kind = Kind::kOther;
      event.first_byte = first;
      event.body.assign(body);
      return event;
  }
}

std::string AckBytes(broker::packet::Type type, uint16_t id) {
  return broker::packet::Encode(broker::packet::Ack{.type = type, .packet_id = id});
}

}  // namespace

// Everything that touches a socket, on the broker thread.
class FakeBroker::Loop {
 public:
  // The work guard keeps run() from returning while no operation is pending. The thread is started
  // in the body, once every member it may touch is constructed.
  explicit Loop(FakeBroker& owner) : owner_(owner), work_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }

  // The order matters: the sockets are closed on the broker thread while it still runs, then the
  // guard is released so that run() returns once the cancelled handlers have drained, and join
  // waits for that. The handlers use `this`, so none may outlive the Loop.
  ~Loop() {
    Run([this] { StopOnLoop(); });
    CloseFillers();
    work_.reset();
    thread_.join();
  }

  // Runs `f` on the broker thread and gives its result.
  template <typename F>
  auto Run(F f) -> decltype(f()) {
    // get() blocks until the task has run, which is why `f` and the task may be captured by
    // reference; an exception from `f` comes out here. On the broker thread itself this would wait
    // forever, as the one thread that could run the task is the one waiting.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Gives the bound port, or 0.
  int ListenOnLoop(int port, int backlog, bool accept) {
    CloseAcceptor();
    acceptor_.emplace(io_);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
    acceptor_->open(endpoint.protocol(), ec);
    // Lets a later listen bind the same port while old connections on it linger in TIME_WAIT. Each
    // step runs only if the one before left `ec` clear.
    if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(backlog, ec);
    if (ec) {
      CloseAcceptor();
      return 0;
    }
    // With port 0 the kernel picks the port, so the real one is read back from the socket.
    const int bound = acceptor_->local_endpoint(ec).port();
    if (accept) Accept(++generation_);
    return bound;
  }

  void StopOnLoop() {
    CloseAcceptor();
    CloseAll(false);
  }

  void CloseAll(bool reset) {
    // Works on a copy, because Close erases from connections_ and would invalidate the iterator of
    // a loop over it.
    std::map<int, std::shared_ptr<Connection>> all = connections_;
    for (auto& [number, c] : all) Close(c, reset ? "reset by the broker" : "closed by the broker", reset);
  }

  int OpenCount() const { return static_cast<int>(connections_.size()); }

  bool Send(int number, std::string bytes) {
    // Close erases the entry as it closes the socket, so a number found here belongs to an open
    // connection.
    auto it = connections_.find(number);
    if (it == connections_.end()) return false;
    Write(it->second, std::move(bytes));
    return true;
  }

  // Fills the backlog of a listener that accepts nothing: connects until
  // one does not complete. On the test thread.
  bool FillBacklog(int port) {
    // Success is a connect that stalls after at least one got through: if the first completes and
    // the second does not within 200 ms, i is 1 and the result true. A failure at i == 0 may just
    // as well be a refusal, and 16 completed connects mean the backlog did not fill; both give
    // false.
    for (int i = 0; i < 16; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return false;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      bool connected = rc == 0;
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        int error = 0;
        socklen_t length = sizeof(error);
        // A non-blocking connect that has ended makes the socket writable whether it worked or
        // not; SO_ERROR tells which.
        connected = poll(&p, 1, 200) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      if (!connected) {
        close(fd);
        return i > 0;
      }
      // Kept open to hold its place in the backlog until CloseFillers.
      fillers_.push_back(fd);
    }
    return false;
  }

  void CloseFillers() {
    for (int fd : fillers_) close(fd);
    // Cleared so that no descriptor is closed twice; its number may belong to another file by
    // then.
    fillers_.clear();
  }

 private:
  struct Connection {
    // The timer takes its executor from the member `socket`, which must therefore stay declared
    // before it.
    Connection(int n, tcp::socket s) : number(n), socket(std::move(s)), timer(socket.get_executor()) {}
    int number;
    tcp::socket socket;
    asio::steady_timer timer;
    std::array<char, 16384> chunk{};
    // Bytes received and not yet handled; between reads at most the start of an incomplete packet,
    // unless the connection is `closing`.
    std::string in;
    // The front is the one being written. A deque, since push_back leaves references to its
    // elements valid and the running write points into the front string.
    std::deque<std::string> out;
    // Set while an async_write is under way; a second one started beside it could mix the bytes of
    // two packets.
    bool writing = false;
    // Cleared once, by Close. Handlers that complete afterwards test it and do nothing.
    bool open = true;
    // After a refusing CONNACK: no more packets are handled, and the
    // connection is closed once the writes are done.
    bool closing = false;
  };

  void CloseAcceptor() {
    if (!acceptor_) return;
    boost::system::error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
    // The cancelled accept still completes later, perhaps when a new acceptor is in place. The
    // first listen runs as generation 1, closing it makes 2 and the next listen 3, so the old
    // handler, holding 1, gives up instead of starting a second accept chain.
    ++generation_;
  }

  void Accept(int generation) {
    acceptor_->async_accept([this, generation](const boost::system::error_code& ec, tcp::socket socket) {
      if (generation != generation_ || !acceptor_) return;
      if (!ec) {
        // Answers leave at once, not held back for the peer's delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<Connection>(++next_number_, std::move(socket));
        connections_[c->number] = c;
        BrokerEvent event;
        event.kind = Kind::kAccepted;
        event.connection = c->number;
        // Recorded before the first read, so kAccepted precedes every other event of its
        // connection.
        owner_.Record(std::move(event));
        // The script is asked once, here: clearing never_read later does not start reading on this
        // connection. With no read pending, the client's closing goes unnoticed too.
        if (!owner_.Script().never_read) Read(c);
      }
      Accept(generation);
    });
  }

  void Read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(asio::buffer(c->chunk), [this, c](const boost::system::error_code& ec, size_t n) {
      // Close has already recorded the end; the aborted read must not report it again. The
      // captured `c` keeps `chunk` alive until this handler has run.
      if (!c->open) return;
      if (ec) {
        Close(c, ec == asio::error::eof ? "closed by the client" : "read failed: " + ec.message(), false);
        return;
      }
      c->in.append(c->chunk.data(), n);
      Process(c);
      if (c->open) Read(c);
    });
  }

  // Handles every complete packet in the buffer, since one read may bring several or a part of
  // one. `at` is the start of the first unhandled packet; what remains from there waits for the
  // next read.
  void Process(const std::shared_ptr<Connection>& c) {
    size_t at = 0;
    while (c->open && !c->closing) {
      const std::string_view pending = std::string_view(c->in).substr(at);
      if (pending.size() < 2) break;
      size_t remaining = 0;
      size_t header = 0;
      // The remaining length comes in up to four bytes of 7 bits, lowest first, with the top bit
      // set when another follows. 0xC1 0x02 is 65 + 2 * 128 = 321, and `header` becomes 3. A
      // fourth byte that still announces another is malformed.
      for (size_t i = 1; i <= 4 && i < pending.size(); ++i) {
        const uint8_t byte = static_cast<uint8_t>(pending[i]);
        remaining |= static_cast<size_t>(byte & 0x7F) << (7 * (i - 1));
        if ((byte & 0x80) == 0) {
          header = i + 1;
          break;
        }
        if (i == 4) {
          Malformed(c, "malformed remaining length");
          return;
        }
      }
      // A header of 0 means that the length itself is not complete yet; either way, more bytes are
      // needed.
      if (header == 0 || pending.size() < header + remaining) break;
      BrokerEvent event = DecodeClientPacket(static_cast<uint8_t>(pending[0]), pending.substr(header, remaining));
      at += header + remaining;
      if (event.kind == Kind::kMalformed) {
        Malformed(c, std::move(event.text));
        return;
      }
      // May close the connection or set `closing`, which the loop tests before it takes the next
      // packet. A delayed CONNECT answer does not hold up the packets behind it.
      Handle(c, std::move(event));
    }
    if (c->open) c->in.erase(0, at);
  }

  void Malformed(const std::shared_ptr<Connection>& c, std::string text) {
    BrokerEvent event;
    event.kind = Kind::kMalformed;
    event.connection = c->number;
    event.text = std::move(text);
    // kMalformed comes first, then the kClosed that Close records.
    owner_.Record(std::move(event));
    Close(c, "closed by the broker", false);
  }

  void Handle(const std::shared_ptr<Connection>& c, BrokerEvent event) {
    using broker::packet::Type;
    event.connection = c->number;
    // One copy serves the whole packet, so a SetScript from the test thread cannot change the
    // rules halfway through it.
    const BrokerScript script = owner_.Script();
    switch (event.kind) {
      case Kind::kConnect: {
        const int attempt = ++connect_attempts_;
        // Copied because the event is moved into the record, which happens before any answer is
        // sent: a client that has seen the reply can rely on the event being there.
        const ReceivedConnect connect = event.connect;
        owner_.Record(std::move(event));
        ConnectAnswer answer =
            script.on_connect ? script.on_connect(connect, attempt, c->number) : ConnectAnswer::Accept();
        if (answer.delay > absl::ZeroDuration()) {
          // Setting the expiry cancels a wait still pending, so a second CONNECT on the same
          // connection replaces a delayed answer to the first.
          c->timer.expires_after(absl::ToChronoNanoseconds(answer.delay));
          c->timer.async_wait([this, c, answer](const boost::system::error_code& ec) {
            // Close cancels the timer, which sets `ec`; `open` covers a timer that had already
            // fired when the connection was closed.
            if (!ec && c->open) Answer(c, answer);
          });
        } else {
          Answer(c, answer);
        }
        return;
      }
      case Kind::kPublish: {
        const int qos = event.publish.qos;
        const uint16_t id = event.publish.packet_id;
        owner_.Record(std::move(event));
        if (qos == 0 || script.publish == PublishAnswer::kNone) return;
        if (qos == 1 || script.publish == PublishAnswer::kPuback) {
          Write(c, AckBytes(Type::kPuback, id));
        } else {
          Write(c, AckBytes(Type::kPubrec, id));
        }
        return;
      }
      case Kind::kPubrel: {
        const uint16_t id = event.packet_id;
        owner_.Record(std::move(event));
        // Sent for any PUBREL, whether or not a PUBREC with that id went out: the broker keeps no
        // state per packet id.
        if (script.answer_pubrel) Write(c, AckBytes(Type::kPubcomp, id));
        return;
      }
      case Kind::kPingreq:
        owner_.Record(std::move(event));
        // The length is given because the second byte is 0, where a plain C string would end.
        if (script.answer_pingreq) Write(c, std::string("\xD0\x00", 2));
        return;
      case Kind::kDisconnect:
        owner_.Record(std::move(event));
        Close(c, "closed by the broker", false);
        return;
      default:
        owner_.Record(std::move(event));
        return;
    }
  }

  void Answer(const std::shared_ptr<Connection>& c, const ConnectAnswer& answer) {
    if (!answer.send_first.empty()) Write(c, answer.send_first);
    switch (answer.action) {
      case ConnectAnswer::Action::kConnack: {
        // Refuse(1) gives 20 02 00 01.
        const char connack[4] = {0x20, 0x02, static_cast<char>(answer.session_present ? 1 : 0),
                                 static_cast<char>(answer.return_code)};
        Write(c, std::string(connack, 4));
        // Setting this after Write is in time: the write's handler runs later on this same thread,
        // and that is where WriteNext finds the queue empty and closes.
        if (answer.return_code != 0) c->closing = true;
        return;
      }
      case ConnectAnswer::Action::kClose:
        Close(c, "closed by the broker", false);
        return;
      case ConnectAnswer::Action::kNone:
        return;
    }
  }

  void Write(const std::shared_ptr<Connection>& c, std::string bytes) {
    if (!c->open) return;
    c->out.push_back(std::move(bytes));
    // If a write is under way, its handler goes on to the new bytes by itself, so the packets
    // leave in the order they were queued.
    if (!c->writing) WriteNext(c);
  }

  void WriteNext(const std::shared_ptr<Connection>& c) {
    if (c->out.empty()) {
      c->writing = false;
      if (c->closing) Close(c, "closed by the broker", false);
      return;
    }
    c->writing = true;
    asio::async_write(c->socket, asio::buffer(c->out.front()), [this, c](const boost::system::error_code& ec, size_t) {
      if (!c->open) return;
      if (ec) {
        Close(c, "write failed: " + ec.message(), false);
        return;
      }
      // Popped only after the write has completed, as the buffer points into this string until
      // then.
      c->out.pop_front();
      WriteNext(c);
    });
  }

  // Ends a connection once, whoever asks first, so each gets a single kClosed. It does not wait
  // for queued writes. `c` must be the caller's own pointer, not the entry in connections_, which
  // is erased while `c` is still in use.
  void Close(const std::shared_ptr<Connection>& c, std::string why, bool reset) {
    if (!c->open) return;
    c->open = false;
    boost::system::error_code ec;
    // Linger with a time of 0 makes close send a RST instead of a FIN.
    if (reset) c->socket.set_option(asio::socket_base::linger(true, 0), ec);
    c->timer.cancel();
    c->socket.close(ec);
    connections_.erase(c->number);
    BrokerEvent event;
    event.kind = Kind::kClosed;
    event.connection = c->number;
    event.text = std::move(why);
    owner_.Record(std::move(event));
  }

  FakeBroker& owner_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<tcp::acceptor> acceptor_;
  // Tells a stale accept handler (of a closed listener) from a live one.
  int generation_ = 0;
  // The open connections by number. Like acceptor_ and the counters, it is used on the broker
  // thread and so has no lock.
  std::map<int, std::shared_ptr<Connection>> connections_;
  int next_number_ = 0;
  int connect_attempts_ = 0;
  std::vector<int> fillers_;  // test thread only
  std::thread thread_;
};

// Listening starts in the body and not in Loop's constructor: an accepted connection calls Record
// and Script at once, and the members they use are constructed after loop_.
FakeBroker::FakeBroker() : loop_(std::make_unique<Loop>(*this)) {
  port_ = loop_->Run([this] { return loop_->ListenOnLoop(0, asio::socket_base::max_listen_connections, true); });
}

// Explicit, because members are destroyed in reverse order and loop_ would go last, while its
// closing connections still record into events_ under mutex_.
FakeBroker::~FakeBroker() { loop_.reset(); }

// Replaces a listener that is still there; connections already open are left alone.
bool FakeBroker::Listen() {
  loop_->CloseFillers();
  const int port = port_;
  return loop_->Run([&] { return loop_->ListenOnLoop(port, asio::socket_base::max_listen_connections, true); }) != 0;
}

bool FakeBroker::ListenFull() {
  loop_->CloseFillers();
  const int port = port_;
  if (loop_->Run([&] { return loop_->ListenOnLoop(port, 0, false); }) == 0) return false;
  // Runs on the calling thread, as its poll would hold up the broker thread.
  return loop_->FillBacklog(port);
}

void FakeBroker::Stop() {
  loop_->Run([this] { loop_->StopOnLoop(); });
  loop_->CloseFillers();
}

void FakeBroker::CloseConnections(bool reset) {
  loop_->Run([&] { loop_->CloseAll(reset); });
}

int FakeBroker::OpenConnections() const {
  return loop_->Run([this] { return loop_->OpenCount(); });
}

void FakeBroker::SetScript(BrokerScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

// Returns a copy so that on_connect runs without mutex_ held.
BrokerScript FakeBroker::Script() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

bool FakeBroker::SendRaw(int connection, std::string bytes) {
  return loop_->Run([&] { return loop_->Send(connection, std::move(bytes)); });
}

void FakeBroker::Record(BrokerEvent event) {
  // Record is called on the broker thread alone, so the times do not decrease along events_.
  event.time = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

std::vector<BrokerEvent> FakeBroker::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<BrokerEvent> FakeBroker::Events(BrokerEvent::Kind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BrokerEvent> out;
  for (const BrokerEvent& e : events_) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

int FakeBroker::Count(BrokerEvent::Kind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const BrokerEvent& e : events_) n += e.kind == kind;
  return n;
}

bool FakeBroker::WaitFor(const std::function<bool(const std::vector<BrokerEvent>&)>& predicate,
                         absl::Duration timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tried at once, so earlier events count. It runs with mutex_ held and must not
  // call Events or Count, which would lock it again.
  return changed_.wait_for(lock, absl::ToChronoNanoseconds(timeout), [&] { return predicate(events_); });
}

// Counts from the broker's start, not from this call: to wait for one more event, pass the old
// count plus one.
bool FakeBroker::WaitForCount(BrokerEvent::Kind kind, int n, absl::Duration timeout) const {
  return WaitFor(
      [&](const std::vector<BrokerEvent>& events) {
        int count = 0;
        for (const BrokerEvent& e : events) count += e.kind == kind;
        return count >= n;
      },
      timeout);
}

std::string FakeBroker::Describe() const {
  const std::vector<BrokerEvent> events = Events();
  std::string out;
  for (const BrokerEvent& e : events) {
    // Seconds since the first event, so a line may begin "+1.5s #2 CONNECT". front() is safe here,
    // as an empty list does not enter the loop.
    const double at = std::chrono::duration<double>(e.time - events.front().time).count();
    absl::StrAppend(&out, "+", absl::SixDigits(at), "s #", e.connection, " ");
    switch (e.kind) {
      case Kind::kAccepted:
        out += "accepted";
        break;
      case Kind::kClosed:
        out += e.text;
        break;
      case Kind::kConnect:
        absl::StrAppend(&out, "CONNECT ", e.connect.protocol_name, " level ", e.connect.level, " flags 0x",
                        absl::Hex(e.connect.flags, absl::kZeroPad2), " keep-alive ", e.connect.keep_alive_seconds,
                        " client '", absl::CEscape(e.connect.client_id), "'");
        if (e.connect.username) absl::StrAppend(&out, " user '", absl::CEscape(*e.connect.username), "'");
        break;
      case Kind::kPublish:
        absl::StrAppend(&out, "PUBLISH qos ", e.publish.qos, e.publish.dup ? " dup" : "",
                        e.publish.retain ? " retain" : "", " id ", e.publish.packet_id, " topic '",
                        absl::CEscape(e.publish.topic), "' ", e.publish.payload.size(), " bytes");
        break;
      case Kind::kPubrel:
        absl::StrAppend(&out, "PUBREL id ", e.packet_id);
        break;
      case Kind::kPingreq:
        out += "PINGREQ";
        break;
      case Kind::kDisconnect:
        out += "DISCONNECT";
        break;
      case Kind::kOther:
        absl::StrAppend(&out, "packet 0x", absl::Hex(e.first_byte, absl::kZeroPad2), " of ", e.body.size(), " bytes");
        break;
      case Kind::kMalformed:
        absl::StrAppend(&out, "malformed: ", e.text);
        break;
    }
    out += "\n";
  }
  return out;
}

}  // namespace gateway::testing
