#include "internal/utils/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace gateway::logger {
namespace {

const std::string kGzSuffix = ".gz";

bool ConsumePrefix(std::string_view* s, std::string_view prefix) {
  if (!s->starts_with(prefix)) return false;
  s->remove_prefix(prefix.size());
  return true;
}

bool ConsumeSuffix(std::string_view* s, std::string_view suffix) {
  if (!s->ends_with(suffix)) return false;
  s->remove_suffix(suffix.size());
  return true;
}

// "<op> <path>: <reason>", the reason as strerror gives it with a
// lower-case first letter.
std::string SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return std::string(op) + " " + std::string(path) + ": " + reason;
}

// An error whose text is `prefix` followed by SysError(op, path, err).
absl::Status SysStatus(int err, std::string_view prefix, std::string_view op, std::string_view path) {
  return absl::Status(absl::ErrnoToStatusCode(err), std::string(prefix) + SysError(op, path, err));
}

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Others may be able to write the log directory (a group-writable /var/log,
// a directory chosen by the operator), so its entries are opened relative
// to the directory's descriptor and never followed: no link, no FIFO that
// would block the open, no terminal.
constexpr int kEntryFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

Fd OpenDir(const std::string& dir) { return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// The error for an entry at `path` that is not a regular file, as an open
// of it would give.
absl::Status NotRegular(mode_t mode, std::string_view prefix, std::string_view path) {
  if (S_ISLNK(mode)) return SysStatus(ELOOP, prefix, "open", path);
  if (S_ISDIR(mode)) return SysStatus(EISDIR, prefix, "open", path);
  return absl::FailedPreconditionError(std::string(prefix) + "open " + std::string(path) + ": not a regular file");
}

// Splits "/a/b/c.log" into "/a/b" and "c.log"; a name without a directory
// has the directory ".".
std::pair<std::string, std::string> SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  if (slash == 0) return {"/", std::string(path.substr(1))};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// "c.log" gives "c-" and ".log".
std::pair<std::string, std::string> PrefixAndExt(std::string_view filename) {
  const std::string base = SplitPath(filename).second;
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {base + "-", ""};
  return {base.substr(0, dot) + "-", base.substr(dot)};
}

// Like mkdir -p with `mode` for every directory it makes.
absl::Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return absl::FailedPreconditionError(SysError("mkdir", dir, ENOTDIR));
  }
  const auto [parent, name] = SplitPath(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (absl::Status status = MakeDirs(parent, mode); !status.ok()) return status;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return SysStatus(errno, "", "mkdir", dir);
  }
  return absl::OkStatus();
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Suffix of the file a compression writes before it is complete.
const std::string kTempSuffix = ".tmp";

// Whether `st` is a file this process may trust as its own: a regular file
// of its user with one name, writable by no one else.
bool IsOwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 022) == 0;
}

// Whether the gzip file `gz` decompresses, trailer and all, to exactly the
// rest of `plain` from its current offset.
bool GzipHolds(int gz, int plain) {
  gzFile in = gzdopen(::dup(gz), "rb");
  if (in == nullptr) return false;
  std::vector<char> unpacked(64 * 1024), expected(64 * 1024);
  bool same = true;
  while (same) {
    const int n = gzread(in, unpacked.data(), static_cast<unsigned>(unpacked.size()));
    if (n < 0) {
      same = false;
      break;
    }
    size_t have = 0;
    while (have < static_cast<size_t>(n)) {
      const ssize_t r = ::read(plain, expected.data() + have, static_cast<size_t>(n) - have);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    if (have != static_cast<size_t>(n) || std::memcmp(unpacked.data(), expected.data(), have) != 0) {
      same = false;
      break;
    }
    if (n == 0) {
      char extra;
      same = ::read(plain, &extra, 1) == 0;
      break;
    }
  }
  gzclose(in);
  return same;
}

// Moves `from` onto `to` in `dir` only when nothing is at `to`.
bool RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link is exclusive as well.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return false;
  ::unlinkat(dir, from.c_str(), 0);
  return true;
}

