// Where a zip's bytes are read from: a buffer, or a file an upload was streamed into so that
// any number of uploads costs no more memory than one read piece each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::agent::files {

class ZipBytes {
 public:
  virtual ~ZipBytes() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `length` bytes at `offset` into `out`, replacing its content; fewer only at the end.
  // The buffer's room is reused, so a reader pulling piece after piece allocates once.
  virtual void readInto(std::uint64_t offset, std::size_t length, std::string& out) const = 0;
  std::string read(std::uint64_t offset, std::size_t length) const {
    std::string out;
    readInto(offset, length, out);
    return out;
  }
};

// Bytes that the caller keeps alive.
class MemoryZip : public ZipBytes {
 public:
  explicit MemoryZip(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void readInto(std::uint64_t offset, std::size_t length, std::string& out) const override;

 private:
  std::string_view bytes_;
};

// An unnamed file in `dir` (created when missing) that is gone once this object is.
class FileZip : public ZipBytes {
 public:
  explicit FileZip(const std::filesystem::path& dir);
  ~FileZip() override;
  FileZip(const FileZip&) = delete;
  FileZip& operator=(const FileZip&) = delete;
  void append(std::string_view piece);
  std::uint64_t size() const override { return size_; }
  void readInto(std::uint64_t offset, std::size_t length, std::string& out) const override;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace qv::agent::files
