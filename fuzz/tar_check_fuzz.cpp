// The archive check on arbitrary bytes. Input: one byte of options (strip, small limit, few
// entries, repair checksums, entries described rather than raw, GNU format for those), one byte
// of piece size, then the tar or the entry descriptions. Whatever is accepted must read back (with
// libarchive, an independent reader) as entries that obey every rule, the outcome must not depend on how the
// input was cut into pieces, and the output must pass the check again unchanged. No accepted
// entry passes through a symbolic link accepted before it.
#include "files/archive.hpp"
#include "files/paths.hpp"
#include "fuzz_check.hpp"
#include "qv/error.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace qv::agent::files;

namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Outcome {
  bool ok = false;
  std::string bytes;  // the output, or the error message
  bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view tar, TarCheckOptions options, std::size_t piece) {
  TarChecker checker(options);
  Outcome outcome;
  try {
    for (std::size_t at = 0; at < tar.size(); at += piece)
      outcome.bytes += checker.feed(tar.substr(at, piece));
    outcome.bytes += checker.finish();
    outcome.ok = true;
  } catch (const qv::Error& e) {
    QV_FUZZ_CHECK(e.status() == 400);
    outcome.bytes = e.message();
  }
  return outcome;
}

bool escapes(const std::string& path) {
  const auto normal = normaliseRelative(path);
  return normal == ".." || normal.starts_with("../");
}

// True when a parent of `path` (or, with `itself`, the path) is one of the links so far.
bool throughLink(const std::string& path, const std::set<std::string>& links, bool itself) {
  const auto normal = normaliseRelative(path);
  for (auto slash = normal.find('/'); slash != std::string::npos; slash = normal.find('/', slash + 1))
    if (links.contains(normal.substr(0, slash))) return true;
  return itself && links.contains(normal);
}

void checkEntry(archive_entry* entry, std::set<std::string>& links) {
  const char* rawName = archive_entry_pathname(entry);
  QV_FUZZ_CHECK(rawName != nullptr);
  const std::string name = rawName;
  QV_FUZZ_CHECK(!name.empty() && !name.starts_with('/'));
  for (const auto segment : splitSegments(name))
    QV_FUZZ_CHECK(segment != ".." && segment != ".quorvelin-transaction");
  QV_FUZZ_CHECK(!throughLink(name, links, false));
  // libarchive reports no file type for a hard link.
  if (const char* hard = archive_entry_hardlink(entry)) {
    QV_FUZZ_CHECK(*hard != '/' && !escapes(hard) && !throughLink(hard, links, true));
    return;
  }
  const auto type = archive_entry_filetype(entry);
  QV_FUZZ_CHECK(type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK);
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    QV_FUZZ_CHECK(target != nullptr && *target != '/');
    const auto slash = name.rfind('/');
    const auto parent = slash == std::string::npos ? std::string() : name.substr(0, slash);
    QV_FUZZ_CHECK(!escapes(parent.empty() ? std::string(target) : parent + "/" + target));
    // No climbing once the target has descended: past a link the names no longer tell where.
    bool descended = false;
    for (const auto segment : splitSegments(target)) {
      QV_FUZZ_CHECK(!(descended && segment == ".."));
      if (!segment.empty() && segment != "." && segment != "..") descended = true;
    }
    links.insert(normaliseRelative(name));
  }
}

void checkOutput(const std::string& tar, const TarCheckOptions& options) {
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  QV_FUZZ_CHECK(archive_read_open_memory(a, tar.data(), tar.size()) == ARCHIVE_OK);
  archive_entry* entry = nullptr;
  std::uint64_t entries = 0, bytes = 0;
  std::set<std::string> links;
  int r;
  while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    checkEntry(entry, links);
    ++entries;
    bytes += static_cast<std::uint64_t>(archive_entry_size(entry));
  }
  QV_FUZZ_CHECK(r == ARCHIVE_EOF);
  archive_read_free(a);
  QV_FUZZ_CHECK(entries <= options.maxEntries && bytes <= options.limit);
}

// Rewrites the checksum of every block the parser will take for a header, so that mutations of
// header fields reach the rules behind the checksum instead of stopping there.
std::string withRepairedChecksums(std::string tar) {
  std::size_t at = 0;
  while (at + 512 <= tar.size()) {
    char* block = tar.data() + at;
    if (std::all_of(block, block + 512, [](char c) { return c == 0; })) break;
    std::fill(block + 148, block + 156, ' ');
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(block[i]);
    std::snprintf(block + 148, 8, "%06o", sum);
    std::uint64_t size = 0;
    for (int i = 124; i < 136 && block[i] >= '0' && block[i] <= '7'; ++i) size = size * 8 + (block[i] - '0');
    at += 512 + (size + 511) / 512 * 512;
  }
  return tar;
}

la_ssize_t appendTo(archive*, void* out, const void* buffer, std::size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Entries described one per line: a type character ('0' file, '1' hard link, '2' symlink,
// '5' directory, '3' device, '6' fifo), the name, then after \x01 the link target or file data.
std::string structuredTar(std::string_view lines, bool gnu) {
  std::string out;
  archive* a = archive_write_new();
  gnu ? archive_write_set_format_gnutar(a) : archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const auto line : splitLines(lines)) {
    if (line.size() < 2) continue;
    const auto split = line.find('\x01', 1);
    const std::string name(
        line.substr(1, split == std::string_view::npos ? std::string_view::npos : split - 1));
    const std::string rest(split == std::string_view::npos ? std::string_view() : line.substr(split + 1));
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_perm(e, 0644);
    const char type = line[0];
    archive_entry_set_filetype(e, type == '2'   ? AE_IFLNK
                                  : type == '5' ? AE_IFDIR
                                  : type == '3' ? AE_IFCHR
                                  : type == '6' ? AE_IFIFO
                                                : AE_IFREG);
    if (type == '1') archive_entry_copy_hardlink(e, rest.c_str());
    if (type == '2') archive_entry_copy_symlink(e, rest.c_str());
    const bool data = type != '1' && type != '2' && type != '5' && type != '3' && type != '6';
    if (data) archive_entry_set_size(e, static_cast<la_int64_t>(rest.size()));
    if (archive_write_header(a, e) >= ARCHIVE_WARN && data) archive_write_data(a, rest.data(), rest.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const TarCheckOptions options{.stripVolume = (data[0] & 1) != 0,
                                .limit = (data[0] & 2) ? 4096 : 10 * kGiB,
                                .maxEntries = (data[0] & 4) ? 4 : kArchiveEntryLimit};
  const std::size_t piece = data[1] + 1;
  std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] & 16)
    input = structuredTar(input, (data[0] & 32) != 0);
  else if (data[0] & 8)
    input = withRepairedChecksums(std::move(input));
  const std::string_view tar = input;

  const auto whole = run(tar, options, tar.size() + 1);
  QV_FUZZ_CHECK(run(tar, options, piece) == whole);
  if (!whole.ok) return 0;
  checkOutput(whole.bytes, options);
  TarCheckOptions again = options;
  again.stripVolume = false;
  QV_FUZZ_CHECK(run(whole.bytes, again, whole.bytes.size() + 1) == whole);
  return 0;
}
