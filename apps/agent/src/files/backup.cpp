/*
 * Compresses a volume export into a gzip file on disk and later streams it back as a tar. On the
 * way out, writeBackup() pulls pieces from the export, and BackupFile runs each through its
 * GzipWriter and appends the result to a file that has no final name until finish() has flushed
 * and synced it. On the way back, GunzipFileSource checks the file while it is constructed, then
 * decompresses one piece per pull(). Both directions use libarchive's raw format, so the tar
 * inside is never parsed here.
 */
#include "files/backup.hpp"

#include "qv/error.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

namespace qv::agent::files {

namespace {

// Serves as both the block size of compressed reads and the most decompressed bytes one pull()
// returns.
constexpr std::size_t kReadPiece = 64 * 1024;

// With "/" and "." excluded, an identifier can neither add a path level nor be "..".
bool isIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

Error storageFull() {
  return Error("Backup storage is full", 400);
}
Error backupExists() {
  return Error("A backup with this id already exists.", 409);
}

// libarchive returns null when it has recorded no error, and a std::string must not be built from
// null.
std::string archiveText(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text ? text : fallback;
}

}  // namespace

void checkBackupId(std::string_view id) {
  if (id.empty() || !std::all_of(id.begin(), id.end(), isIdChar)) throw Error("invalid id", 400);
}

std::filesystem::path backupFilePath(const std::filesystem::path& dir, std::string_view projectId,
                                     std::string_view backupId) {
  checkBackupId(projectId);
  checkBackupId(backupId);
  return dir / std::string(projectId) / (std::string(backupId) + ".tar.gz");
}

std::uint64_t backupLimit(const boost::json::value* maxBytes) {
  if (!maxBytes || maxBytes->is_null()) return kDefaultBackupMaxBytes;
  // A whole number may be held as signed or unsigned, so both kinds are tried; zero and negatives
  // fall through to the throw.
  if (maxBytes->is_int64() && maxBytes->get_int64() > 0)
    return static_cast<std::uint64_t>(maxBytes->get_int64());
  if (maxBytes->is_uint64() && maxBytes->get_uint64() > 0) return maxBytes->get_uint64();
  if (maxBytes->is_double()) {
    // JSON writers may send a whole number as 5.0e9.
    const double value = maxBytes->get_double();
    // Up to 9.0e15, below 2^53, a double holds whole numbers exactly, so the cast loses nothing.
    // 5.0e9 gives 5000000000, while 1.5 and NaN are refused.
    if (value >= 1 && value <= 9.0e15 && std::floor(value) == value) return static_cast<std::uint64_t>(value);
  }
  throw storageFull();
}

// --- gzip --------------------------------------------------------------------------------------

struct GzipWriter::Impl {
  archive* a = nullptr;
  std::string out;

  // libarchive hands compressed bytes here; returning the full length tells it that all were
  // taken.
  static la_ssize_t write(archive*, void* self, const void* buffer, std::size_t length) {
    static_cast<Impl*>(self)->out.append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  }
  [[noreturn]] void fail() const {
    throw Error("Could not compress the backup: " + archiveText(a, "unknown"), 500);
  }
};

GzipWriter::GzipWriter() : impl_(std::make_unique<Impl>()) {
  auto* a = impl_->a = archive_write_new();
  if (!a) throw std::bad_alloc();
  // The raw format writes one entry's bytes as they are: here, the tar stream.
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_filter_option(a, "gzip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_set_format_raw(a) != ARCHIVE_OK)
    impl_->fail();
  // Zero turns off output blocking, so the bytes are not gathered into fixed-size blocks.
  archive_write_set_bytes_per_block(a, 0);
  if (archive_write_open(a, impl_.get(), nullptr, &Impl::write, nullptr) != ARCHIVE_OK) impl_->fail();
  // The raw format needs one regular-file header before any data; the name given to it does not
  // reach the output.
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_copy_pathname(entry.get(), "volume.tar");
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) impl_->fail();
}

GzipWriter::~GzipWriter() {
  // Freeing an unclosed archive may still flush through Impl::write, which is fine because impl_
  // outlives this body.
  if (impl_->a) archive_write_free(impl_->a);
}

// The result may be empty, because the compressor holds input back until it has enough to emit.
std::string GzipWriter::feed(std::string_view piece) {
  while (!piece.empty()) {
    const auto written = archive_write_data(impl_->a, piece.data(), piece.size());
    // Zero counts as a failure too, otherwise the loop would never advance.
    if (written <= 0) impl_->fail();
    piece.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::exchange(impl_->out, std::string());
}

// Closing emits the held-back data and the gzip trailer, so this comes once, after the last
// feed().
std::string GzipWriter::finish() {
  if (archive_write_close(impl_->a) != ARCHIVE_OK) impl_->fail();
  return std::exchange(impl_->out, std::string());
}

// --- backup file -------------------------------------------------------------------------------

BackupFile::BackupFile(std::filesystem::path path, std::uint64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {
  if (maxBytes_ == 0) throw storageFull();
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) throw Error::fromSystem(ec);
  // exists() follows links and misses a dangling one, hence the second test. This only refuses
  // early; the link in publish() decides.
  if (std::filesystem::exists(path_, ec) || std::filesystem::is_symlink(path_, ec)) throw backupExists();
  fd_ = ::open(path_.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // These errors mean that unnamed files are not supported here, so a named temporary file takes
  // over.
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    std::string pattern = path_.string() + ".partial-XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ >= 0) tempName_ = std::move(pattern);
  }
  if (fd_ < 0) throw Error::fromErrno(errno);
}

BackupFile::~BackupFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tempName_.empty()) ::unlink(tempName_.c_str());
}

