#include "internal/handler/mqtt/session.h"

#include <MQTTAsync.h>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"

namespace gateway::broker {
namespace {

// Publications the client may hold while the session is down. A batch is a
// few dozen kB, so this bounds the memory of a long outage; beyond it a
// publication fails with an error instead of pushing out an older one.
constexpr int kMaxBufferedMessages = 1000;

}  // namespace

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

std::string ConnectErrorText(int code, const std::string& message, const UnixSocketRelay* relay,
                             const std::string& tls_error) {
  if (std::string_view text = ConnackErrorText(code); !text.empty()) {
    return std::string(text);
  }
  std::string cause = message;
  if (!tls_error.empty()) cause = tls_error;
  if (relay != nullptr && !relay->last_error().empty()) cause = relay->last_error();
  if (cause.empty()) cause = MQTTAsync_strerror(code);
  return absl::StrCat("network Error : ", cause);
}

}  // namespace

// One publication, kept alive until Paho reports its outcome. QoS 1 and 2
// keep their message so that it can be handed over again (see below).
struct Session::PublishContext {
  std::weak_ptr<Session> session;
  std::string topic;
  std::string payload;
  int qos = 0;
  std::function<void(absl::Status)> done;
};

namespace {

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
  std::unique_ptr<PublishContext> c(static_cast<PublishContext*>(context));
  c->done(absl::OkStatus());
}

void Session::OnPublishFailure(void* context, MQTTAsync_failureData* response) {
  std::unique_ptr<PublishContext> c(static_cast<PublishContext*>(context));
  const int code = response != nullptr ? response->code : MQTTASYNC_FAILURE;
  // With a clean session the client drops a QoS 1/2 message whose
  // acknowledgement was still awaited when the session was lost, and says
  // so with "operation incomplete". Such a message is handed over again,
  // so that it is sent once the session is back instead of being lost.
  if (code == MQTTASYNC_OPERATION_INCOMPLETE && c->qos > 0) {
    if (std::shared_ptr<Session> session = c->session.lock(); session && session->open_.load()) {
      if (session->Send(c.get()) == MQTTASYNC_SUCCESS) {
        c.release();
        return;
      }
    }
  }
  c->done(absl::UnavailableError(
      PublishErrorText(code, response != nullptr ? response->message : nullptr)));
}

int Session::Send(PublishContext* context) {
  MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
  response.onSuccess = &Session::OnPublishSuccess;
  response.onFailure = &Session::OnPublishFailure;
  response.context = context;
  MQTTAsync_message message = MQTTAsync_message_initializer;
  message.payload = context->payload.data();
  message.payloadlen = static_cast<int>(context->payload.size());
  message.qos = context->qos;
  message.retained = 0;
  return MQTTAsync_sendMessage(client_, context->topic.c_str(), &message, &response);
}

namespace {

}  // namespace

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
  std::string uri = options.endpoint.paho_uri;
  if (options.endpoint.transport == Transport::kUnix) {
    auto relay = UnixSocketRelay::Start(options.endpoint.unix_path);
    if (!relay.ok()) return absl::UnavailableError(absl::StrCat("network Error : ", relay.status().message()));
    session->relay_ = *std::move(relay);
    uri = session->relay_->uri();
  }

  MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
  create.sendWhileDisconnected = 1;
  create.maxBufferedMessages = kMaxBufferedMessages;
  create.MQTTVersion = MQTTVERSION_DEFAULT;
  MQTTAsync client = nullptr;
  int rc = MQTTAsync_createWithOptions(&client, uri.c_str(), options.client_id.c_str(),
                                       MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
  if (rc != MQTTASYNC_SUCCESS) {
    return absl::UnavailableError(absl::StrCat("network Error : ", MQTTAsync_strerror(rc)));
  }
  session->client_ = client;
  MQTTAsync_setConnected(client, session.get(), &Session::OnConnected);
  MQTTAsync_setConnectionLostCallback(client, session.get(), &Session::OnConnectionLost);

  session->connect_waiter_ = std::make_unique<ConnectWaiter>();
  ConnectWaiter& waiter = *session->connect_waiter_;
  MQTTAsync_connectOptions connect = MQTTAsync_connectOptions_initializer;
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  connect.keepAliveInterval = 60;
  connect.cleansession = 1;
  connect.connectTimeout = 5;
  connect.automaticReconnect = 1;
  connect.minRetryInterval = 1;
  connect.maxRetryInterval = 600;
  connect.MQTTVersion = MQTTVERSION_DEFAULT;
  connect.will = nullptr;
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
  connect.onSuccess = &Session::OnConnectSuccess;
  connect.onFailure = &Session::OnConnectFailure;
  connect.context = &waiter;

  rc = MQTTAsync_connect(client, &connect);
  if (rc != MQTTASYNC_SUCCESS) {
    waiter.code = rc;
  } else {
    waiter.done.WaitForNotification();
  }
  if (waiter.code != 0) {
    std::string tls_error;
    {
      std::lock_guard<std::mutex> lock(session->tls_mu_);
      tls_error = session->tls_error_;
    }
    return absl::UnavailableError(
        ConnectErrorText(waiter.code, waiter.message, session->relay_.get(), tls_error));
  }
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
  static_cast<Session*>(context)->connected_ = true;
}

void Session::OnConnectionLost(void* context, char*) {
  static_cast<Session*>(context)->connected_ = false;
}

Session::~Session() {
  if (client_ != nullptr) {
    MQTTAsync client = client_;
    MQTTAsync_destroy(&client);
  }
  relay_.reset();
}

absl::Status Session::Publish(const std::string& topic, std::string_view payload, int qos,
                              std::function<void(absl::Status)> done) {
  if (!open_.load()) return absl::UnavailableError("not Connected");
  auto context = std::make_unique<PublishContext>();
  context->session = weak_from_this();
  context->topic = topic;
  context->payload = std::string(payload);
  context->qos = qos;
  context->done = std::move(done);
  const int rc = Send(context.get());
  if (rc != MQTTASYNC_SUCCESS) return absl::UnavailableError(PublishErrorText(rc, nullptr));
  context.release();  // owned by the callback from here on
  return absl::OkStatus();
}

void Session::Close() {
  if (!open_.exchange(false)) return;
  connected_ = false;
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
