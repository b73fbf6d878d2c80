// Path rules shared by the file browser, archives, uploads and deployments: every path that comes
// from outside is reduced to plain relative segments before it names anything in a volume.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent::files {

// Names beginning with this are the agent's own control files inside a volume.
inline constexpr std::string_view kReservedPrefix = ".quorvelin-";

// The file-browser path normaliser: backslashes as "/", leading slashes, empty and "." segments
// dropped; "..", a reserved segment or a NUL throws Error 400 "invalid path". "" is the root.
std::string safeRel(std::string_view path);

// A file name safe inside a quoted Content-Disposition value; `fallback` when nothing is left.
std::string safeDispositionFilename(std::string_view name, std::string_view fallback);

// "<last segment>.tar" for a download of `rel` (already through safeRel); "volume.tar" for the root.
std::string downloadFileName(std::string_view rel);

// "/"-separated segments with the empty and "." ones dropped (no other checks).
std::string tidyRelative(std::string_view path);

// Splits on "/" (empty segments included).
std::vector<std::string_view> splitSegments(std::string_view path);

// True when a segment of `path` ("/"-separated) begins with the reserved prefix.
bool hasReservedSegment(std::string_view path);

// One line of a directory listing.
struct DirEntry {
  std::string name;
  bool directory = false;
  std::uint64_t size = 0;
  bool operator==(const DirEntry&) const = default;
};

// Reads the listing script's output ("d 0 <name>" / "f <size> <name>" lines, CR LF from a
// terminal): other lines are ignored; directories first, then by name, case folded.
std::vector<DirEntry> parseListing(std::string_view output);

}  // namespace qv::agent::files
