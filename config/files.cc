#include "config/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace gateway::config {
namespace {

// Longest chain of symbolic links followed, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// Directory and last element of a path, as the kernel splits it.
std::string DirPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BasePart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes (when open) and removes the temporary file unless it was handed
// over to the target.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates "<dir>/.<base>.tmp-XXXXXX" with mode 0600; errno on failure.
  bool Create(const std::string& dir, const std::string& base) {
    std::string name = absl::StrCat(dir == "/" ? "" : dir, "/.", base, ".tmp-XXXXXX");
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    path_ = std::move(name);
    return true;
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; errno on failure.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  // The file now lives under another name: nothing to remove.
  void Release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

bool WriteAll(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Moves `from` onto `to` only when nothing is at `to`.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link is exclusive as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Makes a rename in `dir` durable. File systems that cannot sync a
// directory (EINVAL) have nothing more to do.
bool SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

std::string JoinName(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : absl::StrCat(dir, "/", name);
}

// Why `st` (of `path`) may not be trusted: owned by someone other than root
// and the process's user, or (unless it is a link, whose own mode means
// nothing) writable by group or others. Empty when it may.
std::string Distrust(const std::string& path, const struct stat& st) {
  const bool link = S_ISLNK(st.st_mode);
  const std::string what = link ? absl::StrCat("symbolic link ", path) : path;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return absl::StrCat(what, " is owned by uid ", st.st_uid);
  if (!link && (st.st_mode & 022) != 0) return absl::StrCat(what, " is writable by group or others");
  return "";
}

absl::Status NotFollowed(const std::string& path, const std::string& reason) {
  return absl::FailedPreconditionError(absl::StrCat("open ", path, ": symbolic link not followed: ", reason));
}

}  // namespace

absl::Status CheckTrustedDir(const std::string& path) {
  const std::string dir = DirPart(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return absl::OkStatus();  // the open fails with its own error
  if (std::string why = Distrust(dir, st); !why.empty()) {
    return absl::FailedPreconditionError(absl::StrCat("open ", path, ": not written: ", why));
  }
  return absl::OkStatus();
}

absl::Status CheckTrustedLinks(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return absl::OkStatus();
  std::string dir = DirPart(path);
  struct stat dir_st;
  if (::stat(dir.c_str(), &dir_st) == 0) {
    if (std::string why = Distrust(dir, dir_st); !why.empty()) return NotFollowed(path, why);
  }
  // Resolved step by step from the link's directory, as the kernel would,
  // each step checked before it is taken.
  std::vector<std::string> rest = {BasePart(path)};
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.erase(rest.begin());
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      dir = DirPart(dir);
    } else {
      const std::string next = JoinName(dir, name);
      if (::lstat(next.c_str(), &st) != 0) return absl::OkStatus();  // left to the open
      if (std::string why = Distrust(next, st); !why.empty()) return NotFollowed(path, why);
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return PathError("open", path, ELOOP);
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) == target.size()) return absl::OkStatus();
        target.resize(static_cast<size_t>(n));
        std::vector<std::string> parts = absl::StrSplit(target, '/');
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (target.front() == '/') dir = "/";
      } else if (!rest.empty()) {
        if (!S_ISDIR(st.st_mode)) return absl::OkStatus();  // left to the open
        dir = next;
        continue;
      } else {
        return absl::OkStatus();  // the target, trusted above
      }
    }
    // A directory reached by "..", or "/" for an absolute link text.
    if (::stat(dir.c_str(), &dir_st) == 0) {
      if (std::string why = Distrust(dir, dir_st); !why.empty()) return NotFollowed(path, why);
    }
  }
  return absl::OkStatus();
}

absl::Status PathError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text = absl::StrCat(std::string(op), " ", std::string(path), ": ", reason);
  if (errnum == ENOENT) return absl::NotFoundError(text);
  if (errnum == EACCES || errnum == EPERM) return absl::PermissionDeniedError(text);
  return absl::UnknownError(text);
}

