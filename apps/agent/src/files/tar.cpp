/*
 * Reads tar archives pushed in as pieces of any size, and writes archives into memory through
 * libarchive. In the parser, feed() moves between states: a full 512-byte block goes to onHeader,
 * which ends the archive, starts an extended header or announces an entry. startBody then sets the
 * byte counts, and endBody either closes the entry or stores overrides for the next one. The
 * writer expects header(), then exactly that entry's data, and close() at the end; libarchive
 * delivers its output through a callback into a buffer that take() empties.
 */
#include "files/tar.hpp"

#include "qv/error.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

namespace qv::agent::files {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMetaLimit = 1 << 20;
constexpr std::uint64_t kMaxNumber = std::uint64_t{1} << 62;
constexpr std::uint64_t kMaxOwner = 0xFFFFFFFF;

[[noreturn]] void invalid(const char* why) {
  throw Error(std::string("Invalid tar archive (") + why + ")", 400);
}

std::string_view field(std::string_view block, std::size_t offset, std::size_t length) {
  const auto raw = block.substr(offset, length);
  // A field that fills its whole width has no NUL; find() then returns npos and the full width is
  // kept.
  return raw.substr(0, raw.find('\0'));
}

// Octal digits between spaces and NULs, or GNU base-256; nullopt for a negative base-256 value.
std::optional<std::uint64_t> number(std::string_view block, std::size_t offset, std::size_t length) {
  auto raw = block.substr(offset, length);
  const auto first = static_cast<unsigned char>(raw[0]);
  // The high bit marks base-256, and the other bits are a big-endian number: 0x80, zeros, then
  // 0x01 0x00 is 256.
  if (first & 0x80) {
    if (first == 0xFF) return std::nullopt;
    std::uint64_t value = first & 0x7F;
    for (const char c : raw.substr(1)) {
      // Tested before the shift so that no bits fall off the top. The result can still pass
      // kMaxNumber by up to 255, which unsignedNumber catches.
      if (value > (kMaxNumber >> 8)) invalid("number out of range");
      value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
  }
  const auto begin = raw.find_first_not_of(std::string_view(" \0", 2));
  // A blank field is 0. Otherwise padding is cut from both ends, so "0000644" plus a NUL gives
  // 420; a space or NUL between digits is refused below.
  if (begin == std::string_view::npos) return 0;
  raw = raw.substr(begin, raw.find_last_not_of(std::string_view(" \0", 2)) - begin + 1);
  std::uint64_t value = 0;
  for (const char c : raw) {
    if (c < '0' || c > '7') invalid("bad number field");
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::uint64_t unsignedNumber(std::string_view block, std::size_t offset, std::size_t length) {
  const auto value = number(block, offset, length);
  if (!value || *value > kMaxNumber) invalid("number out of range");
  return *value;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nineteen digits stay below 10^19, which fits in 64 unsigned bits, so the loop cannot wrap.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > kMaxNumber) return std::nullopt;
  return value;
}

bool checksumMatches(std::string_view block) {
  const auto stored = number(block, 148, 8);
  std::uint64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool inField = i >= 148 && i < 156;
    // The checksum is defined with its own eight bytes taken as spaces.
    unsignedSum += inField ? 0x20 : static_cast<unsigned char>(block[i]);
    signedSum += inField ? 0x20 : static_cast<signed char>(block[i]);
  }
  // Some old writers summed signed bytes.
  return stored && (*stored == unsignedSum || static_cast<std::int64_t>(*stored) == signedSum);
}

TarEntry::Kind kindOf(char type, std::string_view name) {
  switch (type) {
    case '0':
    case '7':
      return TarEntry::Kind::File;
    case '\0':  // pre-POSIX archives marked directories only by the trailing slash
      return name.ends_with('/') ? TarEntry::Kind::Directory : TarEntry::Kind::File;
    case '1':
      return TarEntry::Kind::Hardlink;
    case '2':
      return TarEntry::Kind::Symlink;
    case '5':
      return TarEntry::Kind::Directory;
    default:
      return TarEntry::Kind::Other;
  }
}

// Header-only kinds carry no data whatever their size field says (as the engine's reader does).
std::uint64_t dataSize(TarEntry::Kind kind, char type, std::uint64_t declared) {
  switch (kind) {
    case TarEntry::Kind::File:
      return declared;
    case TarEntry::Kind::Other:
      // Devices and FIFOs have no data. An unknown type keeps its declared size, so the parser can
      // get past its data to the next header.
      return type == '3' || type == '4' || type == '6' ? 0 : declared;
    default:
      return 0;
  }
}

}  // namespace

void TarParser::failIfFailed() const {
  if (failed_) throw Error("Invalid tar archive (reading stopped after an error)", 400);
}

void TarParser::feed(std::string_view in) {
  failIfFailed();
  try {
    // Each pass uses up at least one byte: Body and Padding last only while their count is above
    // zero, since startBody and endBody deal with zero at once.
    while (!in.empty() && state_ != State::End) {
      if (state_ == State::Header) {
        const auto take = std::min(kBlock - block_.size(), in.size());
        block_.append(in.substr(0, take));
        in.remove_prefix(take);
        if (block_.size() == kBlock) {
          onHeader();
          block_.clear();
        }
      } else if (state_ == State::Body) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        if (meta_)
          metaData_.append(in.substr(0, take));
        else
          handler_.data(in.substr(0, take));
        remaining_ -= take;
        in.remove_prefix(take);
        if (remaining_ == 0) endBody();
      } else {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(padding_, in.size()));
        padding_ -= take;
        in.remove_prefix(take);
        if (padding_ == 0) state_ = State::Header;
      }
    }
  } catch (...) {
    // Exceptions from the handler land here as well. The counters may no longer match what was
    // consumed, so going on would misread the stream.
    failed_ = true;
    throw;
  }
}

