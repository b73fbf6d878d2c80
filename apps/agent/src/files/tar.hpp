// Tar streams in pieces. The reader is our own push parser: archive bytes arrive from a request
// body or the engine as a coroutine feeds them, and libarchive's reader would need a blocking
// pull callback (and so a thread per stream) to take them. The writer is libarchive's, which is
// push-shaped already and handles long names and large sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent::files {

struct TarEntry {
  enum class Kind { File, Directory, Symlink, Hardlink, Other };
  Kind kind = Kind::File;
  char typeflag = '0';
  std::string name;
  std::string linkName;    // symbolic or hard link target
  std::uint64_t size = 0;  // bytes of data that follow (0 for entries that carry none)
  std::uint32_t mode = 0644;
  std::int64_t uid = 0, gid = 0, mtime = 0;
  std::string uname, gname;
};

// Push parser: feed() pieces of any size; the handler sees each entry, then its data.
// Understands ustar, GNU (long names, base-256 numbers) and pax extended headers; extended-header
// content is held in memory up to 1 MiB. Errors are qv::Error 400; a failed parser stays failed.
class TarParser {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void entry(const TarEntry& entry) = 0;
    virtual void data(std::string_view piece) = 0;
    virtual void entryEnd() = 0;
  };

  explicit TarParser(Handler& handler) : handler_(handler) {}
  void feed(std::string_view piece);
  // End of input; throws when it stopped inside a header or an entry's data.
  void finish();
  // The end-of-archive block was seen; later input is ignored.
  bool ended() const { return state_ == State::End; }

 private:
  enum class State { Header, Body, Padding, End };
  void onHeader();
  TarEntry entryFrom(std::string_view block, char type, std::uint64_t size);
  void startBody(std::uint64_t size, bool meta);
  void endBody();
  void applyMeta();
  void failIfFailed() const;

  Handler& handler_;
  State state_ = State::Header;
  bool failed_ = false;
  std::string block_;
  std::uint64_t remaining_ = 0;
  std::uint64_t padding_ = 0;
  bool meta_ = false;
  char metaType_ = 0;
  std::string metaData_;
  // Overrides from extended headers for the next entry.
  struct Pending {
    std::optional<std::string> path, linkPath, longName, longLink, uname, gname;
    std::optional<std::uint64_t> size, uid, gid;
    std::optional<std::int64_t> mtime;
    bool sparse = false;
  };
  Pending pending_;
};

// libarchive pax writer into memory: take() hands on what has been produced so far.
class TarWriter {
 public:
  TarWriter();
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Directories, links and other kinds are written without data whatever entry.size says.
  void header(const TarEntry& entry);
  void data(std::string_view piece);
  // Writes the end-of-archive blocks.
  void close();
  // Gives up without finishing the current entry; nothing more is produced. The destructor does
  // this when close() did not run, so a failed stream is never padded out to its declared sizes.
  void abandon();
  std::string take();
  // Appends what has been produced so far to `out`, keeping this writer's buffer for the next.
  void takeInto(std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One regular file as a whole tar (the editor's write).
std::string singleFileTar(std::string_view name, std::string_view content, std::uint32_t mode = 0644);

}  // namespace qv::agent::files
