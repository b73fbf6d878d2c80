/*
 * Turns an uploaded zip into a tar stream in two stages. validateZip finds the end record in the
 * zip's tail, reads the central directory it points to and builds a ZipPlan from the entries
 * without decompressing anything. ZipTarSource then walks that plan in order, opening a libarchive
 * reader at each local header and passing the decompressed chunks through one TarWriter. Sizes are
 * checked in both stages: as declared while planning, as produced while converting. The plan's
 * offsets point into the zip it was made from, so both stages need the same bytes.
 */
#include "files/zip.hpp"

#include "files/paths.hpp"
#include "files/tar.hpp"
#include "qv/error.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

namespace qv::agent::files {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kLongestComment = 0xFFFF;
// A soft target for one pull: the loop stops once this much tar is gathered, so a piece can exceed
// it by about one decompressed chunk.
constexpr std::size_t kPiece = 256 * 1024;
constexpr std::size_t kReadBlock = 256 * 1024;
// Room for the entry limit with long names, extra fields and comments; it bounds the one part
// of a zip that is read whole.
constexpr std::uint64_t kCentralDirectoryLimit = std::uint64_t{16} << 20;

// Zip numbers are little-endian: the bytes 50 4b give 0x4b50. Going through unsigned char keeps
// bytes from 0x80 up from sign-extending into the result. Bounds are the caller's duty.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                            << 8);
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

Error invalidArchive() {
  return Error("Invalid archive or too many entries (10,000 maximum).", 400);
}
Error unsafeEntry() {
  return Error("Archive contains an unsafe path or symlink.", 400);
}
Error tooLarge() {
  return Error("Archive expands beyond the allowed size (64 MB per file, 512 MB total).", 400);
}
Error expands() {
  return Error("Archive expands beyond the allowed size.", 400);
}
Error damaged(const std::string& why) {
  return Error("The zip archive is damaged: " + why + ".", 400);
}

// The end record must end exactly at the end of the buffer, so a stray signature inside a
// comment or file data does not count; bounded to the longest comment before anything else runs.
std::size_t findEndRecord(std::string_view zip) {
  // Without this the unsigned subtractions below would wrap on a short buffer.
  if (zip.size() < kEndSize) throw invalidArchive();
  const std::size_t lowest =
      zip.size() >= kEndSize + kLongestComment ? zip.size() - kEndSize - kLongestComment : 0;
  // pos-- tests first and then decrements, so the start is one past the last possible position.
  // For a 22-byte zip pos starts at 1, the body sees 0, and the next test ends the loop.
  for (std::size_t pos = zip.size() - kEndSize + 1; pos-- > lowest;)
    if (u32(zip, pos) == kEndSignature && pos + kEndSize + u16(zip, pos + 20) == zip.size()) return pos;
  throw invalidArchive();
}

// The name is a view into the directory buffer, which must outlive the entries.
struct CentralEntry {
  std::string_view name;
  std::uint16_t flags;
  std::uint32_t size;
  std::uint32_t external;
  std::uint32_t localOffset;
};

std::vector<CentralEntry> readCentralDirectory(std::string_view directory) {
  std::vector<CentralEntry> entries;
  while (!directory.empty()) {
    if (directory.size() < kCentralSize || u32(directory, 0) != kCentralSignature) throw invalidArchive();
    // The fixed part is followed by name, extra field and comment, whose lengths sit at 28, 30 and
    // 32. A 9-byte name with neither of the others gives 46 + 9 = 55. It must fit in what remains
    // before substr and remove_prefix rely on it.
    const std::size_t length = kCentralSize + u16(directory, 28) + u16(directory, 30) + u16(directory, 32);
    if (length > directory.size()) throw invalidArchive();
    if (entries.size() == kZipEntryLimit) throw Error("Archive has too many entries.", 400);
    entries.push_back({directory.substr(kCentralSize, u16(directory, 28)), u16(directory, 8),
                       u32(directory, 24), u32(directory, 38), u32(directory, 42)});
    directory.remove_prefix(length);
  }
  return entries;
}

// The upper half of the external attributes holds the Unix mode, if the archiver stored one.
// 0x81A40000 gives 0x8000, a regular file; 0xA000 is a symlink and 0x4000 a directory. Without a
// mode the result is 0, which is handled as a file.
std::uint32_t fileType(const CentralEntry& entry) {
  return (entry.external >> 16) & 0xF000;
}

// Judges the name before tidyRelative sees it, so ".." is refused whatever tidying would make of
// it.
bool isUnsafeName(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.find('\0') != std::string_view::npos) return true;
  for (const auto segment : splitSegments(name))
    if (segment == ".." || segment.starts_with(kReservedPrefix)) return true;
  return false;
}