void TarParser::finish() {
  failIfFailed();
  // A missing end-of-archive marker or final padding loses nothing.
  if (state_ == State::End || state_ == State::Padding || (state_ == State::Header && block_.empty())) return;
  failed_ = true;
  invalid("the archive ends inside an entry");
}

void TarParser::startBody(std::uint64_t size, bool meta) {
  meta_ = meta;
  remaining_ = size;
  // The outer modulo turns a full block of padding into none: size 1300 has 276 bytes in its last
  // block and needs 236, size 1024 needs 0.
  padding_ = (kBlock - size % kBlock) % kBlock;
  state_ = State::Body;
  if (size == 0) endBody();
}

void TarParser::endBody() {
  if (meta_)
    applyMeta();
  else
    handler_.entryEnd();
  state_ = padding_ ? State::Padding : State::Header;
}

void TarParser::onHeader() {
  const std::string_view block = block_;
  // One zero block is enough to end the archive. It must be tested before the checksum, which such
  // a block fails: the sum is 256 and the stored value 0.
  if (block.find_first_not_of('\0') == std::string_view::npos) {
    state_ = State::End;
    return;
  }
  if (!checksumMatches(block)) invalid("bad header checksum");
  const char type = block[156];
  const auto size = unsignedNumber(block, 124, 12);
  if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
    if (size > kMetaLimit) invalid("extended header too large");
    metaType_ = type;
    metaData_.clear();
    startBody(size, true);
    return;
  }
  const auto entry = entryFrom(block, type, size);
  handler_.entry(entry);
  // entry.size, not the header's own field, sets the body length: a pax size may replace it, and a
  // directory or link has no data.
  startBody(entry.size, false);
}