absl::StatusOr<std::string> ReadWholeFile(const std::string& path) {
  if (absl::Status trusted = CheckTrustedLinks(path); !trusted.ok()) return trusted;
  // Non-blocking, so that opening a FIFO (or a device) does not wait for a
  // writer; the type check below then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return PathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
    return absl::FailedPreconditionError(absl::StrCat("read ", path, ": not a regular file"));
  }
  std::string content;
  content.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, kMaxConfigFileSize)));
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
    // The file may grow while it is read: the bound holds for what is read.
    if (content.size() > kMaxConfigFileSize) {
      ::close(fd);
      return absl::ResourceExhaustedError(
          absl::StrCat("read ", path, ": file larger than ", kMaxConfigFileSize, " bytes"));
    }
  }
  ::close(fd);
  return content;
}

absl::StatusOr<std::string> FollowLinks(const std::string& path) {
  std::string current = path;
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st;
    // A path that cannot be inspected is left for the caller's next step
    // to fail on with its own error.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (i == kMaxLinks) break;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return PathError("readlink", current, errno);
    if (static_cast<size_t>(n) == target.size()) return PathError("readlink", current, ENAMETOOLONG);
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return PathError("readlink", current, ENOENT);
    if (target.front() == '/') {
      current = std::move(target);
    } else {
      const std::string dir = DirPart(current);
      current = absl::StrCat(dir == "/" ? "" : dir, "/", target);
    }
  }
  return PathError("open", path, ELOOP);
}

std::optional<WriteError> ReplaceFile(const std::string& path, std::string_view content, ReplaceMode mode) {
  const auto fail = [&path](WriteStep step, std::string_view op, int err) {
    return WriteError{step, PathError(op, path, err)};
  };

  if (absl::Status trusted = CheckTrustedDir(path); !trusted.ok()) return WriteError{WriteStep::kOpen, trusted};
  std::string target = path;
  struct stat old;
  bool exists = false;
  if (mode == ReplaceMode::kReplace) {
    if (absl::Status trusted = CheckTrustedLinks(path); !trusted.ok()) return WriteError{WriteStep::kOpen, trusted};
    absl::StatusOr<std::string> followed = FollowLinks(path);
    if (!followed.ok()) return WriteError{WriteStep::kOpen, followed.status()};
    target = *std::move(followed);
    if (::stat(target.c_str(), &old) == 0) {
      exists = true;
      if (S_ISDIR(old.st_mode)) return fail(WriteStep::kOpen, "open", EISDIR);
      // The file must be writable as it is: a read-only file or mount is
      // not replaced through its writable directory.
      if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(WriteStep::kOpen, "open", errno);
    } else if (errno != ENOENT) {
      return fail(WriteStep::kOpen, "open", errno);
    }
  }

  const std::string dir = DirPart(target);
  TempFile temp;
  if (!temp.Create(dir, BasePart(target))) return fail(WriteStep::kOpen, "open", errno);

  mode_t file_mode = kConfigFileMode;
  if (exists) {
    file_mode = old.st_mode & 07777;
    struct stat made;
    if (::fstat(temp.fd(), &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid)) {
      // Only root may give a file away: a file of another owner (or group)
      // that the process could write is not silently made its own.
      if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0) return fail(WriteStep::kOpen, "chown", errno);
    }
  }
  // After the owner: a change of owner clears the set-id bits.
  if (::fchmod(temp.fd(), file_mode) != 0) return fail(WriteStep::kOpen, "chmod", errno);

  if (!WriteAll(temp.fd(), content)) return fail(WriteStep::kWrite, "write", errno);
  if (::fsync(temp.fd()) != 0) return fail(WriteStep::kSync, "sync", errno);
  if (!temp.Close()) return fail(WriteStep::kSync, "close", errno);

  if (mode == ReplaceMode::kReplace) {
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(WriteStep::kRename, "rename", errno);
  } else if (!RenameNoReplace(temp.path(), target)) {
    return fail(WriteStep::kOpen, "open", errno);
  }
  temp.Release();
  if (!SyncDir(dir)) return WriteError{WriteStep::kSync, PathError("sync", dir, errno)};
  return std::nullopt;
}

}  // namespace gateway::config
