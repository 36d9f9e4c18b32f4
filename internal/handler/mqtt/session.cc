#include "internal/handler/mqtt/session.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "internal/handler/mqtt/connect_error.h"
#include "internal/handler/mqtt/proxy.h"
#include "internal/handler/mqtt/receive_waker.h"

namespace gateway::broker {

// The outcome of the first connect. The client keeps the connect callbacks
// for its reconnections and may call the failure callback again later, so
// the waiter lives as long as the session and ignores every later call.
struct Session::ConnectWaiter {
  absl::Notification done;
  int code = 0;
  std::string message;
};

void Session::OnConnectSuccess(void* context, MQTTAsync_successData*) {
  auto* waiter = static_cast<ConnectWaiter*>(context);
  if (!waiter->done.HasBeenNotified()) waiter->done.Notify();
}

void Session::OnConnectFailure(void* context, MQTTAsync_failureData* response) {
  auto* waiter = static_cast<ConnectWaiter*>(context);
  if (waiter->done.HasBeenNotified()) return;
  waiter->code = response != nullptr ? response->code : MQTTASYNC_FAILURE;
  if (waiter->code == 0) waiter->code = MQTTASYNC_FAILURE;
  if (response != nullptr && response->message != nullptr) waiter->message = response->message;
  waiter->done.Notify();
}

namespace {

std::string ConnectErrorText(int code, const std::string& message, const std::string& tls_error) {
  if (std::string_view text = ConnackErrorText(code); !text.empty()) {
    return std::string(text);
  }
  std::string cause = message;
  if (!tls_error.empty()) cause = tls_error;
  if (cause.empty()) cause = MQTTAsync_strerror(code);
  return absl::StrCat("network Error : ", cause);
}

}  // namespace

// One publication, from Publish until it completes or is dropped. Owned by
// waiting_ while it waits, by the client's callback while handed over.
struct Session::Held {
  std::weak_ptr<Session> session;
  uint64_t seq = 0;  // publishing order
  std::string topic;
  std::string payload;
  int qos = 0;
  // Losses of the session in a row, each after it had been handed over
  // and before its acknowledgement came.
  int losses = 0;
  std::function<void(absl::Status)> done;