void BackupFile::append(std::string_view bytes) {
  // written_ never exceeds maxBytes_, so the subtraction cannot wrap. With a limit of 100 and 90
  // written, 10 more bytes fit and 11 throw before any is written.
  if (bytes.size() > maxBytes_ - written_) throw Error("Backup exceeds remaining storage", 400);
  while (!bytes.empty()) {
    const auto n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::fromErrno(errno);
    // A write may take only part of the bytes; the loop continues with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
}

void BackupFile::write(std::string_view tarPiece) {
  append(gzip_.feed(tarPiece));
}

// A link, not a rename: a backup that appeared meanwhile under the same id is kept.
void BackupFile::publish() {
  int linked = 0;
  if (tempName_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // The /proc entry is itself a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open
    // file behind it.
    linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    linked = ::link(tempName_.c_str(), path_.c_str());
  }
  if (linked != 0 && errno == EEXIST) throw backupExists();
  if (linked != 0) throw Error::fromErrno(errno);
  // Clearing the name keeps the destructor from unlinking it again.
  if (!tempName_.empty()) ::unlink(std::exchange(tempName_, std::string()).c_str());
  // Syncing the directory makes the new name itself durable, beyond the file's contents.
  const int dir = ::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::uint64_t BackupFile::finish() {
  // The trailer counts against the limit as well, so this can still throw, before anything is
  // published.
  append(gzip_.finish());
  if (::fsync(fd_) != 0) throw Error::fromErrno(errno);
  publish();
  // fd_ is cleared first so that the destructor cannot close the same descriptor twice.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw Error::fromErrno(errno);
  return written_;
}

awaitable<std::uint64_t> writeBackup(ByteSource& exportTar, std::filesystem::path path,
                                     std::uint64_t maxBytes) {
  try {
    // Declared inside the try block, the file is destroyed before the handler closes the export,
    // and a refusal by its constructor closes the export too.
    BackupFile file(std::move(path), maxBytes);
    while (true) {
      auto piece = co_await exportTar.read();
      if (!piece) break;
      file.write(*piece);
    }
    co_return file.finish();
  } catch (...) {
    exportTar.close();
    throw;
  }
}

// --- restore side ------------------------------------------------------------------------------

struct GunzipFileSource::Impl {
  int fd = -1;
  archive* a = nullptr;
  bool done = false;
  std::string buffer = std::string(kReadPiece, '\0');
  // archive_read_open_fd() leaves the descriptor to its caller, so it is closed here, after the
  // archive that reads from it. This also runs when the GunzipFileSource constructor throws, since
  // impl_ is already built.
  ~Impl() {
    if (a) archive_read_free(a);
    if (fd >= 0) ::close(fd);
  }
  [[noreturn]] void damaged() const {
    throw Error("The backup file is damaged: " + archiveText(a, "unreadable") + ".", 400);
  }
};

GunzipFileSource::GunzipFileSource(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl_->fd < 0) {
    // Saved at once, because later calls may change errno.
    const int err = errno;
    throw Error(Error::fromErrno(err).message(), err == ENOENT ? 404 : 500);
  }
  auto* a = impl_->a = archive_read_new();
  if (!a) throw std::bad_alloc();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  archive_entry* entry = nullptr;
  if (archive_read_open_fd(a, impl_->fd, kReadPiece) != ARCHIVE_OK ||
      archive_read_next_header(a, &entry) != ARCHIVE_OK)
    impl_->damaged();
  // The raw reader takes any bytes; a backup is always gzip.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
    throw Error("The backup file is not a gzip archive.", 400);
}

GunzipFileSource::~GunzipFileSource() = default;

std::optional<std::string> GunzipFileSource::pull() {
  // After the end, further calls keep returning nothing without touching the archive.
  if (impl_->done) return std::nullopt;
  const auto n = archive_read_data(impl_->a, impl_->buffer.data(), impl_->buffer.size());
  if (n < 0) impl_->damaged();
  if (n == 0) {
    impl_->done = true;
    return std::nullopt;
  }
  return impl_->buffer.substr(0, static_cast<std::size_t>(n));
}

// Decompression runs inside the call; the coroutine never suspends for it.
awaitable<std::optional<std::string>> GunzipFileSource::read() {
  co_return pull();
}

}  // namespace qv::agent::files
