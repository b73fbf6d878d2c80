/*
 * Reduces path text to plain segments, builds download names and reads directory listings.
 * splitSegments does the cutting for the path functions, which differ in how they treat a segment:
 * tidyRelative drops empty and "." ones, safeRel also refuses some, and hasReservedSegment only
 * reports. The listing reader skips lines it cannot parse, while safeRel throws. Nothing here
 * touches the file system or keeps state between calls.
 */
#include "files/paths.hpp"

#include "qv/error.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qv::agent::files {

namespace {

bool isDispositionUnsafe(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '/';
}

char foldAscii(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Case-insensitive first, so "b" sorts between "A" and "C"; ties broken by the exact bytes.
bool nameBefore(const std::string& a, const std::string& b) {
  const auto folded = std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return foldAscii(x) < foldAscii(y); });
  // The reverse comparison is needed because neither name being smaller means they are equal when
  // folded. "README" and "readme" then fall to byte order, which puts "README" first.
  const auto foldedAfter = std::lexicographical_compare(
      b.begin(), b.end(), a.begin(), a.end(), [](char x, char y) { return foldAscii(x) < foldAscii(y); });
  if (folded || foldedAfter) return folded;
  return a < b;
}

}  // namespace

// The views point into `path`, so its text must outlive them. "a//b" gives "a", "" and "b"; an
// empty path gives one empty segment.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// ".." passes through unchanged; "./a//b/" becomes "a/b".
std::string tidyRelative(std::string_view path) {
  std::string out;
  for (const auto segment : splitSegments(path)) {
    if (segment.empty() || segment == ".") continue;
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

bool hasReservedSegment(std::string_view path) {
  for (const auto segment : splitSegments(path))
    if (segment.starts_with(kReservedPrefix)) return true;
  return false;
}

std::string safeRel(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw Error("invalid path", 400);
  if (path.size() > 4096) throw Error("path too long", 400);  // the system's own limit
  // Backslashes are turned before splitting, so "a\..\b" is seen as three segments and refused;
  // split as it came, it would be one harmless-looking name.
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string out;
  for (const auto segment : splitSegments(slashed)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.starts_with(kReservedPrefix)) throw Error("invalid path", 400);
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

std::string safeDispositionFilename(std::string_view name, std::string_view fallback) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (!isDispositionUnsafe(static_cast<unsigned char>(name[i]))) {
      out += name[i++];
      continue;
    }
    // A run of unsafe bytes becomes a single dash: a"/b gives a-b.
    out += '-';
    while (i < name.size() && isDispositionUnsafe(static_cast<unsigned char>(name[i]))) ++i;
  }
  // Dashes go from both ends first, then blanks. A name in double quotes has a dash at each end by
  // now and loses both; a name of slashes alone ends up empty and yields the fallback.
  const auto first = out.find_first_not_of('-');
  out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of('-') - first + 1);
  const auto begin = out.find_first_not_of(" \t");
  out =
      begin == std::string::npos ? std::string() : out.substr(begin, out.find_last_not_of(" \t") - begin + 1);
  return out.empty() ? std::string(fallback) : out;
}

std::string downloadFileName(std::string_view rel) {
  const auto slash = rel.rfind('/');
  const auto last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return safeDispositionFilename(last, "volume") + ".tar";
}

std::vector<DirEntry> parseListing(std::string_view output) {
  std::vector<DirEntry> entries;
  for (std::size_t start = 0; start < output.size();) {
    const auto newline = output.find('\n', start);
    const auto stop = newline == std::string_view::npos ? output.size() : newline;
    auto line = output.substr(start, stop - start);
    start = stop + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The shortest usable line is "f 0 a", five characters.
    if (line.size() < 5 || (line[0] != 'd' && line[0] != 'f') || line[1] != ' ') continue;
    // In "f 120 my file" this finds index 5: the digits are at 2 to 4 and the name is everything
    // after the space, so its own spaces survive.
    const auto space = line.find(' ', 2);
    if (space == std::string_view::npos || space == 2 || space + 1 >= line.size()) continue;
    std::uint64_t size = 0;
    const auto digits = line.substr(2, space - 2);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // from_chars stops at the first non-digit without an error, so the pointer check is what
    // refuses "12x"; overflow shows in ec.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    const bool directory = line[0] == 'd';
    entries.push_back({std::string(line.substr(space + 1)), directory, directory ? 0 : size});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.directory != b.directory) return a.directory;
    return nameBefore(a.name, b.name);
  });
  return entries;
}

}  // namespace qv::agent::files