  size_t bytes() const { return topic.size() + payload.size(); }
};

namespace {

// A message the broker closes the session for is sent no more after this
// many losses in a row.
constexpr int kMaxLossesInARow = 2;

std::string PublishErrorText(int code, const char* message) {
  switch (code) {
    case MQTTASYNC_DISCONNECTED:
      return "not Connected";
    case MQTTASYNC_NO_MORE_MSGIDS:
      return "no message IDs available";
    default:
      break;
  }
  if (message != nullptr && *message != '\0') return message;
  const char* text = MQTTAsync_strerror(code);
  return text != nullptr ? text : absl::StrCat("error ", code);
}

}  // namespace

void Session::OnPublishSuccess(void* context, MQTTAsync_successData*) {
  std::unique_ptr<Held> held(static_cast<Held*>(context));
  std::shared_ptr<Session> session = held->session.lock();
  if (session != nullptr) held = session->Returned(std::move(held), /*again=*/false);
  held->done(absl::OkStatus());
  if (session != nullptr) session->Pump();
}

void Session::OnPublishFailure(void* context, MQTTAsync_failureData* response) {
  std::unique_ptr<Held> held(static_cast<Held*>(context));
  const int code = response != nullptr ? response->code : MQTTASYNC_FAILURE;
  absl::Status status =
      absl::UnavailableError(PublishErrorText(code, response != nullptr ? response->message : nullptr));
  std::shared_ptr<Session> session = held->session.lock();
  if (session != nullptr) {
    // With a clean session the client drops a QoS 1/2 message whose
    // acknowledgement was still awaited when the session was lost, and says
    // so with "operation incomplete"; one (of any QoS) whose write failed as
    // the session went down ends with a plain failure. Such a message is
    // queued again, so that it is sent once the session is back instead of
    // being lost, unless the loss keeps following it.
    const bool lost_with_session = code == MQTTASYNC_OPERATION_INCOMPLETE || code == MQTTASYNC_FAILURE;
    bool again = false;
    if (lost_with_session && session->open_.load()) {
      if (++held->losses < kMaxLossesInARow) {
        again = true;
      } else {
        status = absl::AbortedError(absl::StrCat(
            "publication to topic '", held->topic, "' dropped: the broker session was lost ",
            held->losses, " times in a row after it was sent"));
      }
    }
    held = session->Returned(std::move(held), again);
  }
  if (held != nullptr) held->done(std::move(status));
  if (session != nullptr) session->Pump();
}

std::unique_ptr<Session::Held> Session::Returned(std::unique_ptr<Held> held, bool again) {
  std::lock_guard<std::mutex> lock(mu_);
  --handed_;
  if (handed_ == 0) suspect_handed_ = false;
  if (again) {
    auto at = std::lower_bound(waiting_.begin(), waiting_.end(), held->seq,
                               [](const std::unique_ptr<Held>& h, uint64_t seq) { return h->seq < seq; });
    waiting_.insert(at, std::move(held));
    return nullptr;
  }
  held_bytes_ -= held->bytes();
  return held;
}

void Session::Pump() {
  std::vector<Held*> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (open_.load() && connected_.load() && !waiting_.empty() && !suspect_handed_ &&
           handed_ < limits_.max_in_flight) {
      // One that went with a lost session goes alone, so that a loss that
      // follows it again is its own.
      const bool suspect = waiting_.front()->losses > 0;
      if (suspect && handed_ > 0) break;
      ++handed_;
      suspect_handed_ = suspect;
      batch.push_back(waiting_.front().release());
      waiting_.pop_front();
    }
  }
  for (Held* sent : batch) {
    const int rc = Send(sent);
    if (rc == MQTTASYNC_SUCCESS) continue;  // owned by the callback from here on
    // The session went down before the client took it: it waits for the
    // reconnection like the others.
    const bool again = rc == MQTTASYNC_DISCONNECTED && open_.load();
    std::unique_ptr<Held> failed = Returned(std::unique_ptr<Held>(sent), again);
    if (failed != nullptr) failed->done(absl::UnavailableError(PublishErrorText(rc, nullptr)));
  }
}

int Session::Send(Held* held) {
  MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
  response.onSuccess = &Session::OnPublishSuccess;
  response.onFailure = &Session::OnPublishFailure;
  response.context = held;
  MQTTAsync_message message = MQTTAsync_message_initializer;
  message.payload = held->payload.data();
  message.payloadlen = static_cast<int>(held->payload.size());  // checked in Publish
  message.qos = held->qos;
  message.retained = 0;
  return MQTTAsync_sendMessage(client_, held->topic.c_str(), &message, &response);
}

std::string_view ConnackErrorText(int return_code) {
  switch (return_code) {
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server Unavailable";
    case 4: return "bad user name or password";
    case 5: return "not Authorized";
    default: return "";
  }
}

