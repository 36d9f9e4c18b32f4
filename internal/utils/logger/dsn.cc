#include "internal/utils/logger/dsn.h"

#include <curl/curl.h>

#include <memory>

#include "absl/strings/ascii.h"

namespace gateway::logger {
namespace {

absl::Status ParseError(std::string_view what) {
  return absl::InvalidArgumentError("DsnParseError: " + std::string(what));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// One part of a parsed URL; empty when absent.
std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

}  // namespace

std::string Dsn::EnvelopeUrl() const {
  return scheme + "://" + host + (port.empty() ? "" : ":" + port) + path + "api/" + project_id +
         "/envelope/";
}

std::string Dsn::AuthHeader(std::string_view client) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
}

absl::StatusOr<Dsn> ParseDsn(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return absl::ResourceExhaustedError("DsnParseError: out of memory");
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return ParseError("invalid url");
  }
  Dsn dsn;
  dsn.scheme = absl::AsciiStrToLower(Part(url.get(), CURLUPART_SCHEME));
  if (dsn.scheme != "http" && dsn.scheme != "https") return ParseError("invalid scheme");
  dsn.public_key = Part(url.get(), CURLUPART_USER);
  if (dsn.public_key.empty()) return ParseError("empty username");
  dsn.host = Part(url.get(), CURLUPART_HOST);
  if (dsn.host.empty()) return ParseError("empty host");
  dsn.port = Part(url.get(), CURLUPART_PORT);
  std::string path = Part(url.get(), CURLUPART_PATH);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  dsn.project_id = slash == std::string::npos ? path : path.substr(slash + 1);
  if (dsn.project_id.empty()) return ParseError("empty project id");
  dsn.path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return dsn;
}

}  // namespace gateway::logger
