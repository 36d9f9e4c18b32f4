/*
 * Runs a generic gRPC server whose replies a test scripts beforehand. Any method path ends in
 * CreateReactor, which makes one reactor per call. The reactor moves by callbacks: the request
 * read is recorded and starts the first write, a finished write starts the next, and the end of
 * the message list leads to Finish with the scripted status. The script is copied when the reactor
 * is made, while the last method and request are shared with the test under a mutex and the call
 * count is atomic.
 */
#include "tests/buffer/grpc_test_server.h"

#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace gateway::testing {

class GrpcTestServer::Service final : public ::grpc::CallbackGenericService {
 public:
  explicit Service(GrpcTestServer* server) : server_(server) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* context) override {
    return new Reactor(server_, context);
  }

 private:
  class Reactor final : public ::grpc::ServerGenericBidiReactor {
   public:
    Reactor(GrpcTestServer* server, ::grpc::GenericCallbackServerContext* context)
        : server_(server), context_(context), behaviour_(server->behaviour) {
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      // Stays empty when the read fails; the call is still recorded, counted and answered.
      std::string bytes;
      if (ok) {
        std::vector<::grpc::Slice> slices;
        (void)request_.Dump(&slices);
        for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
      {
        std::lock_guard<std::mutex> lock(server_->mu_);
        server_->last_method_ = context_->method();
        server_->last_request_ = bytes;
      }
      ++server_->calls_;
      if (behaviour_.delay > absl::ZeroDuration()) std::this_thread::sleep_for(absl::ToChronoNanoseconds(behaviour_.delay));
      if (behaviour_.compression != GRPC_COMPRESS_NONE) context_->set_compression_algorithm(behaviour_.compression);
      WriteNext();
    }

    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(::grpc::Status::CANCELLED);
        return;
      }
      WriteNext();
    }

    void OnDone() override { delete this; }

   private:
    void WriteNext() {
      if (next_ == behaviour_.messages.size()) {
        Finish(behaviour_.status);
        return;
      }
      ::grpc::Slice slice(behaviour_.messages[next_++]);
      // Kept in a member because the buffer has to live until OnWriteDone.
      reply_ = ::grpc::ByteBuffer(&slice, 1);
      StartWrite(&reply_);
    }

    GrpcTestServer* server_;
    ::grpc::GenericCallbackServerContext* context_;
    const Behaviour behaviour_;
    ::grpc::ByteBuffer request_;
    ::grpc::ByteBuffer reply_;
    size_t next_ = 0;
  };

  GrpcTestServer* server_;
};

GrpcTestServer::GrpcTestServer(const std::string& listen) : service_(std::make_unique<Service>(this)) {
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(listen, ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  address_ = listen;
  if (absl::EndsWith(listen, ":0")) address_ = absl::StrCat(listen.substr(0, listen.size() - 1), port);
  if (server_ == nullptr) address_.clear();
}

GrpcTestServer::~GrpcTestServer() {
  // A deadline of now cancels calls still running instead of waiting for them.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

std::string GrpcTestServer::last_method() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_method_;
}
std::string GrpcTestServer::last_request() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_request_;
}

}  // namespace gateway::testing