absl::StatusOr<std::shared_ptr<Session>> Session::Open(const SessionOptions& options) {
  std::shared_ptr<Session> session(new Session());
  // Only WebSocket connections take a proxy from the environment; the
  // client is told so, since it would otherwise pick one up by itself.
  absl::StatusOr<Route> route = RouteFor(options.endpoint, EnvFromProcess());
  if (!route.ok()) {
    return absl::UnavailableError(absl::StrCat("network Error : ", route.status().message()));
  }
  std::string uri = options.endpoint.paho_uri;
  if (options.endpoint.transport == Transport::kUnix) uri = "tcp://" + route->tunnel->proxy();

  session->limits_ = options.limits;
  MQTTAsync_connectOptions connect = MQTTAsync_connectOptions_initializer;
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  connect.keepAliveInterval = 60;
  connect.cleansession = 1;
  connect.connectTimeout = 5;
  connect.automaticReconnect = 1;
  connect.minRetryInterval = 1;
  connect.maxRetryInterval = 600;
  connect.will = nullptr;
  // A backstop: Pump hands over no more than this at a time.
  connect.maxInflight = options.limits.max_in_flight;
  if (!options.username.empty()) {
    connect.username = options.username.c_str();
    if (!options.password.empty()) connect.password = options.password.c_str();
  }
  const Transport transport = options.endpoint.transport;
  if (transport == Transport::kTls || transport == Transport::kWebSocketTls) {
    // The host's trusted roots (OpenSSL's default paths, which honour
    // SSL_CERT_FILE and SSL_CERT_DIR) and the host name in the address.
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.disableDefaultTrustStore = 0;
    ssl.ssl_error_cb = &Session::OnTlsError;
    ssl.ssl_error_context = session.get();
    connect.ssl = &ssl;
  }
  if (!route->http_proxy.empty()) connect.httpProxy = route->http_proxy.c_str();
  if (!route->https_proxy.empty()) connect.httpsProxy = route->https_proxy.c_str();
  connect.onSuccess = &Session::OnConnectSuccess;
  connect.onFailure = &Session::OnConnectFailure;

  ReceiveWaker& waker = ReceiveWaker::Get();  // before the process's first connect

  // 3.1.1 first, then 3.1 once, on a fresh client. A client given its
  // version keeps it for every reconnection; one left to choose would
  // start again from 3.1.1 and fall back to 3.1 at each of them.
  for (const int version : {MQTTVERSION_3_1_1, MQTTVERSION_3_1}) {
    if (session->client_ != nullptr) {
      MQTTAsync failed = session->client_;
      session->client_ = nullptr;
      MQTTAsync_destroy(&failed);
    }
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.sendWhileDisconnected = 0;  // the session holds publications itself
    create.MQTTVersion = MQTTVERSION_DEFAULT;
    MQTTAsync client = nullptr;
    const int created = MQTTAsync_createWithOptions(&client, uri.c_str(), options.client_id.c_str(),
                                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
    if (created != MQTTASYNC_SUCCESS) {
      return absl::UnavailableError(absl::StrCat("network Error : ", MQTTAsync_strerror(created)));
    }
    session->client_ = client;
    MQTTAsync_setConnected(client, session.get(), &Session::OnConnected);
    MQTTAsync_setConnectionLostCallback(client, session.get(), &Session::OnConnectionLost);
    session->connect_waiter_ = std::make_unique<ConnectWaiter>();
    connect.context = session->connect_waiter_.get();
    connect.MQTTVersion = version;
    if (const int rc = MQTTAsync_connect(client, &connect); rc != MQTTASYNC_SUCCESS) {
      session->connect_waiter_->code = rc;
    } else {
      // The client's receive thread notices a new socket only at the end
      // of its current round; the waker ends rounds early.
      while (!session->connect_waiter_->done.WaitForNotificationWithTimeout(absl::Milliseconds(20))) {
        waker.Wake();
      }
    }
    if (session->connect_waiter_->code == 0) break;
  }
  const ConnectWaiter& waiter = *session->connect_waiter_;
  if (waiter.code != 0) {
    std::string tls_error;
    {
      std::lock_guard<std::mutex> lock(session->tls_mu_);
      tls_error = session->tls_error_;
    }
    if (ConnackErrorText(waiter.code).empty()) {
      // The client names no transport cause; the same road, tried again
      // step by step, does.
      std::string cause = route->tunnel != nullptr ? route->tunnel->last_error() : "";
      if (cause.empty()) cause = DiagnoseConnectFailure(options.endpoint, *route);
      // The road works, so the client's "TCP connect timeout" was the
      // broker's silence after CONNECT.
      if (cause.empty() && waiter.message == "TCP connect timeout") {
        cause = "connect timeout: the broker sent no CONNACK within 5 s";
      }
      if (!cause.empty()) return absl::UnavailableError(absl::StrCat("network Error : ", cause));
      if (!tls_error.empty()) tls_error = OpenSslReason(tls_error);
    }
    return absl::UnavailableError(
        ConnectErrorText(waiter.code, waiter.message, tls_error));
  }
  // The connected callback may come only after the first Publish.
  session->connected_ = true;
  session->open_ = true;
  return session;
}

int Session::OnTlsError(const char* text, size_t length, void* context) {
  auto* session = static_cast<Session*>(context);
  std::string error(text, length);
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  std::lock_guard<std::mutex> lock(session->tls_mu_);
  session->tls_error_ = std::move(error);
  return 0;
}

void Session::OnConnected(void* context, char*) {
  auto* session = static_cast<Session*>(context);
  session->connected_ = true;
  session->Pump();  // what waited for the session
}

void Session::OnConnectionLost(void* context, char*) {
  static_cast<Session*>(context)->connected_ = false;
}

Session::~Session() {
  if (client_ != nullptr) {
    MQTTAsync client = client_;
    MQTTAsync_destroy(&client);
  }
}

absl::Status Session::Publish(const std::string& topic, std::string payload, int qos,
                              std::function<void(absl::Status)> done) {
  if (!open_.load()) return absl::UnavailableError("not Connected");
  // Checked before the payload's length becomes Paho's int.
  const size_t max_payload = std::min(limits_.max_publication_bytes, size_t{INT_MAX});
  if (payload.size() > max_payload) {
    return absl::ResourceExhaustedError(absl::StrCat("publication of ", payload.size(),
                                                     " bytes is over the limit of ", max_payload, " bytes"));
  }
  auto held = std::make_unique<Held>();
  held->session = weak_from_this();
  held->topic = topic;
  held->payload = std::move(payload);
  held->qos = qos;
  held->done = std::move(done);

  const size_t max_held = limits_.max_held_bytes;
  std::vector<std::unique_ptr<Held>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t need = held->bytes();
    if (held_bytes_ > 0 && held_bytes_ + need > max_held) {
      size_t kept = held_bytes_;  // what stays when every waiting QoS 0 goes
      for (const auto& w : waiting_) {
        if (w->qos == 0) kept -= w->bytes();
      }
      if (kept > 0 && kept + need > max_held) {
        return absl::ResourceExhaustedError(absl::StrCat(
            "publication to topic '", topic, "' refused: ", held_bytes_,
            " bytes of publications already wait for the broker (limit ", max_held, ")"));
      }
      for (auto it = waiting_.begin(); it != waiting_.end() && held_bytes_ > 0 && held_bytes_ + need > max_held;) {
        if ((*it)->qos != 0) {
          ++it;
          continue;
        }
        held_bytes_ -= (*it)->bytes();
        dropped.push_back(std::move(*it));
        it = waiting_.erase(it);
      }
    }
    held->seq = next_seq_++;
    held_bytes_ += need;
    waiting_.push_back(std::move(held));
  }
  for (auto& d : dropped) {
    d->done(absl::ResourceExhaustedError(absl::StrCat(
        "publication to topic '", d->topic, "' dropped: more than ", max_held,
        " bytes of publications wait for the broker")));
  }
  Pump();
  return absl::OkStatus();
}

