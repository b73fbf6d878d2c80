// Tars and zips made and read with libarchive, so the agent's own parser and writer are checked
// against an independent implementation; plus byte patches for archives no writer would make.
#pragma once

#include "qv/async.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::testing {

// One entry for makeArchive(), written in list order. `link` is read only for symlinks and when
// `hard` is set.
struct Item {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;  // AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFBLK, AE_IFIFO
  std::string link;          // symlink target, or hard-link target when `hard`
  bool hard = false;
  unsigned mode = 0644;
};

// libarchive's write callback; `out` is the string given to archive_write_open. Returning the full
// length tells libarchive that nothing is left to write again.
inline la_ssize_t appendTo(archive*, void* out, const void* buffer, std::size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// `format` is an ARCHIVE_FORMAT_* code (tar flavours or ARCHIVE_FORMAT_ZIP); `options` as for
// archive_write_set_options ("zip:compression=store").
inline std::string makeArchive(const std::vector<Item>& items, int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED,
                               const char* options = nullptr) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format(a, format);
  // Zero turns output blocking off, so the result is not padded to a full block.
  archive_write_set_bytes_per_block(a, 0);
  if (options && archive_write_set_options(a, options) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const auto& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, item.name.c_str());
    archive_entry_set_filetype(e, item.type);
    archive_entry_set_perm(e, item.mode);
    // A fixed time keeps the clock out of the archive's bytes.
    archive_entry_set_mtime(e, 1'700'000'000, 0);
    // The size goes into the header, so it must be known before any data is written.
    if (item.type == AE_IFREG) archive_entry_set_size(e, static_cast<std::int64_t>(item.data.size()));
    if (item.type == AE_IFLNK) archive_entry_copy_symlink(e, item.link.c_str());
    if (item.hard) archive_entry_copy_hardlink(e, item.link.c_str());
    if (item.type == AE_IFCHR || item.type == AE_IFBLK) archive_entry_set_rdev(e, 0x0101);
    // Codes below ARCHIVE_WARN are failures. A mere warning is let through, since the entry is
    // still written.
    if (archive_write_header(a, e) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
    if (!item.data.empty()) archive_write_data(a, item.data.data(), item.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive, such as a zip's central directory, through appendTo().
  // `out` is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// `size` is what the header declares and `data` is what could be read, so a test can compare the
// two.
struct ReadItem {
  std::string name;
  std::string data;
  unsigned type = 0;
  std::string symlink, hardlink;
  unsigned perm = 0;
  std::int64_t size = 0;
};

// Every entry as libarchive reads it.
inline std::vector<ReadItem> readTar(const std::string& tar) {
  std::vector<ReadItem> items;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, tar.data(), tar.size()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  archive_entry* e = nullptr;
  int r;
  // An entry with a warning is still kept. Any other code ends the loop, and the check after it
  // separates a normal end from an error.
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    ReadItem item;
    item.name = archive_entry_pathname(e);
    item.type = archive_entry_filetype(e);
    item.perm = archive_entry_perm(e);
    item.size = archive_entry_size(e);
    // The getter returns null for an entry that is no symlink, and a std::string cannot be
    // assigned from null.
    if (archive_entry_symlink(e)) item.symlink = archive_entry_symlink(e);
    if (archive_entry_hardlink(e)) item.hardlink = archive_entry_hardlink(e);
    char buffer[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0)
      item.data.append(buffer, static_cast<std::size_t>(n));
    items.push_back(std::move(item));
  }
  const bool clean = r == ARCHIVE_EOF;
  // The message belongs to the archive object, so it is copied before that is freed.
  const std::string error = clean ? "" : archive_error_string(a);
  archive_read_free(a);
  if (!clean) throw std::runtime_error("libarchive could not read the tar: " + error);
  return items;
}

inline std::vector<std::string> namesOf(const std::vector<ReadItem>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name);
  return names;
}

// Little-endian field patches for zips.
inline void putU16(std::string& b, std::size_t at, std::uint16_t v) {
  // The low byte goes first: 0x1234 is stored as 34 12. Bytes are overwritten in place, so both
  // positions must already exist in the string.
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
// The low half goes first, so 0x11223344 is stored as 44 33 22 11.
inline void putU32(std::string& b, std::size_t at, std::uint32_t v) {
  putU16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  putU16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// Offsets of every central-directory header, in order.
inline std::vector<std::size_t> centralHeaders(const std::string& zip) {
  std::vector<std::size_t> found;
  // The headers are found by signature alone, so the files packed into the zip must not contain
  // these four bytes themselves.
  for (auto at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4))
    found.push_back(at);
  return found;
}

// Searched from the back because the end record closes the archive. The result is npos when there
// is none.
inline std::size_t endRecord(const std::string& zip) {
  return zip.rfind("PK\x05\x06");
}

// Runs an awaitable to its end on a private io_context.
template <class T>
T runAwaitable(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  // The handler runs inside io.run(), so the locals it captures by reference are still alive. On
  // failure asio passes a default-made T beside the exception, which is why the value is kept only
  // without one.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace qv::testing