TarEntry TarParser::entryFrom(std::string_view block, char type, std::uint64_t size) {
  // Taken and cleared in one step, so the overrides apply to this entry alone. Until then they add
  // up, as several extended headers may precede one entry.
  const Pending pending = std::exchange(pending_, Pending{});
  std::string name(field(block, 0, 100));
  // GNU archives have a space after "ustar" instead of the NUL and use the prefix area for other
  // fields, so it must not be read as a path there.
  if (block.substr(257, 6) == std::string_view("ustar\0", 6)) {
    const auto prefix = field(block, 345, 155);
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  TarEntry entry;
  entry.typeflag = type;
  // A pax path wins over a GNU long name, and that over the header's name, whatever order they
  // arrived in.
  entry.name = pending.path ? *pending.path : pending.longName ? *pending.longName : name;
  entry.linkName = pending.linkPath   ? *pending.linkPath
                   : pending.longLink ? *pending.longLink
                                      : std::string(field(block, 157, 100));
  // Judged on the final name, so a trailing slash found only in an override still makes an
  // old-style entry a directory.
  entry.kind = pending.sparse ? TarEntry::Kind::Other : kindOf(type, entry.name);
  entry.size = dataSize(entry.kind, type, pending.size.value_or(size));
  entry.mode = static_cast<std::uint32_t>(unsignedNumber(block, 100, 8) & 07777);
  // value_or evaluates its argument, so the header's own field must be valid even when an override
  // replaces it.
  const auto uid = pending.uid.value_or(unsignedNumber(block, 108, 8));
  const auto gid = pending.gid.value_or(unsignedNumber(block, 116, 8));
  // Owners are 32-bit on Linux; larger ids could be neither applied nor written back readably.
  if (uid > kMaxOwner || gid > kMaxOwner) invalid("owner id out of range");
  entry.uid = static_cast<std::int64_t>(uid);
  entry.gid = static_cast<std::int64_t>(gid);
  entry.mtime = pending.mtime.value_or(static_cast<std::int64_t>(number(block, 136, 12).value_or(0)));
  entry.uname = pending.uname.value_or(std::string(field(block, 265, 32)));
  entry.gname = pending.gname.value_or(std::string(field(block, 297, 32)));
  return entry;
}

namespace {

// `pending` is auto& because Pending is a private type of TarParser that a free function cannot
// name. An empty text value drops the override, so the next source of that text is used, while an
// empty size, uid or gid is an error. Unknown keys are ignored.
void applyPaxRecord(std::string_view key, std::string_view value, auto& pending) {
  auto text = [&](std::optional<std::string>& slot) {
    if (value.empty())
      slot.reset();
    else
      slot = std::string(value);
  };
  auto num = [&](std::optional<std::uint64_t>& slot) {
    const auto parsed = decimal(value);
    if (!parsed) invalid("bad extended header number");
    slot = parsed;
  };
  if (key == "path") {
    text(pending.path);
  } else if (key == "linkpath") {
    text(pending.linkPath);
  } else if (key == "uname") {
    text(pending.uname);
  } else if (key == "gname") {
    text(pending.gname);
  } else if (key == "size") {
    num(pending.size);
  } else if (key == "uid") {
    num(pending.uid);
  } else if (key == "gid") {
    num(pending.gid);
  } else if (key == "mtime") {
    // Seconds with an optional fraction; times before 1970 are kept as 0.
    const auto whole = decimal(value.substr(0, value.find('.')));
    pending.mtime = whole ? static_cast<std::int64_t>(*whole) : 0;
  } else if (key.starts_with("GNU.sparse.")) {
    // The stored data is then not the file's plain content, so entryFrom reports the entry as
    // Other instead of File.
    pending.sparse = true;
  }
}

}  // namespace

void TarParser::applyMeta() {
  auto& pending = pending_;
  if (metaType_ == 'L' || metaType_ == 'K') {
    auto& slot = metaType_ == 'L' ? pending.longName : pending.longLink;
    slot = metaData_.substr(0, metaData_.find('\0'));
    return;
  }
  if (metaType_ == 'g') return;  // global defaults: every name we hand on comes from its own entry
  std::string_view data = metaData_;
  // A record is a length, a space, key=value and a newline, and the length counts all of it,
  // itself included. "12 path=a/b" with its newline is 12 bytes: space is 2, so the rest starts at
  // 3 and runs for 9.
  while (!data.empty()) {
    const auto space = data.find(' ');
    const auto length = space == std::string_view::npos ? std::nullopt : decimal(data.substr(0, space));
    // Guards the subtraction below, which would wrap for a length that ends at or before the
    // space, and keeps the record inside the data.
    if (!length || *length <= space + 1 || *length > data.size()) invalid("bad extended header");
    auto record = data.substr(space + 1, static_cast<std::size_t>(*length) - space - 1);
    data.remove_prefix(static_cast<std::size_t>(*length));
    if (!record.ends_with('\n')) invalid("bad extended header");
    record.remove_suffix(1);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) invalid("bad extended header");
    applyPaxRecord(record.substr(0, equals), record.substr(equals + 1), pending);
  }
}

// --- writer ------------------------------------------------------------------------------------

struct TarWriter::Impl {
  archive* a = nullptr;
  std::string out;
  bool abandoned = false;

  static la_ssize_t write(archive*, void* self, const void* buffer, std::size_t length) {
    auto* impl = static_cast<Impl*>(self);
    // Refusing makes libarchive stop rather than write the rest of an unfinished entry as zeros.
    if (impl->abandoned) return -1;
    impl->out.append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  }
  void requireOpen() const {
    if (!a) throw Error("Could not write the archive: it is already closed", 500);
  }
  [[noreturn]] void fail() const {
    const char* text = archive_error_string(a);
    throw Error(std::string("Could not write the archive: ") + (text ? text : "unknown error"), 500);
  }
};

