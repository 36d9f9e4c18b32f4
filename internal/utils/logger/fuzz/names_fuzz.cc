// Backup names and DSNs from arbitrary text: no crash, and whatever parses
// reads back the same way.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/utils/logger/dsn.h"
#include "internal/utils/logger/rotating_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gateway::logger;
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const std::optional<absl::Time> t = BackupTime("/var/log/mqttLogs.log", text)) {
    std::string plain = text;
    if (plain.ends_with(".gz")) plain.resize(plain.size() - 3);
    if (BackupName("mqttLogs.log", *t, absl::UTCTimeZone()) != plain) std::abort();
  }

  if (absl::StatusOr<Dsn> dsn = ParseDsn(text); dsn.ok()) {
    if (dsn->public_key.empty() || dsn->project_id.empty() || dsn->host.empty()) std::abort();
    const std::string url = dsn->EnvelopeUrl();
    if (!url.starts_with(dsn->scheme + "://") || !url.ends_with("/api/" + dsn->project_id + "/envelope/")) {
      std::abort();
    }
  } else if (dsn.status().message().find('@') != std::string::npos && text.find('@') != std::string::npos) {
    std::abort();  // an error text must not echo the DSN
  }
  return 0;
}