void Session::Close() {
  if (!open_.exchange(false)) return;
  connected_ = false;
  std::deque<std::unique_ptr<Held>> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiting.swap(waiting_);
    for (const auto& w : waiting) held_bytes_ -= w->bytes();
  }
  for (auto& w : waiting) w->done(absl::UnavailableError("not Connected"));
  // The callback may come after we stopped waiting, so it owns its share.
  auto done = std::make_shared<absl::Notification>();
  MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
  options.timeout = 1000;
  options.context = new std::shared_ptr<absl::Notification>(done);
  options.onSuccess = [](void* context, MQTTAsync_successData*) {
    std::unique_ptr<std::shared_ptr<absl::Notification>> n(
        static_cast<std::shared_ptr<absl::Notification>*>(context));
    (*n)->Notify();
  };
  options.onFailure = [](void* context, MQTTAsync_failureData*) {
    std::unique_ptr<std::shared_ptr<absl::Notification>> n(
        static_cast<std::shared_ptr<absl::Notification>*>(context));
    (*n)->Notify();
  };
  if (MQTTAsync_disconnect(client_, &options) == MQTTASYNC_SUCCESS) {
    done->WaitForNotificationWithTimeout(absl::Seconds(5));
  } else {
    delete static_cast<std::shared_ptr<absl::Notification>*>(options.context);
  }
}

}  // namespace gateway::broker
