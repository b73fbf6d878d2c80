/*
 * Serves a zip's bytes from memory or from an unlinked temporary file. FileZip is filled by
 * append, which advances size_, and reads are clamped to that size; both use explicit offsets, so
 * they share no file position.
 */
#include "files/zip_bytes.hpp"

#include "qv/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::agent::files {

void MemoryZip::readInto(std::uint64_t offset, std::size_t length, std::string& out) const {
  out.clear();
  if (offset < bytes_.size()) out.append(bytes_.substr(static_cast<std::size_t>(offset), length));
}

FileZip::FileZip(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error::fromSystem(ec);
  std::string pattern = (dir / "upload-XXXXXX").string();
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw Error::fromErrno(errno);
  // Nameless from here on, so a crash leaves nothing behind.
  ::unlink(pattern.c_str());
}

FileZip::~FileZip() {
  if (fd_ >= 0) ::close(fd_);
}

void FileZip::append(std::string_view piece) {
  while (!piece.empty()) {
    // A write may take only part of the piece. size_ grows by what was really written, so it is
    // also the right offset for the next round.
    const auto n = ::pwrite(fd_, piece.data(), piece.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::fromErrno(errno);
    piece.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
}

void FileZip::readInto(std::uint64_t offset, std::size_t length, std::string& out) const {
  out.clear();
  if (offset >= size_) return;
  // Clamped before the resize, so an oversized request does not allocate more than the file can
  // fill.
  if (length > size_ - offset) length = static_cast<std::size_t>(size_ - offset);
  out.resize(length);
  std::size_t got = 0;
  while (got < length) {
    const auto n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::fromErrno(errno);
    // The file ended early; the final resize drops the unfilled part.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
}

}  // namespace qv::agent::files
