/*
 * Turns command-line arguments into Options, makes up plant records from a fixed table and answers
 * the buffer service's calls with them. ParseOptions reads the payload and reply files up front,
 * so the handlers work from constant in-memory options and touch no files. A normal GetDataDb call
 * fixes its record count, logs it, sits out the delay and then returns the error, the payload or a
 * fresh batch. Handlers run on several threads and share an atomic record counter, a mutex-guarded
 * stop flag that cuts delays short, and the lock that keeps output lines whole.
 */
#include "tools/buffer-sim/simulator.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "internal/handler/grpc/buffer.h"

namespace gateway::buffersim {
namespace {

// Decides which DataPoint fields count: decimals use base and amplitude, texts use the texts
// array, while integers and booleans follow from the round number alone.
enum class Kind { kDecimal, kInteger, kBoolean, kText };

// A kText entry must fill all four texts: a shorter list leaves null pointers, which ValueText
// would turn into a std::string.
struct DataPoint {
  const char* nodeid;
  const char* path;
  const char* category;
  Kind kind;
  double base = 0;       // decimals: the value swings around base
  double amplitude = 0;  // by up to +-amplitude
  std::array<const char*, 4> texts = {};  // texts: the values taken in turn
};

// Record n uses entry n modulo the table size, so adding or moving entries changes which data
// point a given record number stands for.
constexpr DataPoint kPlant[] = {
    {R"(ns=3;s="Line1"."Temperature")", "", "temperature", Kind::kDecimal, 21.5, 2.0},
    {R"(ns=3;s="Line1"."Pressure")", "", "pressure", Kind::kDecimal, 4.2, 0.3},
    {R"(ns=3;s="Line1"."Motor"."Running")", "", "status", Kind::kBoolean},
    {"ns=2;i=85", "", "status", Kind::kInteger},
    {R"(ns=3;s="Line2"."Counter")", "/Plant/Line2/Counter", "production", Kind::kInteger},
    {R"(ns=3;s="Line2"."Recipe")", "/Plant/Line2/Recipe", "production", Kind::kText, 0, 0,
     {"Recipe A", "Recipe B", "Cleaning", "Idle"}},
    {R"(ns=3;s="Line2"."Oven"."Temperature")", "", "temperature", Kind::kDecimal, 180.0, 5.0},
    {"ns=2;i=2258", "/Plant/Diagnostics/State", "diagnostics", Kind::kText, 0, 0,
     {"Running", "Running", "Warning: filter 80%", "Maintenance"}},
};

// Here n is the round through the table, not the record number, and must not be negative. For the
// first entry, n = 7 gives 21.5 + 2.0 * sin(1), printed as "23.18".
std::string ValueText(const DataPoint& point, int64_t n) {
  switch (point.kind) {
    case Kind::kDecimal:
      return absl::StrFormat("%.2f",
                             point.base + point.amplitude * std::sin(static_cast<double>(n) / 7.0));
    case Kind::kInteger:
      return absl::StrCat(1000 + n);
    case Kind::kBoolean:
      return n % 3 == 0 ? "false" : "true";
    case Kind::kText:
      // A text holds for ten rounds: 0 to 9 give the first, 10 to 19 the second, and round 40
      // starts over.
      return point.texts[(n / 10) % point.texts.size()];
  }
  return "";
}

absl::StatusOr<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return absl::NotFoundError(absl::StrCat("cannot read ", path));
  std::stringstream buffer;
  // An empty file inserts nothing and sets only this stream's failbit, so the result is an empty
  // string and not an error.
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

std::optional<::grpc::StatusCode> ParseStatusCode(std::string name) {
  auto normalize = [](std::string s) {
    absl::StrReplaceAll({{"_", ""}}, &s);
    absl::AsciiStrToLower(&s);
    // Both sides of the comparison pass through here, so either spelling matches whichever one
    // StatusCodeName uses.
    if (s == "cancelled") s = "canceled";
    return s;
  };
  int number;
  // A number outside 0 to 16 is rejected at once and not tried as a name.
  if (absl::SimpleAtoi(name, &number)) {
    if (number >= 0 && number <= 16) return static_cast<::grpc::StatusCode>(number);
    return std::nullopt;
  }
  name = normalize(name);
  for (int code = 0; code <= 16; ++code) {
    auto c = static_cast<::grpc::StatusCode>(code);
    if (normalize(buffer::StatusCodeName(static_cast<int>(c))) == name) return c;
  }
  return std::nullopt;
}

absl::StatusOr<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    // Splits at the first '=', so a value may itself contain '='. Without one, the next argument
    // is taken as the value even if it starts with "--".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) return absl::InvalidArgumentError(name + " needs a value");
      value = args[++i];
    }
    if (name == "--listen") {
      options.listen = value;
    } else if (name == "--records") {
      if (!absl::SimpleAtoi(value, &options.records) || options.records < 0) {
        return absl::InvalidArgumentError("--records needs a count >= 0");
      }
    } else if (name == "--payload") {
      absl::StatusOr<std::string> payload = ReadWholeFile(value);
      if (!payload.ok()) return payload.status();
      options.payload = *std::move(payload);
    } else if (name == "--status") {
      options.status = ParseStatusCode(value);
      if (!options.status) return absl::InvalidArgumentError("unknown status code " + value);
      // OK is stored as no status at all, so the handler takes its normal path and the --reply
      // check below does not object.
      if (*options.status == ::grpc::StatusCode::OK) options.status.reset();
    } else if (name == "--delay-ms") {
      int64_t ms;
      if (!absl::SimpleAtoi(value, &ms) || ms < 0) {
        return absl::InvalidArgumentError("--delay-ms needs milliseconds >= 0");
      }
      options.delay = absl::Milliseconds(ms);
    } else if (name == "--reply") {
      absl::StatusOr<std::string> reply = ReadWholeFile(value);
      if (!reply.ok()) return reply.status();
      options.reply = *std::move(reply);
    } else if (name == "--compress") {
      if (value == "gzip") {
        options.compression = GRPC_COMPRESS_GZIP;
      } else if (value == "deflate") {
        options.compression = GRPC_COMPRESS_DEFLATE;
      } else {
        return absl::InvalidArgumentError("--compress needs gzip or deflate");
      }
    } else {
      return absl::InvalidArgumentError("unknown option " + name);
    }
  }
  // Checked after the loop so that the order of the options does not matter. A delay of 0 counts
  // as none.
  if (options.reply &&
      (options.payload || options.status || options.delay > absl::ZeroDuration())) {
    return absl::InvalidArgumentError(
        "--reply cannot be combined with --payload, --status or --delay-ms");
  }
  if (options.payload) {
    // With exceptions turned off, malformed JSON gives a discarded value that is no array. It
    // counts as 0 records, yet the payload is still sent unchanged.
    nlohmann::json parsed = nlohmann::json::parse(*options.payload, nullptr, false);
    options.payload_records = parsed.is_array() ? static_cast<int64_t>(parsed.size()) : 0;
  }
  return options;
}

