// buffer-sim [--listen ADDR] [--records N] [--payload FILE]
//            [--status CODE_NAME] [--delay-ms MS]
//            [--reply FILE] [--compress gzip|deflate]
//
// Serves the buffer-service contract with simulated plant data. Prints
// "buffer-sim listening on <ADDR>" once ready (port 0 replaced by the port
// chosen) and "GetDataDb amount=<n> records=<m>" for every GetDataDb call
// ("GetDataDb amount=<n> raw reply of <k> bytes" with --reply, which sends
// the file's bytes as the reply message, encoded or not). --compress sends
// replies compressed, whatever the client accepts. Ends with status 0 on
// SIGTERM or SIGINT.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "tools/buffer-sim/simulator.h"

namespace {

constexpr char kUsage[] =
    "usage: buffer-sim [--listen ADDR] [--records N] [--payload FILE] "
    "[--status CODE_NAME] [--delay-ms MS] [--reply FILE] [--compress gzip|deflate]\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace gateway::buffersim;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  absl::StatusOr<Options> options = ParseOptions(args);
  if (!options.ok()) {
    std::fprintf(stderr, "buffer-sim: %s\n%s", std::string(options.status().message()).c_str(),
                 kUsage);
    return 2;
  }

  // Block the stop signals before the server starts its threads, so that
  // only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  SimService service(*options);
  RawReplyService raw_service(*options);
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(options->listen, ::grpc::InsecureServerCredentials(), &port);
  // A second simulator on the same port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (options->reply) {
    builder.RegisterService(&raw_service);
  } else {
    builder.RegisterService(&service);
  }
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::fprintf(stderr, "buffer-sim: cannot listen on %s\n", options->listen.c_str());
    return 1;
  }
  std::string shown = options->listen;
  if (absl::EndsWith(shown, ":0")) shown = absl::StrCat(shown.substr(0, shown.size() - 1), port);
  PrintLine("buffer-sim listening on " + shown);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  service.Stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  return 0;
}
