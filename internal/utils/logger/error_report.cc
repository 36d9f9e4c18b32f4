#include "internal/utils/logger/error_report.h"

#include <curl/curl.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "absl/random/random.h"
#include "absl/strings/str_format.h"
#include "nlohmann/json.hpp"

namespace gateway::logger {
namespace {

using Json = nlohmann::json;

std::string Rfc3339Utc(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E6SZ", t, absl::UTCTimeZone());
}

// Invalid UTF-8 in a message becomes U+FFFD instead of failing the event.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string NewEventId() {
  thread_local absl::BitGen gen;
  return absl::StrFormat("%016x%016x", absl::Uniform<uint64_t>(gen), absl::Uniform<uint64_t>(gen));
}

Json Sdk() {
  const std::string_view client = kReportClientName;
  const size_t slash = client.find('/');
  return {{"name", std::string(client.substr(0, slash))}, {"version", std::string(client.substr(slash + 1))}};
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

int AbortWhenAsked(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

void GlobalCurlInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

std::map<std::string, std::string> TagsFromEnvironment(const char* const* env) {
  constexpr std::string_view kPrefix = "SENTRY_TAGS_";
  std::map<std::string, std::string> tags;
  for (; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry = *env;
    if (!entry.starts_with(kPrefix)) continue;
    entry.remove_prefix(kPrefix.size());
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    tags[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return tags;
}

HostInfo HostInfo::Current() {
  HostInfo info;
  struct utsname uts;
  if (::uname(&uts) == 0) {
    info.os_name = uts.sysname;
    info.kernel_version = uts.release;
    info.arch = uts.machine;
  }
  info.num_cpu = std::thread::hardware_concurrency();
#if defined(__clang__)
  info.runtime_name = "clang";
  info.runtime_version = __clang_version__;
#elif defined(__GNUC__)
  info.runtime_name = "gcc";
  info.runtime_version = __VERSION__;
#endif
  info.modules["libcurl"] = curl_version_info(CURLVERSION_NOW)->version;
  info.modules["zlib"] = zlibVersion();
  return info;
}

std::string_view ReportLevel(Level level) {
  if (level == Level::kPanic) return "fatal";
  return LevelName(level);
}

std::string EventJson(std::string_view event_id, const Entry& entry, const ReportOptions& options,
                      const HostInfo& host) {
  Json event = {
      {"event_id", event_id},
      {"timestamp", Rfc3339Utc(entry.time)},
      {"level", ReportLevel(entry.level)},
      {"logger", kReportLoggerName},
      {"message", entry.message},
      {"platform", "native"},
      {"environment", options.environment},
      {"server_name", options.server_name},
      {"sdk", Sdk()},
      {"contexts",
       {{"os", {{"name", host.os_name}, {"kernel_version", host.kernel_version}}},
        {"device", {{"arch", host.arch}, {"num_cpu", host.num_cpu}}},
        {"runtime", {{"name", host.runtime_name}, {"version", host.runtime_version}}}}},
      {"modules", host.modules},
  };
  if (!options.release.empty()) event["release"] = options.release;
  if (!options.tags.empty()) event["tags"] = options.tags;
  return Dump(event);
}

std::string Envelope(std::string_view event_id, const Entry& entry, const ReportOptions& options,
                     const HostInfo& host, absl::Time sent_at) {
  const std::string event = EventJson(event_id, entry, options, host);
  const Json header = {{"event_id", event_id}, {"sent_at", Rfc3339Utc(sent_at)}, {"sdk", Sdk()}};
  const Json item = {{"type", "event"}, {"length", event.size()}, {"content_type", "application/json"}};
  return Dump(header) + "\n" + Dump(item) + "\n" + event + "\n";
}

absl::StatusOr<std::shared_ptr<ReportClient>> ReportClient::Create(ReportOptions options) {
  Dsn dsn;
  if (!options.dsn.empty()) {
    absl::StatusOr<Dsn> parsed = ParseDsn(options.dsn);
    if (!parsed.ok()) return parsed.status();
    dsn = *std::move(parsed);
    GlobalCurlInit();
  }
  return std::shared_ptr<ReportClient>(new ReportClient(std::move(options), std::move(dsn)));
}

ReportClient::ReportClient(ReportOptions options, Dsn dsn)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      enabled_(!options_.dsn.empty()),
      host_(HostInfo::Current()) {
  if (!enabled_) return;
  url_ = dsn_.EnvelopeUrl();
  auth_header_ = "X-Sentry-Auth: " + dsn_.AuthHeader(kReportClientName);
  worker_ = std::thread([this] { Run(); });
}

ReportClient::~ReportClient() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  abort_ = true;
  cv_.notify_all();
  worker_.join();
}

bool ReportClient::Capture(const Entry& entry) {
  if (!enabled_) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || queue_.size() >= options_.queue_size) return false;
    queue_.push_back(entry);
  }
  cv_.notify_all();
  return true;
}

bool ReportClient::Flush(absl::Duration timeout) {
  if (!enabled_) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, absl::ToChronoNanoseconds(timeout),
                      [this] { return queue_.empty() && !busy_; });
}

void ReportClient::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    Send(entry);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void ReportClient::Send(const Entry& entry) {
  const std::string body = Envelope(NewEventId(), entry, options_, host_, absl::Now());
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth_header_.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kReportClientName).c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(absl::ToInt64Milliseconds(options_.request_timeout)));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenAsked);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
  // The outcome is not reported anywhere: a failed delivery is a dropped event.
  (void)curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

absl::Status ReportHook::Fire(const Entry& entry) {
  (void)client_->Capture(entry);
  return absl::OkStatus();
}

}  // namespace gateway::logger