// Writes the regular file `src` gzip-compressed to `dst`, both entries of
// the directory `dir`, through the temporary name `dst` + ".tmp", made
// exclusively and moved onto `dst` only when complete and synced: a process
// that ends meanwhile leaves the temporary file (removed by the next
// clean-up), never a partial `dst`. The new file gets the mode, owner and
// group of `src` before any data. On success `src` is removed.
//
// When `dst` exists already: if it is the process's own (IsOwnFile) and
// holds all of `src`, an earlier compression only missed removing `src`,
// which is removed now; if it is its own but does not (cut short by a
// compression before temporary names were used), it is redone; anything
// else under that name is left alone, and so is `src`.
void CompressFile(int dir, const std::string& src, const std::string& dst) {
  const Fd in(::openat(dir, src.c_str(), O_RDONLY | kEntryFlags));
  if (!in.ok()) return;
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  // A backup with more than one name is also a file elsewhere, perhaps not
  // one of ours: it is not copied.
  if (st.st_nlink > 1) return;
  const mode_t mode = st.st_mode & 0777;

  struct stat taken;
  const bool replace = ::fstatat(dir, dst.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0;
  if (replace) {
    if (!IsOwnFile(taken)) return;
    const Fd old(::openat(dir, dst.c_str(), O_RDONLY | kEntryFlags));
    struct stat opened;
    if (!old.ok() || ::fstat(old.get(), &opened) != 0 || !IsOwnFile(opened) || opened.st_ino != taken.st_ino) return;
    if (GzipHolds(old.get(), in.get())) {
      ::unlinkat(dir, src.c_str(), 0);
      return;
    }
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return;
  }

  const std::string temp = dst + kTempSuffix;
  Fd out(::openat(dir, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | kEntryFlags, 0600));
  if (!out.ok()) return;
  // Made just now, so it may take the backup's owner.
  bool ok = ::fchmod(out.get(), mode) == 0 && ::fchown(out.get(), st.st_uid, st.st_gid) == 0;

  z_stream z{};
  ok = ok && deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  const bool z_ready = ok;
  std::vector<unsigned char> input(64 * 1024), output(64 * 1024);
  bool done = false;
  while (ok && !done) {
    const ssize_t n = ::read(in.get(), input.data(), input.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      const size_t have = output.size() - z.avail_out;
      if (!WriteAll(out.get(), reinterpret_cast<const char*>(output.data()), have)) {
        ok = false;
        break;
      }
      if (rc == Z_STREAM_END) done = true;
    } while (z.avail_out == 0);
  }
  if (z_ready) deflateEnd(&z);
  ok = ok && ::fsync(out.get()) == 0;
  if (::close(out.release()) != 0) ok = false;
  if (ok) ok = replace ? ::renameat(dir, temp.c_str(), dir, dst.c_str()) == 0 : RenameNoReplace(dir, temp, dst);
  ::unlinkat(dir, (ok ? src : temp).c_str(), 0);
}

// The temporary file of an interrupted compression: a compressed backup's
// name with ".tmp" appended.
bool IsCompressionTemp(std::string_view filename, std::string_view name) {
  if (!ConsumeSuffix(&name, kTempSuffix) || !name.ends_with(kGzSuffix)) return false;
  return BackupTime(filename, name).has_value();
}

struct Backup {
  std::string name;
  absl::Time time;
};

}  // namespace