// Needs first >= 0, since n indexes the table. With eight entries, record 9 is entry 1 (pressure)
// in round 1, with the value "4.24".
std::string SimulatedBatch(int64_t count, int64_t first, int64_t now_ms) {
  // An explicit array makes an empty batch dump as "[]"; a default-constructed value would dump as
  // "null".
  nlohmann::ordered_json batch = nlohmann::ordered_json::array();
  constexpr int64_t kPoints = std::size(kPlant);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t n = first + i;
    const DataPoint& point = kPlant[n % kPoints];
    batch.push_back({
        {"nodeid", point.nodeid},
        {"value", ValueText(point, n / kPoints)},
        {"mongoid", absl::StrFormat("65f0c0de%016x", n)},
        {"timestamp", now_ms + i},
        {"path", point.path},
        {"category", point.category},
    });
  }
  return batch.dump();
}

void PrintLine(const std::string& line) {
  // One mutex for all callers keeps lines from different handler threads from mixing.
  static absl::Mutex mu(absl::kConstInit);
  absl::MutexLock lock(&mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Standard output is usually fully buffered when it goes to a file or pipe, so without the flush
  // a test waiting for a line could miss it.
  std::fflush(stdout);
}

::grpc::Status SimService::GetDataDb(::grpc::ServerContext* context,
                                     const routesgRPC::Amount* request,
                                     routesgRPC::SendMessage* reply) {
  const int64_t amount = request->amount();
  int64_t records = 0;
  if (!options_.status) {
    // With the default limit of 20, an amount of 50 gives 20 records and -1 gives 0. A payload
    // goes out whole, whatever the amount. The clamp needs options_.records >= 0, which
    // ParseOptions enforces.
    records = options_.payload ? options_.payload_records
                               : std::clamp<int64_t>(amount, 0, options_.records);
  }
  PrintLine(absl::StrCat("GetDataDb amount=", amount, " records=", records));

  if (options_.delay > absl::ZeroDuration()) {
    const absl::Time until = absl::Now() + options_.delay;
    absl::MutexLock lock(&mu_);
    while (!stopped_ && !context->IsCancelled() && absl::Now() < until) {
      // Stop signals this variable but a client's cancellation does not, hence the steps of at
      // most 100 ms. Waiting releases mu_, so other delayed calls and Stop can proceed.
      stopped_cv_.WaitWithTimeout(&mu_, std::min(absl::Milliseconds(100), until - absl::Now()));
    }
    if (stopped_) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "buffer-sim stopping");
    if (context->IsCancelled()) return ::grpc::Status::CANCELLED;
  }
  // Comes after the delay, so --status together with --delay-ms gives a late error.
  if (options_.status) {
    return ::grpc::Status(*options_.status,
                          absl::StrCat("simulated ", buffer::StatusCodeName(static_cast<int>(*options_.status))));
  }
  if (options_.compression != GRPC_COMPRESS_NONE) {
    context->set_compression_algorithm(options_.compression);
  }
  if (options_.payload) {
    reply->set_msg(*options_.payload);
  } else {
    // Reserves the numbers first to first + records - 1 in one step, so concurrent calls never
    // share any: two calls for 20 get 0 to 19 and 20 to 39.
    const int64_t first = sequence_.fetch_add(records);
    reply->set_msg(SimulatedBatch(records, first, absl::ToUnixMillis(absl::Now())));
  }
  reply->set_type("data");
  reply->set_serviceid("buffer-sim");
  return ::grpc::Status::OK;
}

