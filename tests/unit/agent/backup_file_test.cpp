/*
 * Checks how backups are written to and read from disk: ids and paths, the size limit, gzip
 * compression, and reading back for a restore. Data flows from an in-memory tar through
 * writeBackup or BackupFile into a .tar.gz under a TempDir, then returns through GunzipFileSource.
 * Failures are compared by message through errorOf, which gives "(no error)" when nothing was
 * thrown, so message texts are part of what is pinned here. The coroutine tests finish inside
 * runAwaitable, so the file can be examined right after it.
 */
#include "archive_builders.hpp"
#include "files/archive.hpp"
#include "files/backup.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace qv::agent::files;
using qv::testing::errorOf;
namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Bytes that compress poorly, so compressed sizes are predictable enough to cross a limit.
std::string noise(std::size_t size) {
  // The seed is fixed, so every call yields the same sequence and a shorter result is a prefix of
  // a longer one. The top byte of the state is used because the low bits of such a generator
  // repeat after short periods.
  std::string out(size, '\0');
  std::uint32_t state = 12345;
  for (auto& c : out) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

std::string gunzipFile(const fs::path& path) {
  // The constructor already refuses a missing file or one that isn't gzip, while damage further in
  // surfaces from pull(), so callers can get an exception from either step.
  GunzipFileSource source(path);
  std::string out;
  while (auto piece = source.pull()) out += *piece;
  return out;
}

// Stands in for the engine's export: hands out the given pieces one per read, then nullopt on each
// later read. close() only records that it was called, which lets a test see that writeBackup
// closed its source after a failure.
class ExportStream : public qv::ByteSource {
 public:
  explicit ExportStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  qv::awaitable<std::optional<std::string>> read() override {
    if (index_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[index_++];
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::vector<std::string> pieces_;
  std::size_t index_ = 0;
};

TEST(BackupIds, OnlyLettersDigitsAndDashes) {
  for (const std::string& id : std::vector<std::string>{"a", "proj-1", "ABC-def-123"})
    EXPECT_EQ(errorOf([&] { checkBackupId(id); }), "(no error)");
  // The length is passed for "a\0" because a plain literal would end at the zero byte and arrive
  // as the valid id "a".
  for (const std::string& id :
       std::vector<std::string>{"", "../x", "a/b", "a.b", "a b", "a_b", std::string("a\0", 2), "caf\xc3\xa9"})
    EXPECT_EQ(errorOf([&] { checkBackupId(id); }), "invalid id") << id;
  EXPECT_EQ(backupFilePath("/backups", "p1", "b-2"), fs::path("/backups/p1/b-2.tar.gz"));
  // The path builder checks ids itself, so ".." as the first part can't climb out of the backups
  // directory.
  EXPECT_EQ(errorOf([] { backupFilePath("/backups", "..", "b"); }), "invalid id");
}

TEST(BackupLimit, DefaultsAndRefusals) {
  // Covers the number forms a JSON value can hold: 5 is signed, 2^63 fits only the unsigned form,
  // and 2e9 is a double that is accepted because it is whole.
  const boost::json::value five = 5, big = std::uint64_t{1} << 63, whole = 2e9, null = nullptr;
  // An absent value and a JSON null both mean the default of 5 GiB, 5 << 30 = 5,368,709,120 bytes.
  EXPECT_EQ(backupLimit(nullptr), std::uint64_t{5} << 30);
  EXPECT_EQ(backupLimit(&null), std::uint64_t{5} << 30);
  EXPECT_EQ(backupLimit(&five), 5u);
  EXPECT_EQ(backupLimit(&big), std::uint64_t{1} << 63);
  EXPECT_EQ(backupLimit(&whole), 2'000'000'000u);
  // Zero, negative, fractional and non-numeric values are refused with the same message as a full
  // store; none of them falls back to the default.
  for (const boost::json::value& bad :
       {boost::json::value(0), boost::json::value(-1), boost::json::value(1.5), boost::json::value("100"),
        boost::json::value(true)})
    EXPECT_EQ(errorOf([&] { backupLimit(&bad); }), "Backup storage is full") << bad;
}

TEST(BackupFile, RoundTripsThroughGzip) {
  qv::testing::TempDir dir;
  const auto path = dir.path() / "p1" / "b1.tar.gz";
  // Noise and a run of one letter together cover data that barely shrinks and data that shrinks
  // greatly; the run alone makes the file smaller than the tar.
  const auto tar = qv::testing::makeArchive({{.name = "vol/", .type = AE_IFDIR, .mode = 0755},
                                             {.name = "vol/world.dat", .data = noise(300'000)},
                                             {.name = "vol/log.txt", .data = std::string(500'000, 'l')}});
  std::vector<std::string> pieces;
  // Cuts the tar into 64 KiB pieces regardless of entry boundaries, so the writer has to join them
  // into one gzip stream.
  for (std::size_t at = 0; at < tar.size(); at += 65'536) pieces.push_back(tar.substr(at, 65'536));
  ExportStream exported(pieces);
  const auto size = qv::testing::runAwaitable(writeBackup(exported, path, 10u << 20));
  EXPECT_EQ(size, fs::file_size(path));
  const auto bytes = readAll(path);
  ASSERT_GE(bytes.size(), 10u);
  EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(size, tar.size()) << "compressed";
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two archives of over 800,000
  // bytes.
  EXPECT_TRUE(gunzipFile(path) == tar);
}

TEST(BackupFile, FailuresLeaveNoFile) {
  qv::testing::TempDir dir;
  const auto path = dir.path() / "p1" / "b1.tar.gz";
  // The limit counts compressed bytes. Noise hardly shrinks, so 200,000 bytes already pass the
  // limit of 100,000.
  ExportStream tooBig({noise(200'000), noise(200'000)});
  EXPECT_EQ(errorOf([&] { qv::testing::runAwaitable(writeBackup(tooBig, path, 100'000)); }),
            "Backup exceeds remaining storage");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(tooBig.closed);

  // A limit of 0 is reported as full storage, not as a backup that outgrew its space.
  ExportStream any({"x"});
  EXPECT_EQ(errorOf([&] { qv::testing::runAwaitable(writeBackup(any, path, 0)); }), "Backup storage is full");
  EXPECT_FALSE(fs::exists(path));

  EXPECT_EQ(errorOf([&] {
              // write() and finish() share one lambda because the compressor may hold data back,
              // so the limit of 30 bytes may be noticed only at finish().
              BackupFile file(path, 30);
              file.write(noise(1000));
              file.finish();
            }),
            "Backup exceeds remaining storage");
  EXPECT_FALSE(fs::exists(path));
}

// The file only appears under its name once complete, and an id in use is refused without
// touching the earlier backup, whether the new one would fail or succeed.
TEST(BackupFile, AppearsWhenCompleteAndNeverReplacesAnEarlierBackup) {
  qv::testing::TempDir dir;
  const auto path = dir.path() / "p1" / "b1.tar.gz";
  {
    // Dropped at the end of this block, before the same path is used again below.
    BackupFile file(path, 1u << 20);
    file.write(std::string(100'000, 'a'));
    EXPECT_FALSE(fs::exists(path)) << "visible before it is complete";
    const auto size = file.finish();
    EXPECT_EQ(size, fs::file_size(path));
  }
  const std::string earlier = readAll(path);
  // With 10 bytes the noise could not fit, with 1 MiB it could; both must give the 409 for the
  // used id, so the size error never hides the conflict.
  for (const std::uint64_t limit : {std::uint64_t{10}, std::uint64_t{1} << 20}) {
    ExportStream again({noise(50'000)});
    try {
      qv::testing::runAwaitable(writeBackup(again, path, limit));
      ADD_FAILURE() << "replaced backup b1 (limit " << limit << ")";
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.status(), 409);
      EXPECT_EQ(e.message(), "A backup with this id already exists.");
    }
    EXPECT_EQ(readAll(path), earlier) << limit;
  }
  // Two writers of one id: the second to finish is refused, the first one's file stays.
  const auto other = dir.path() / "p1" / "b2.tar.gz";
  // Both writers open before either has finished, so the constructor can't see a conflict; it is
  // found at finish(), which must publish without overwriting.
  BackupFile first(other, 1u << 20), second(other, 1u << 20);
  first.write("first");
  second.write("second");
  first.finish();
  EXPECT_EQ(errorOf([&] { second.finish(); }), "A backup with this id already exists.");
  EXPECT_EQ(gunzipFile(other), "first");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path() / "p1"))
    names.push_back(entry.path().filename());
  // Directory iteration has no defined order, hence the sort. Both writers are still in scope
  // here, so the refused one has already removed its partial file without waiting for its
  // destructor.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b1.tar.gz", "b2.tar.gz"})) << "no partial files left";
}

TEST(GunzipFileSource, MissingAndForeignFiles) {
  qv::testing::TempDir dir;
  try {
    GunzipFileSource source(dir.path() / "nope.tar.gz");
    ADD_FAILURE() << "opened a missing file";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_NE(e.message().find("No such file"), std::string::npos) << e.message();
  }
  const auto plain = dir.path() / "plain.tar.gz";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // source opens it.
  std::ofstream(plain) << "just text, not gzip";
  EXPECT_EQ(errorOf([&] { GunzipFileSource source(plain); }), "The backup file is not a gzip archive.");

  // A cut gzip fails while reading instead of ending quietly.
  const auto cut = dir.path() / "cut.tar.gz";
  {
    GzipWriter gzip;
    auto bytes = gzip.feed(noise(100'000));
    bytes += gzip.finish();
    // Half the bytes keep the gzip header intact but lose the end of the stream.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  const auto error = errorOf([&] { gunzipFile(cut); });
  EXPECT_TRUE(error.starts_with("The backup file is damaged")) << error;
}

TEST(GunzipFileSource, FeedsTheRestoreCheck) {
  // Restore = gunzip, then the export check with the volume prefix stripped.
  qv::testing::TempDir dir;
  const auto path = dir.path() / "b.tar.gz";
  {
    BackupFile file(path, 1u << 20);
    // The entry sits under data/, and the checker refuses that root. The refusal must survive the
    // trip through gzip unchanged.
    file.write(qv::testing::makeArchive({{.name = "data/x", .data = "1"}}));
    file.finish();
  }
  GunzipFileSource source(path);
  TarChecker checker({.stripVolume = true});
  EXPECT_EQ(errorOf([&] {
              while (auto piece = source.pull()) checker.feed(*piece);
              // Kept inside the lambda so that a refusal counts whether it comes from feed() or
              // only at the end.
              checker.finish();
            }),
            "Invalid backup root");
}

}  // namespace