std::string BackupName(std::string_view filename, absl::Time time, const std::optional<absl::TimeZone>& zone) {
  const auto [prefix, ext] = PrefixAndExt(filename);
  const int64_t seconds = absl::ToUnixSeconds(time);  // rounded down
  const int64_t millis = absl::ToInt64Milliseconds(time - absl::FromUnixSeconds(seconds));
  absl::CivilSecond civil = absl::ToCivilSecond(time, zone.value_or(absl::UTCTimeZone()));
  struct tm tm;
  const time_t t = static_cast<time_t>(seconds);
  if (!zone && ::localtime_r(&t, &tm) != nullptr) {
    civil = absl::CivilSecond(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return prefix +
         absl::StrFormat("%04d-%02d-%02dT%02d-%02d-%02d.%03d", civil.year(), civil.month(), civil.day(),
                         civil.hour(), civil.minute(), civil.second(), millis) +
         ext;
}

std::optional<absl::Time> BackupTime(std::string_view filename, std::string_view name) {
  const auto [prefix, ext] = PrefixAndExt(filename);
  if (!ConsumePrefix(&name, prefix)) return std::nullopt;
  if (!ConsumeSuffix(&name, ext + kGzSuffix) && !ConsumeSuffix(&name, ext)) {
    return std::nullopt;
  }
  // YYYY-MM-DDTHH-MM-SS.mmm, every field with exactly its digits.
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (name.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kShape[i] == 'd' ? !digit : name[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (name[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2), millis = num(20, 3);
  const absl::CivilSecond civil(year, month, day, hour, minute, second);
  if (civil.year() != year || civil.month() != month || civil.day() != day || civil.hour() != hour ||
      civil.minute() != minute || civil.second() != second) {
    return std::nullopt;  // normalised, so not a real date
  }
  return absl::FromCivil(civil, absl::UTCTimeZone()) + absl::Milliseconds(millis);
}

RotatingWriter::RotatingWriter(RotatingWriterOptions options)
    : options_(std::move(options)),
      dir_(SplitPath(options_.filename).first),
      base_(SplitPath(options_.filename).second),
      cleanup_thread_([this] { CleanupLoop(); }) {}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  cleanup_thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  CloseFile();
}

absl::Status RotatingWriter::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto length = static_cast<int64_t>(bytes.size());
  if (length > options_.max_size) {
    return absl::InvalidArgumentError(
        absl::StrFormat("write length %d exceeds maximum file size %d", length, options_.max_size));
  }
  if (fd_ < 0) {
    if (absl::Status status = OpenExistingOrNew(bytes.size()); !status.ok()) return status;
  }
  if (size_ + length > options_.max_size) {
    if (absl::Status status = Rotate(); !status.ok()) return status;
  }
  // The line goes to the file whole or not at all: after a failed or short
  // write (a full disk, a file size limit) the file is cut back to where
  // the line began, so the next line does not continue half of this one.
  const int64_t before = size_;
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (size_ != before) {
        // Appended where the file really ends, which is where the count says
        // only while nobody else has cut or grown the file.
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        const off_t start = end - static_cast<off_t>(size_ - before);
        if (end >= 0 && start >= 0 && ::ftruncate(fd_, start) == 0) size_ = before;
      }
      return SysStatus(err, "", "write", options_.filename);
    }
    data += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
  return absl::OkStatus();
}

absl::Status RotatingWriter::OpenExistingOrNew(size_t line_length) {
  RequestCleanup();
  const std::string& name = options_.filename;
  const Fd dir = OpenDir(dir_);
  if (!dir.ok()) {
    if (errno == ENOENT) return OpenNew();
    return SysStatus(errno, "error getting log file info: ", "stat", name);
  }
  struct stat st;
  if (::fstatat(dir.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OpenNew();
    return SysStatus(errno, "error getting log file info: ", "stat", name);
  }
  if (!S_ISREG(st.st_mode)) return NotRegular(st.st_mode, "can't open new logfile: ", name);
  if (st.st_size + static_cast<int64_t>(line_length) >= options_.max_size) return Rotate();
  Fd fd(::openat(dir.get(), base_.c_str(), O_APPEND | O_WRONLY | kEntryFlags));
  if (!fd.ok()) return Rotate();  // e.g. not ours to append to: start a fresh file
  if (::fstat(fd.get(), &st) != 0) return SysStatus(errno, "", "stat", name);
  if (!S_ISREG(st.st_mode)) return NotRegular(st.st_mode, "can't open new logfile: ", name);
  // A file with another name besides this one (a hard link) may be any
  // file of the file system: it is moved aside like a full one and never
  // appended to.
  if (st.st_nlink > 1) return Rotate();
  fd_ = fd.release();
  size_ = st.st_size;
  return absl::OkStatus();
}

absl::Status RotatingWriter::Rotate() {
  CloseFile();
  if (absl::Status status = OpenNew(); !status.ok()) return status;
  RequestCleanup();
  return absl::OkStatus();
}

absl::Status RotatingWriter::OpenNew() {
  const std::string& name = options_.filename;
  if (absl::Status status = MakeDirs(dir_, 0744); !status.ok()) {
    return absl::Status(status.code(),
                        absl::StrCat("can't make directories for new logfile: ", status.message()));
  }
  const Fd dir = OpenDir(dir_);
  if (!dir.ok()) return SysStatus(errno, "can't open new logfile: ", "open", dir_);
  struct stat st;
  if (::fstatat(dir.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a regular file is ever moved aside or lends its mode and owner.
    if (!S_ISREG(st.st_mode)) return NotRegular(st.st_mode, "can't open new logfile: ", name);
    const mode_t mode = st.st_mode & 0777;
    const std::string backup = BackupName(name, options_.clock(), options_.zone);
    if (::renameat(dir.get(), base_.c_str(), dir.get(), backup.c_str()) != 0) {
      return SysStatus(errno, "can't rename log file: ", "rename", name);
    }
    // The fresh file must be one made here (O_EXCL) before it gets the old
    // one's mode, owner and group.
    Fd fd(::openat(dir.get(), base_.c_str(), O_CREAT | O_EXCL | O_APPEND | O_WRONLY | kEntryFlags, mode));
    if (!fd.ok()) return SysStatus(errno, "", "open", name);
    if (::fchmod(fd.get(), mode) != 0 || ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      return SysStatus(errno, "", "chown", name);
    }
    fd_ = fd.release();
    size_ = 0;
    return absl::OkStatus();
  }
  Fd fd(::openat(dir.get(), base_.c_str(), O_CREAT | O_EXCL | O_APPEND | O_WRONLY | kEntryFlags, 0644));
  if (!fd.ok()) return SysStatus(errno, "can't open new logfile: ", "open", name);
  fd_ = fd.release();
  size_ = 0;
  return absl::OkStatus();
}

void RotatingWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingWriter::RequestCleanup() {
  std::lock_guard<std::mutex> lock(cleanup_mu_);
  if (cleanup_pending_) return;  // one start already waits
  cleanup_pending_ = true;
  cleanup_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] { return !cleanup_pending_ && !cleanup_running_; });
}

void RotatingWriter::CleanupLoop() {
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  while (true) {
    cleanup_cv_.wait(lock, [this] { return stopping_ || cleanup_pending_; });
    if (stopping_) return;
    cleanup_pending_ = false;
    cleanup_running_ = true;
    lock.unlock();
    RunCleanup();
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
}

void RotatingWriter::RunCleanup() {
  const Fd dir = OpenDir(dir_);
  if (!dir.ok()) return;
  DIR* d = ::fdopendir(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d == nullptr) return;
  std::vector<Backup> backups;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (IsCompressionTemp(options_.filename, name)) {
      // Left by a process that ended while it compressed; only one
      // clean-up runs at a time, so none is being written now.
      struct stat st;
      if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnFile(st)) {
        stale.emplace_back(name);
      }
      continue;
    }
    const std::optional<absl::Time> time = BackupTime(options_.filename, name);
    if (!time) continue;
    // Only regular files of the process's own user: a link with a backup's
    // name is never followed, removed or compressed, and files that someone
    // else put there (in a directory others may write) neither count
    // towards the limits nor lose the process's own backups their place.
    struct stat st;
    if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    backups.push_back({std::string(name), *time});
  }
  ::closedir(d);
  for (const std::string& name : stale) ::unlinkat(dir.get(), name.c_str(), 0);
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name < b.name;
  });

  std::vector<Backup> remove;
  if (options_.max_backups > 0 && backups.size() > static_cast<size_t>(options_.max_backups)) {
    std::set<std::string_view> kept;
    std::vector<Backup> rest;
    for (const Backup& b : backups) {
      std::string_view plain = b.name;
      ConsumeSuffix(&plain, kGzSuffix);
      kept.insert(plain);
      (kept.size() > static_cast<size_t>(options_.max_backups) ? remove : rest).push_back(b);
    }
    backups = std::move(rest);
  }
  if (options_.max_age > absl::ZeroDuration()) {
    const absl::Time cutoff = options_.clock() - options_.max_age;
    std::vector<Backup> rest;
    for (const Backup& b : backups) (b.time < cutoff ? remove : rest).push_back(b);
    backups = std::move(rest);
  }
  for (const Backup& b : remove) ::unlinkat(dir.get(), b.name.c_str(), 0);
  if (!options_.compress) return;
  for (const Backup& b : backups) {
    if (b.name.ends_with(kGzSuffix)) continue;
    CompressFile(dir.get(), b.name, b.name + kGzSuffix);
  }
}

}  // namespace gateway::logger
