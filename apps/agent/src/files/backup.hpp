// Backup files on the workload host's disk: <dir>/<project>/<backup>.tar.gz, a gzip (level 6) of
// the volume export. Written while the export streams, bounded in compressed size, and never
// left behind half written.
#pragma once

#include "qv/byte_source.hpp"
#include "qv/error.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent::files {

inline constexpr std::uint64_t kDefaultBackupMaxBytes = std::uint64_t{5} << 30;

// Project and backup identifiers name files: ASCII letters, digits and "-"; else 400 "invalid id".
void checkBackupId(std::string_view id);
// Checks both identifiers and joins them under `dir`.
std::filesystem::path backupFilePath(const std::filesystem::path& dir, std::string_view projectId,
                                     std::string_view backupId);

// The request's `maxBytes`: absent or null means 5 GiB; anything but a positive integer is
// 400 "Backup storage is full".
std::uint64_t backupLimit(const boost::json::value* maxBytes);

// Push gzip compressor (level 6): feed() returns the compressed bytes produced so far.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  std::string feed(std::string_view piece);
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One backup file being written. Creates the directory and an unnamed file beside the final
// name, which only finish() gives it, so a crash never leaves a partial file that looks whole.
// An existing backup of that id is never replaced: 409. write() compresses and appends,
// throwing 400 "Backup exceeds remaining storage" past `maxBytes` compressed bytes (0 is
// refused up front with "Backup storage is full"). Unless finish() succeeded, nothing remains.
class BackupFile {
 public:
  BackupFile(std::filesystem::path path, std::uint64_t maxBytes);
  ~BackupFile();
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;
  void write(std::string_view tarPiece);
  // Flushes, syncs and links the file under its final name; the file's size.
  std::uint64_t finish();

 private:
  void append(std::string_view bytes);
  void publish();

  std::filesystem::path path_;
  std::string tempName_;  // set only where the file system has no unnamed files
  std::uint64_t maxBytes_;
  std::uint64_t written_ = 0;
  int fd_ = -1;
  GzipWriter gzip_;
};

// Streams an export into a backup file; on a failure the export is closed and no file remains.
awaitable<std::uint64_t> writeBackup(ByteSource& exportTar, std::filesystem::path path,
                                     std::uint64_t maxBytes);

// The tar inside a backup file, decompressed as it is pulled. A missing file throws 404 with the
// system's message when constructed, before anything else is touched.
class GunzipFileSource : public ByteSource {
 public:
  explicit GunzipFileSource(const std::filesystem::path& path);
  ~GunzipFileSource() override;
  std::optional<std::string> pull();
  awaitable<std::optional<std::string>> read() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::agent::files
