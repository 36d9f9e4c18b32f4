// A gRPC C++ server inside the test process that answers every method as
// the test says: any number of reply messages (none, two), any status with
// any description, compressed or not, after a delay. The real peer the
// buffer link must speak to, misbehaving on purpose.
//
//   GrpcTestServer server("127.0.0.1:0");
//   server.behaviour = {.messages = {reply}, .status = ::grpc::Status::OK};
//   ... dial server.address() ...
//
// Set `behaviour` before the first call; calls run on the server's threads.
#ifndef GATEWAY_TESTS_BUFFER_GRPC_TEST_SERVER_H_
#define GATEWAY_TESTS_BUFFER_GRPC_TEST_SERVER_H_

#include <grpc/compression.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"

namespace gateway::testing {

struct Behaviour {
  std::vector<std::string> messages;  // written in order, then the status
  ::grpc::Status status = ::grpc::Status::OK;
  grpc_compression_algorithm compression = GRPC_COMPRESS_NONE;
  absl::Duration delay = absl::ZeroDuration();
};

class GrpcTestServer {
 public:
  explicit GrpcTestServer(const std::string& listen);
  ~GrpcTestServer();

  std::string address() const { return address_; }
  int calls() const { return calls_.load(); }
  // The path of the last call and its request message.
  std::string last_method() const;
  std::string last_request() const;

  Behaviour behaviour;

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<::grpc::Server> server_;
  std::string address_;
  std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  std::string last_method_, last_request_;
  friend class Service;
};

}  // namespace gateway::testing

#endif  // GATEWAY_TESTS_BUFFER_GRPC_TEST_SERVER_H_