// Needs at least one file, since it takes the candidate folder from the first. "site/a.txt" and
// "site/b/c.txt" become "a.txt" and "b/c.txt"; one file outside "site/" leaves all names alone.
// The slash stays part of the prefix so that "site2/x" does not match.
void stripSingleTopFolder(std::vector<ZipFile>& files) {
  const auto slash = files.front().name.find('/');
  if (slash == std::string::npos) return;
  const std::string top = files.front().name.substr(0, slash + 1);
  for (const auto& file : files)
    if (!file.name.starts_with(top)) return;
  for (auto& file : files) file.name.erase(0, top.size());
}

ZipFile checkedFile(const ZipBytes& zip, const CentralEntry& entry, std::string name,
                    std::uint64_t cdOffset) {
  if (isUnsafeName(name) || fileType(entry) == 0xA000) throw unsafeEntry();
  name = tidyRelative(name);
  if (name.empty()) throw unsafeEntry();
  // Bit 0 of the general purpose flags marks an encrypted entry.
  if (entry.flags & 1) throw Error("Encrypted zip archives are not supported.", 400);
  if (entry.size > kZipFileLimit) throw tooLarge();
  // The local header has to fit in front of the central directory. The sum is made in 64 bits
  // because 0xFFFFFFF0 + 30 would wrap to 14 in 32.
  if (std::uint64_t{entry.localOffset} + kLocalSize > cdOffset) throw invalidArchive();
  const std::string signature = zip.read(entry.localOffset, 4);
  if (signature.size() != 4 || u32(signature, 0) != kLocalSignature) throw invalidArchive();
  return {std::move(name), entry.size, entry.localOffset};
}

}  // namespace

ZipPlan validateZip(std::string_view zip) {
  return validateZip(MemoryZip(zip));
}

ZipPlan validateZip(const ZipBytes& zip) {
  const std::uint64_t size = zip.size();
  // The end record can start at most 22 + 65,535 bytes before the end, so that is all that gets
  // read. For a zip of 100,000 bytes the tail starts at 34,443.
  const std::uint64_t tailAt = size > kEndSize + kLongestComment ? size - kEndSize - kLongestComment : 0;
  const std::string tail = zip.read(tailAt, static_cast<std::size_t>(size - tailAt));
  const auto inTail = findEndRecord(tail);
  const std::string_view record = std::string_view(tail).substr(inTail);
  const std::uint64_t end = tailAt + inTail;
  const auto total = u16(record, 10);
  // The two counts are entries overall and entries on this disk; they differ in a split archive.
  // The ZIP64 marker 0xFFFF is over the limit and is refused here too.
  if (total > kZipEntryLimit || total != u16(record, 8)) throw invalidArchive();
  const std::uint64_t cdSize = u32(record, 12), cdOffset = u32(record, 16);
  // The order matters: cdOffset is known not to exceed end before it is subtracted from it.
  if (cdOffset > end || cdSize > end - cdOffset || cdSize > kCentralDirectoryLimit) throw invalidArchive();
  const std::string directory = zip.read(cdOffset, static_cast<std::size_t>(cdSize));
  const auto entries = readCentralDirectory(directory);
  if (entries.size() != total) throw invalidArchive();

  ZipPlan plan;
  for (const auto& entry : entries) {
    std::string name(entry.name);
    // Done before any check on the name, so that "..\x" is judged as "../x".
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.ends_with('/') || fileType(entry) == 0x4000 || name.starts_with("__MACOSX/")) continue;
    plan.files.push_back(checkedFile(zip, entry, std::move(name), cdOffset));
    plan.totalSize += entry.size;
    // Testing after each addition keeps the sum below the total limit plus one file, far from
    // overflow.
    if (plan.totalSize > kZipTotalLimit) throw tooLarge();
  }
  if (plan.files.empty()) throw Error("The zip contains no files.", 400);
  stripSingleTopFolder(plan.files);
  return plan;
}

// --- conversion --------------------------------------------------------------------------------

