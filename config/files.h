// Whole-file reads and writes for the configuration file, with errors in the
// form "<op> <path>: <reason>" ("open /etc/x.yaml: permission denied").
//
//   absl::StatusOr<std::string> text = ReadWholeFile(path);
//   if (auto error = ReplaceFile(path, new_text, ReplaceMode::kReplace)) {
//     ... error->step, error->status ...
//   }
//
// Files are replaced, never rewritten in place: a crash, a full disk or an
// I/O error at any point leaves either the old file or the new one, never a
// mixture, and never a temporary file behind (short of a crash).
//
// Pure shells over POSIX calls; safe from any thread.
#ifndef GATEWAY_CONFIG_FILES_H_
#define GATEWAY_CONFIG_FILES_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace gateway::config {

// Mode of files that the configuration code creates: the file holds the
// broker password, so only the owner may read it.
inline constexpr mode_t kConfigFileMode = 0600;

// Largest configuration file that is read. Real files are a few hundred
// bytes; the bound keeps a huge or endless file from filling the memory.
inline constexpr size_t kMaxConfigFileSize = 4 << 20;

// "<op> <path>: <reason>", the reason being strerror(errnum) with its first
// letter lowered. The code is kNotFound for ENOENT.
absl::Status PathError(std::string_view op, std::string_view path, int errnum);

// A symbolic link may be planted by anyone who may write a directory on its
// way, so one is followed only when it is safe in the sense of OpenSSH's
// StrictModes: every step of its resolution, from the link's own directory
// on (the link, each link met on the way, each directory passed through,
// "/" for an absolute link text, and the final target) is owned by root or
// by the process's user, and none but the links is writable by group or
// others (a sticky directory does not help). Ok for a path that is not a
// link, and for a chain that ends in nothing (the open then fails with its
// own error). Otherwise FailedPrecondition, naming what is not safe and
// never anything of the target's content:
//   "open <path>: symbolic link not followed: /tmp is writable by group or others"
//   "open <path>: symbolic link not followed: symbolic link <path> is owned by uid 1000"
absl::Status CheckTrustedLinks(const std::string& path);

// Whether a file may be written at `path`: its directory must be owned by
// root or the process's user and writable by neither group nor others
// ("open <path>: not written: /tmp/gw is writable by group or others").
// Ok when the directory cannot be inspected (the open fails on its own).
absl::Status CheckTrustedDir(const std::string& path);

// Reads the whole file, following only symbolic links that
// CheckTrustedLinks accepts (its error otherwise). Never blocks on what is
// not a regular file (it is opened non-blocking): a directory fails with
// "read <path>: is a directory", anything else that is not a regular file
// (a FIFO, a device, a socket) with "read <path>: not a regular file". A
// file larger than kMaxConfigFileSize fails with
// "read <path>: file larger than 4194304 bytes".
absl::StatusOr<std::string> ReadWholeFile(const std::string& path);

enum class ReplaceMode {
  // Replace what is at the path, or create it. A symbolic link at the path
  // is followed (also a dangling one) when CheckTrustedLinks accepts it:
  // its final target is replaced and the link stays a link. An existing
  // file keeps its mode, owner and group; when the process may not give the
  // new file that owner and group, nothing is replaced and the write fails
  // with "chown <path>: operation not permitted". A new file gets
  // kConfigFileMode. The path must be writable by the process as it is
  // (so a read-only file is not replaced behind its owner's back).
  kReplace,
  // Create the path; fails with EEXIST ("file exists") when anything is
  // there, a dangling symbolic link included.
  kCreateNew,
};

// The step of ReplaceFile that failed, so callers can word errors by step.
enum class WriteStep { kOpen, kWrite, kSync, kRename };
struct WriteError {
  WriteStep step;
  absl::Status status;  // "<op> <path>: <reason>", path as given
};

// Fails first, with nothing written, when CheckTrustedDir refuses the
// path's directory. Writes `content` to a new temporary file beside the (resolved) path,
// syncs it, moves it onto the path and syncs the directory. On failure the
// temporary file is removed and whatever was at the path is untouched.
std::optional<WriteError> ReplaceFile(const std::string& path, std::string_view content, ReplaceMode mode);

// The final target of a chain of symbolic links at `path` (only the last
// path element is followed, level by level; relative link texts count from
// the link's directory). `path` itself when it is not a link or does not
// exist. Fails with ELOOP after 40 links.
absl::StatusOr<std::string> FollowLinks(const std::string& path);

}  // namespace gateway::config

#endif  // GATEWAY_CONFIG_FILES_H_
