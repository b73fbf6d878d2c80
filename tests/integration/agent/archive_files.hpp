// Whole archives as maps of file name to content, for tests that compare what went into a
// volume with what came out of it.
#pragma once

#include "unit/agent/archive_builders.hpp"

#include <map>
#include <string>
#include <vector>

namespace qv::test {

using Files = std::map<std::string, std::string>;

// `zip` selects the zip format; otherwise a pax tar.
inline std::string archiveOf(const Files& files, bool zip = false) {
  std::vector<qv::testing::Item> items;
  for (const auto& [name, content] : files) items.push_back({name, content});
  return qv::testing::makeArchive(items, zip ? ARCHIVE_FORMAT_ZIP : ARCHIVE_FORMAT_TAR_PAX_RESTRICTED);
}

// Regular files of a tar (or gzip of one) by name.
inline Files filesOf(const std::string& bytes) {
  Files out;
  struct archive* a = archive_read_new();
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    std::string content(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, content.data(), content.size());
    out[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return out;
}

}  // namespace qv::test
