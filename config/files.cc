#include "config/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace gateway::config {

absl::Status PathError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text = absl::StrCat(std::string(op), " ", std::string(path), ": ", reason);
  if (errnum == ENOENT) return absl::NotFoundError(text);
  if (errnum == EACCES || errnum == EPERM) return absl::PermissionDeniedError(text);
  return absl::UnknownError(text);
}

absl::StatusOr<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::optional<WriteError> WriteWholeFile(const std::string& path, int flags, std::string_view content,
                                         bool sync) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, kConfigFileMode);
  if (fd < 0) return WriteError{WriteStep::kOpen, PathError("open", path, errno)};
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return WriteError{WriteStep::kWrite, PathError("write", path, err)};
    }
    done += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return WriteError{WriteStep::kSync, PathError("sync", path, err)};
  }
  if (::close(fd) != 0) return WriteError{WriteStep::kClose, PathError("close", path, errno)};
  return std::nullopt;
}

}  // namespace gateway::config
