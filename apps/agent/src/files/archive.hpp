// Archives on their way into a volume: every tar that is installed passes through the checker,
// entry by entry, while it streams; nothing is held whole. Rejections are qv::Error 400.
#pragma once

#include "files/tar.hpp"
#include "qv/byte_source.hpp"
#include "qv/error.hpp"
#include "qv/text.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv::agent::files {

inline constexpr std::uint64_t kArchiveEntryLimit = 100'000;
inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct TarCheckOptions {
  // The input is a volume export: entries "vol/..." lose that prefix; "vol" itself is skipped.
  bool stripVolume = false;
  // Largest sum of declared entry sizes, in bytes (the volume's quota).
  std::uint64_t limit = 10 * kGiB;
  std::uint64_t maxEntries = kArchiveEntryLimit;
  // Symbolic links already where the archive goes (normalised relative paths, "" for the target
  // itself): no entry may pass through them.
  std::set<std::string> existingLinks;
  // The archive is the volume's own content (its copy before a merge, a backup taken of it):
  // its symbolic links keep their targets wherever they point, as they did in the volume, and
  // no entry may pass through them. A link to "/" made in a console must not make the backup
  // that holds it impossible to restore, nor every later upload fail.
  bool ownLinks = false;
};

// Push filter: feed() input pieces and pass on what it returns; finish() at the input's end
// returns the rest. Refused paths, links, kinds, sizes and counts throw; a failed checker
// refuses any further input. The link rules are lexical, so they hold only while every path
// they reason about is made of real directories: no entry may pass through a symbolic link (the
// archive's own or an existing one), a symbolic link's target climbs ("..") only before it
// descends, and a hard link may not name a symbolic link or a path through one.
class TarChecker : private TarParser::Handler {
 public:
  explicit TarChecker(TarCheckOptions options);
  std::string feed(std::string_view piece);
  std::string finish();
  std::uint64_t entries() const { return entries_; }
  std::uint64_t declaredBytes() const { return declared_; }
  // The symbolic links accepted so far, normalised.
  const std::set<std::string>& links() const { return links_; }

 private:
  void entry(const TarEntry& entry) override;
  void data(std::string_view piece) override;
  void entryEnd() override {}
  std::string checkedName(std::string name) const;
  void checkLink(const TarEntry& entry, std::string& target) const;
  bool isLink(const std::string& path) const;
  void checkNotThroughLink(std::string_view path, bool includingItself) const;

  TarCheckOptions options_;
  TarParser parser_{*this};
  TarWriter writer_;
  bool passData_ = false;
  std::uint64_t entries_ = 0;
  std::uint64_t declared_ = 0;
  std::set<std::string> links_;
};

// Pull adapter over the checker for the engine's archive upload. Takes its input from a request
// body or an export, closing it on a failure; the input must outlive this object. read() throws
// the check's error, which aborts the upload.
class CheckedTarSource : public ByteSource {
 public:
  CheckedTarSource(ByteSource& input, TarCheckOptions options);
  awaitable<std::optional<std::string>> read() override;
  const TarChecker& checker() const { return checker_; }

 private:
  awaitable<std::optional<std::string>> pull();

  ByteSource& input_;
  TarChecker checker_;
  bool done_ = false;
};

// Volume-relative links as an archive unpacked into the volume directory `dir` ("" for the
// root) sees them: a link on the way to `dir` becomes "", links elsewhere drop out.
std::set<std::string> linksUnder(const std::set<std::string>& links, std::string_view dir);

// Lexical normalisation of a relative path: "." and empty segments dropped, ".." taking away the
// segment before it; a ".." with nothing to take away stays at the front ("../x").
std::string normaliseRelative(std::string_view path);

// The editor's read of a path: the first regular file of the engine's archive. Larger than
// `maxBytes` throws 413 "file is too large to open in the editor"; no regular file gives
// found == false and empty content.
class FirstFileReader : private TarParser::Handler {
 public:
  explicit FirstFileReader(std::uint64_t maxBytes = 1 << 20) : maxBytes_(maxBytes) {}
  void feed(std::string_view piece) { parser_.feed(piece); }
  void finish() { parser_.finish(); }
  // True once the file is complete; the rest of the stream need not be read.
  bool complete() const { return complete_; }
  bool found() const { return found_; }
  const std::string& content() const { return content_; }

 private:
  void entry(const TarEntry& entry) override;
  void data(std::string_view piece) override;
  void entryEnd() override;

  std::uint64_t maxBytes_;
  TarParser parser_{*this};
  bool found_ = false, collecting_ = false, complete_ = false;
  std::string content_;
};

// A file's content is shown as binary (not decoded) when it holds a zero byte or is not valid
// UTF-8: the reply is JSON, which carries text only.
inline bool isBinaryContent(std::string_view content) {
  return content.find('\0') != std::string_view::npos || !text::isValidUtf8(content);
}

}  // namespace qv::agent::files