TarWriter::TarWriter() : impl_(std::make_unique<Impl>()) {
  impl_->a = archive_write_new();
  if (!impl_->a) throw std::bad_alloc();
  if (archive_write_set_format_pax_restricted(impl_->a) != ARCHIVE_OK) impl_->fail();
  // Unblocked: every header and data piece is handed on at once instead of in 10 KiB records.
  archive_write_set_bytes_per_block(impl_->a, 0);
  // libarchive keeps this pointer for the callback. The Impl sits on the heap behind impl_, so its
  // address holds for the writer's life.
  if (archive_write_open(impl_->a, impl_.get(), nullptr, &Impl::write, nullptr) != ARCHIVE_OK) impl_->fail();
}

TarWriter::~TarWriter() {
  abandon();
}

void TarWriter::abandon() {
  if (!impl_->a) return;
  // Must be set before the free, which closes the archive and would call write(). Output already
  // buffered stays available to take(). After close() or an earlier abandon() the handle is null
  // and nothing happens.
  impl_->abandoned = true;
  archive_write_free(impl_->a);
  impl_->a = nullptr;
}

// The previous entry must have received all its declared bytes by now, as libarchive fills a short
// one with zeros.
void TarWriter::header(const TarEntry& entry) {
  impl_->requireOpen();
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  if (!e) throw std::bad_alloc();
  archive_entry_copy_pathname(e.get(), entry.name.c_str());
  switch (entry.kind) {
    case TarEntry::Kind::File:
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(entry.size));
      break;
    case TarEntry::Kind::Directory:
      archive_entry_set_filetype(e.get(), AE_IFDIR);
      break;
    case TarEntry::Kind::Symlink:
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_copy_symlink(e.get(), entry.linkName.c_str());
      break;
    case TarEntry::Kind::Hardlink:
      archive_entry_set_filetype(e.get(), AE_IFREG);
      archive_entry_copy_hardlink(e.get(), entry.linkName.c_str());
      break;
    case TarEntry::Kind::Other:
      throw Error("Unsupported archive entry", 400);
  }
  archive_entry_set_perm(e.get(), entry.mode & 07777);
  archive_entry_set_uid(e.get(), entry.uid);
  archive_entry_set_gid(e.get(), entry.gid);
  if (!entry.uname.empty()) archive_entry_copy_uname(e.get(), entry.uname.c_str());
  if (!entry.gname.empty()) archive_entry_copy_gname(e.get(), entry.gname.c_str());
  archive_entry_set_mtime(e.get(), static_cast<time_t>(entry.mtime), 0);
  // A warning means a name was stored as raw bytes rather than UTF-8: still written.
  if (archive_write_header(impl_->a, e.get()) < ARCHIVE_WARN) impl_->fail();
}

void TarWriter::data(std::string_view piece) {
  impl_->requireOpen();
  while (!piece.empty()) {
    const auto written = archive_write_data(impl_->a, piece.data(), piece.size());
    if (written < 0) impl_->fail();
    // Nothing accepted means the declared size is used up: 8 bytes for a 5-byte entry write 5,
    // then 0. Without this check the loop would not end.
    if (written == 0) throw Error("Could not write the archive: more data than the entry's size", 500);
    piece.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TarWriter::close() {
  impl_->requireOpen();
  // On failure the handle stays set and the destructor frees it. On success the last blocks are
  // still in the buffer, so one more take() is needed.
  if (archive_write_close(impl_->a) != ARCHIVE_OK) impl_->fail();
  archive_write_free(impl_->a);
  impl_->a = nullptr;
}

std::string TarWriter::take() {
  return std::exchange(impl_->out, std::string());
}

void TarWriter::takeInto(std::string& out) {
  out.append(impl_->out);
  impl_->out.clear();
}

std::string singleFileTar(std::string_view name, std::string_view content, std::uint32_t mode) {
  TarWriter writer;
  TarEntry entry;
  entry.name = std::string(name);
  entry.size = content.size();
  entry.mode = mode;
  entry.mtime = static_cast<std::int64_t>(std::time(nullptr));
  writer.header(entry);
  writer.data(content);
  // Closing comes before take(), or the end blocks would be missing from the result.
  writer.close();
  return writer.take();
}

}  // namespace qv::agent::files
