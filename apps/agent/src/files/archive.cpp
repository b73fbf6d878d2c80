#include "files/archive.hpp"

#include "files/paths.hpp"

#include <algorithm>
#include <vector>

namespace qv::agent::files {

namespace {

constexpr std::string_view kVolumePrefix = "vol/";

Error unsafePath() {
  return Error("Unsafe archive path", 400);
}
Error unsafeLink() {
  return Error("Unsafe archive link", 400);
}

// "a/b/c" gives "a/b" and "c" gives an empty view. The result points into name, which must outlive
// it.
std::string_view parentOf(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

}  // namespace

// Works on the text alone and knows nothing of links. "a/./b//../c" becomes "a/c", and "/a" loses
// its slash. A ".." with nothing left to remove is kept, so "a/../../b" becomes "../b" and callers
// can see that the path climbs out. An empty result means the root.
std::string normaliseRelative(std::string_view path) {
  std::vector<std::string_view> kept;
  for (const auto segment : splitSegments(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." && !kept.empty() && kept.back() != "..")
      kept.pop_back();
    else
      kept.push_back(segment);
  }
  std::string out;
  for (const auto segment : kept) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// Rewrites link paths as seen from dir. For dir "a/b", the link "a/b/c" becomes "c", while "a" or
// "a/b" becomes "", meaning that dir itself lies behind a link. "a/bc" is left out, because the
// comparison includes the slash.
std::set<std::string> linksUnder(const std::set<std::string>& links, std::string_view dir) {
  if (dir.empty()) return links;
  const std::string inside = std::string(dir) + "/";
  std::set<std::string> out;
  for (const auto& link : links) {
    if (link == dir || inside.starts_with(link + "/"))
      out.insert("");
    else if (link.starts_with(inside))
      out.insert(link.substr(inside.size()));
  }
  return out;
}

TarChecker::TarChecker(TarCheckOptions options) : options_(options) {}

// The result can be empty, for instance when the piece ends inside a header; that does not mean
// the archive has ended.
std::string TarChecker::feed(std::string_view piece) {
  parser_.feed(piece);
  return writer_.take();
}

std::string TarChecker::finish() {
  // The parser finishes before the writer closes the archive, so an error at the end of the input
  // leaves the output without its ending.
  parser_.finish();
  writer_.close();
  return writer_.take();
}

std::string TarChecker::checkedName(std::string name) const {
  if (name.empty() || name.starts_with('/') || name.find('\0') != std::string::npos) throw unsafePath();
  // Whole segments are compared, at any depth: "a..b" passes, but "a/../b" is refused even though
  // it would stay inside the root.
  for (const auto segment : splitSegments(name))
    if (segment == ".." || segment == ".quorvelin-transaction") throw unsafePath();
  return name;
}

// Links come from two places: those this archive has brought so far, and those the caller says are
// already at the destination.
bool TarChecker::isLink(const std::string& path) const {
  return links_.contains(path) || options_.existingLinks.contains(path);
}

// `path` is normalised; with `includingItself` the whole path counts, not only its parents.
void TarChecker::checkNotThroughLink(std::string_view path, bool includingItself) const {
  // The empty path stands for the root, as linksUnder reports it; if the root is behind a link, no
  // entry can be accepted.
  if (isLink("")) throw unsafeLink();
  // For "a/b/c" this tests "a" and "a/b"; the full path is tested only when includingItself is
  // set.
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (isLink(std::string(path.substr(0, slash)))) throw unsafeLink();
  if (includingItself && isLink(std::string(path))) throw unsafeLink();
}

void TarChecker::checkLink(const TarEntry& entry, std::string& target) const {
  const bool hard = entry.kind == TarEntry::Kind::Hardlink;
  if (target.empty() || target.find('\0') != std::string::npos) throw unsafeLink();
  if (hard) {
    // Hard-link targets name other entries, so they follow the entries' own naming.
    std::replace(target.begin(), target.end(), '\\', '/');
    if (options_.stripVolume) {
      if (!target.starts_with(kVolumePrefix)) throw Error("Invalid backup root", 400);
      target.erase(0, kVolumePrefix.size());
    }
  }
  if (!hard && options_.ownLinks) {
    // An absolute link is written as a link, and the engine and the helpers resolve it inside a
    // container. The engine refuses to write a relative one that climbs out of the volume, so
    // such a link is named for the user to remove.
    if (target.starts_with('/')) return;
    const auto parent = parentOf(entry.name);
    const auto destination = normaliseRelative(parent.empty() ? target : std::string(parent) + "/" + target);
    if (destination == ".." || destination.starts_with("../"))
      throw Error("The link \"" + entry.name +
                      "\" points outside the project's files. Remove or change it, then try again.",
                  400);
    return;
  }
  if (target.starts_with('/')) throw unsafeLink();
  // Past a link, ".." climbs from wherever the link led, which the names do not show.
  bool descended = false;
  for (const auto segment : splitSegments(target)) {
    if (segment == "..") {
      if (hard || descended) throw unsafeLink();
    } else if (!segment.empty() && segment != ".") {
      descended = true;
    }
  }
  // A hard link to a symbolic link is a second symbolic link, read from another directory.
  if (hard) checkNotThroughLink(normaliseRelative(target), true);
  const auto parent = parentOf(entry.name);
  const auto destination =
      normaliseRelative(hard || parent.empty() ? target : std::string(parent) + "/" + target);
  // A hard link to the root would be a link to a directory.
  if (destination == ".." || destination.starts_with("../") || (hard && destination.empty()))
    throw unsafeLink();
}

void TarChecker::entry(const TarEntry& in) {
  // Cleared first, so that data following an entry that is skipped here is not written under the
  // previous header.
  passData_ = false;
  std::string name = in.name;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (options_.stripVolume) {
    // The volume's own root entry has no name left once the prefix is gone, so it is dropped
    // without being counted.
    if (name == "vol" || name == "vol/") return;
    if (!name.starts_with(kVolumePrefix)) throw Error("Invalid backup root", 400);
    name.erase(0, kVolumePrefix.size());
  }
  // Some readers take a trailing slash for a directory and would read a file's data as headers.
  if (name.ends_with('/') && in.kind != TarEntry::Kind::Directory) throw unsafePath();
  TarEntry out = in;
  out.name = checkedName(std::move(name));
  const std::string normal = normaliseRelative(out.name);
  checkNotThroughLink(normal, false);
  ++entries_;
  // Compares the size with the room left instead of adding first, as a huge declared size could
  // overflow the sum. With a limit of 100 and 70 declared, 30 passes and 31 does not.
  if (entries_ > options_.maxEntries || in.size > options_.limit - std::min(declared_, options_.limit))
    throw Error("Archive exceeds storage or entry limit", 400);
  declared_ += in.size;
  if (in.kind == TarEntry::Kind::Other) throw Error("Unsupported archive entry", 400);
  // Passes out.linkName by reference, so the rewritten target is what the header below carries.
  if (in.kind == TarEntry::Kind::Symlink || in.kind == TarEntry::Kind::Hardlink) checkLink(out, out.linkName);
  // Recorded before later entries are checked, so none of them can be placed beneath this link.
  // Hard links need no record, because one that points to a known link has been refused.
  if (in.kind == TarEntry::Kind::Symlink) links_.insert(normal);
  writer_.header(out);
  passData_ = in.kind == TarEntry::Kind::File;
}

void TarChecker::data(std::string_view piece) {
  if (passData_) writer_.data(piece);
}

// --- pull adapter ------------------------------------------------------------------------------

CheckedTarSource::CheckedTarSource(ByteSource& input, TarCheckOptions options)
    : input_(input), checker_(options) {}

awaitable<std::optional<std::string>> CheckedTarSource::read() {
  try {
    co_return co_await pull();
  } catch (...) {
    done_ = true;
    input_.close();
    throw;
  }
}

awaitable<std::optional<std::string>> CheckedTarSource::pull() {
  while (!done_) {
    std::optional<std::string> piece = co_await input_.read();
    if (!piece) {
      done_ = true;
      auto rest = checker_.finish();
      if (rest.empty()) co_return std::nullopt;
      co_return rest;
    }
    auto out = checker_.feed(*piece);
    if (!out.empty()) co_return out;
  }
  co_return std::nullopt;
}

// --- editor read -------------------------------------------------------------------------------

void FirstFileReader::entry(const TarEntry& entry) {
  // Directories and links before the first regular file are passed over, and everything after it
  // is ignored.
  if (found_ || entry.kind != TarEntry::Kind::File) return;
  // The declared size is tested before the memory is reserved. A file of exactly maxBytes_ is
  // accepted.
  if (entry.size > maxBytes_) throw Error("file is too large to open in the editor", 413);
  found_ = collecting_ = true;
  content_.reserve(static_cast<std::size_t>(entry.size));
}

void FirstFileReader::data(std::string_view piece) {
  if (collecting_) content_.append(piece);
}

void FirstFileReader::entryEnd() {
  if (!collecting_) return;
  collecting_ = false;
  // Set only at the end of the entry, so an archive cut off within the file leaves found_ true and
  // complete_ false. An empty file ends up complete with empty content.
  complete_ = true;
}

}  // namespace qv::agent::files