struct ZipTarSource::Impl {
  // Set only when the source is built from a string_view; zip then points at it, otherwise at the
  // caller's object.
  std::unique_ptr<MemoryZip> owned;
  const ZipBytes* zip = nullptr;
  std::uint64_t at = 0;  // where the reader's next block starts
  std::string block;
  ZipPlan plan;
  std::size_t index = 0;
  archive* reader = nullptr;
  // produced restarts with each file, total runs across the whole archive.
  std::uint64_t produced = 0, total = 0;
  TarWriter writer;
  bool done = false, failed = false;
  std::string buffer = std::string(kReadBlock, '\0');

  ~Impl() { closeReader(); }
  // Nulling the pointer makes a second call do nothing and tells pull to open the next file.
  void closeReader() {
    if (reader) archive_read_free(reader);
    reader = nullptr;
  }
  std::string readerError() const {
    const char* text = archive_error_string(reader);
    return text ? text : "unreadable entry";
  }

  // libarchive uses the returned memory until it asks again, so the bytes live in the member
  // block. A length of 0 tells it the input has ended.
  static la_ssize_t readBlock(archive*, void* self, const void** buffer) {
    auto* impl = static_cast<Impl*>(self);
    impl->zip->readInto(impl->at, kReadBlock, impl->block);
    impl->at += impl->block.size();
    *buffer = impl->block.data();
    return static_cast<la_ssize_t>(impl->block.size());
  }

  // Each file is read on its own from its local header, so the central directory we checked
  // is the only list of what gets written. The reader may look on to the end of the bytes, past
  // an entry's data descriptor.
  void open(const ZipFile& file) {
    reader = archive_read_new();
    if (!reader) throw std::bad_alloc();
    archive_read_support_format_zip_streamable(reader);
    at = file.localOffset;
    archive_entry* entry = nullptr;
    if (archive_read_open(reader, this, nullptr, &Impl::readBlock, nullptr) != ARCHIVE_OK ||
        archive_read_next_header(reader, &entry) < ARCHIVE_WARN)
      throw damaged(readerError());
    TarEntry out;
    out.name = file.name;
    // A tar header states the size before the data, so the planned size is written here and step
    // holds the data to it.
    out.size = file.size;
    out.mode = 0644;
    out.mtime = archive_entry_mtime(entry);
    writer.header(out);
    produced = 0;
  }

  // Decompresses one chunk of the current file into the tar; false at the file's end.
  bool step() {
    const auto n = archive_read_data(reader, buffer.data(), buffer.size());
    if (n < 0) throw damaged(readerError());
    const auto& file = plan.files[index];
    if (n == 0) {
      if (produced != file.size) throw damaged("a file is shorter than its declared size");
      return false;
    }
    produced += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    // Checked before the chunk is written, so the tar never gets more bytes than its header
    // announced.
    if (produced > file.size || produced > kZipFileLimit || total > kZipTotalLimit) throw expands();
    writer.data(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    return true;
  }

  // Each turn takes one action: open the next file, move one chunk, finish a file, or close the
  // tar after the last one. The output is collected after each, so out stays empty only when done
  // was already set.
  std::optional<std::string> pull() {
    std::string out;
    out.reserve(kPiece + buffer.size() + 4096);
    while (!done && out.size() < kPiece) {
      if (!reader) {
        if (index == plan.files.size()) {
          writer.close();
          done = true;
        } else {
          open(plan.files[index]);
        }
      } else if (!step()) {
        closeReader();
        ++index;
      }
      writer.takeInto(out);
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
};

ZipTarSource::ZipTarSource(const ZipBytes& zip, ZipPlan plan) : impl_(std::make_unique<Impl>()) {
  impl_->zip = &zip;
  impl_->plan = std::move(plan);
}

ZipTarSource::ZipTarSource(std::string_view zip, ZipPlan plan) : impl_(std::make_unique<Impl>()) {
  impl_->owned = std::make_unique<MemoryZip>(zip);
  impl_->zip = impl_->owned.get();
  impl_->plan = std::move(plan);
}

ZipTarSource::~ZipTarSource() = default;

std::size_t ZipTarSource::fileCount() const {
  return impl_->plan.files.size();
}

std::optional<std::string> ZipTarSource::pull() {
  // After a failure the reader and writer may be stopped mid-file; going on would yield a broken
  // tar or an apparently normal end.
  if (impl_->failed) throw Error("The zip archive could not be read.", 400);
  try {
    return impl_->pull();
  } catch (...) {
    impl_->failed = true;
    throw;
  }
}

// Never suspends: the decompression runs on the thread that resumes the coroutine.
awaitable<std::optional<std::string>> ZipTarSource::read() {
  co_return pull();
}

}  // namespace qv::agent::files
