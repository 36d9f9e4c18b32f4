// Whole-file reads and writes for the configuration file, with errors in the
// form "<op> <path>: <reason>" ("open /etc/x.yaml: permission denied").
//
// Pure shells over POSIX calls; safe from any thread.
#ifndef GATEWAY_CONFIG_FILES_H_
#define GATEWAY_CONFIG_FILES_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace gateway::config {

// Mode of files that the configuration code creates: the file holds the
// broker password, so only the owner may read it.
inline constexpr int kConfigFileMode = 0600;

// "<op> <path>: <reason>", the reason being strerror(errnum) with its first
// letter lowered. The code is kNotFound for ENOENT.
absl::Status PathError(std::string_view op, std::string_view path, int errnum);

// Reads the whole file.
absl::StatusOr<std::string> ReadWholeFile(const std::string& path);

// What WriteWholeFile reports, so callers can word errors by step.
enum class WriteStep { kOpen, kWrite, kSync, kClose };
struct WriteError {
  WriteStep step;
  absl::Status status;
};

// Opens `path` with `flags` | O_WRONLY | O_CLOEXEC and kConfigFileMode,
// writes all of `content`, optionally fsyncs, closes.
std::optional<WriteError> WriteWholeFile(const std::string& path, int flags, std::string_view content,
                                         bool sync);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_FILES_H_