::grpc::Status SimService::SendData(::grpc::ServerContext*, const routesgRPC::SendMessage*,
                                    google::protobuf::Empty*) {
  return ::grpc::Status::OK;  // accepted and dropped
}

::grpc::Status SimService::GetAlarmDataDb(::grpc::ServerContext*, const google::protobuf::Empty*,
                                          routesgRPC::SendMessage* reply) {
  reply->set_msg("[]");  // the simulated plant raises no alarms
  reply->set_type("alarm");
  reply->set_serviceid("buffer-sim");
  return ::grpc::Status::OK;
}

::grpc::ServerUnaryReactor* RawReplyService::GetDataDb(::grpc::CallbackServerContext* context,
                                                       const ::grpc::ByteBuffer* request,
                                                       ::grpc::ByteBuffer* reply) {
  routesgRPC::Amount amount;
  std::vector<::grpc::Slice> slices;
  // The request arrives undecoded and possibly in several slices, which are joined before parsing.
  // The amount only feeds the log line, so a request that cannot be read still gets the reply.
  if (request->Dump(&slices).ok()) {
    std::string bytes;
    for (const ::grpc::Slice& slice : slices) {
      bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    amount.ParseFromString(bytes);
  }
  // Dereferences options_.reply, so this service may only take calls when --reply was given; main
  // registers it only then.
  PrintLine(absl::StrCat("GetDataDb amount=", amount.amount(), " raw reply of ",
                         options_.reply->size(), " bytes"));
  if (options_.compression != GRPC_COMPRESS_NONE) {
    context->set_compression_algorithm(options_.compression);
  }
  ::grpc::Slice slice(*options_.reply);
  *reply = ::grpc::ByteBuffer(&slice, 1);
  ::grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // The reply must be filled in before this call, which completes the RPC.
  reactor->Finish(::grpc::Status::OK);
  return reactor;
}

// The flag is set under mu_, so a call cannot miss it between its check and its wait. It is never
// cleared: delayed calls arriving later end at once too. main calls this before Shutdown, so long
// delays do not use up the shutdown grace.
void SimService::Stop() {
  absl::MutexLock lock(&mu_);
  stopped_ = true;
  stopped_cv_.SignalAll();
}

}  // namespace gateway::buffersim
