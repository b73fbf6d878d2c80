/*
 * Tests how a zip upload is checked and turned into a tar. Small archives are built in memory, and
 * many are then patched at fixed zip offsets to make headers no writer would produce. validateZip
 * reads the archive's directory and either throws or returns a plan listing the files.
 * ZipTarSource takes the archive together with that plan and hands out the tar piece by piece
 * until pull gives nothing. Errors are compared by message text, and FileZip is put through the
 * same steps for an upload kept on disk.
 */
#include "files/zip.hpp"
#include "archive_builders.hpp"
#include "files/archive.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv::agent::files;
using qv::testing::centralHeaders;
using qv::testing::endRecord;
using qv::testing::errorOf;
using qv::testing::Item;
using qv::testing::putU16;
using qv::testing::putU32;
using qv::testing::readTar;

// The tests compare this text as a whole, so a change of wording in the checked code has to be
// matched here.
const std::string kInvalid = "Invalid archive or too many entries (10,000 maximum).";
const std::string kUnsafe = "Archive contains an unsafe path or symlink.";
// The limits behind this text are binary: the tests below accept exactly 64 << 20 bytes for a file
// and refuse one byte more.
const std::string kTooLarge = "Archive expands beyond the allowed size (64 MB per file, 512 MB total).";

// The options string goes to libarchive's zip writer. "zip:compression=store" keeps the data
// uncompressed, which lets a test reason about exact byte counts.
std::string zipOf(const std::vector<Item>& items, const char* options = nullptr) {
  return qv::testing::makeArchive(items, ARCHIVE_FORMAT_ZIP, options);
}

// The default content is one byte, so tests about names, counts or declared sizes stay small.
Item file(std::string name, std::string data = "x") {
  return {.name = std::move(name), .data = std::move(data)};
}
Item dir(std::string name) {
  return {.name = std::move(name), .type = AE_IFDIR, .mode = 0755};
}

// Keeps the order of the plan, so comparisons against this list also check the order of the files.
std::vector<std::string> namesOf(const ZipPlan& plan) {
  std::vector<std::string> names;
  for (const auto& f : plan.files) names.push_back(f.name);
  return names;
}

// The whole tar a plan turns into, pulled piece by piece.
std::string tarOf(const std::string& zip) {
  // Validation has to come first because the source works from its plan. An error from either step
  // leaves through this function, so errorOf around tarOf sees both.
  ZipTarSource source(zip, validateZip(zip));
  std::string tar;
  while (auto piece = source.pull()) tar += *piece;
  return tar;
}

// Sets the declared uncompressed size of the n-th central-directory entry.
std::string withDeclaredSize(std::string zip, std::size_t n, std::uint32_t size) {
  // Offset 24 of a central header holds the uncompressed size. The compressed data is left as it
  // was, so the declaration and the content disagree. at(n) throws if the archive has fewer
  // entries.
  putU32(zip, centralHeaders(zip).at(n) + 24, size);
  return zip;
}

// 100 bytes of text and an end record claiming one entry in them.
std::string fakeEndRecord() {
  // A full end record is 22 bytes: the 4-byte signature and 18 more. It starts at byte 100 and
  // runs exactly to the end of the string.
  std::string zip = std::string(100, 'a') + std::string("PK\x05\x06", 4) + std::string(18, '\0');
  // Bytes 108 and 110 are the two entry counts at record offsets 8 and 10, and byte 112 is the
  // directory size. The directory offset stays 0, so the record describes bytes 0 to 99, which
  // fits the bounds but holds no header.
  putU16(zip, 108, 1);
  putU16(zip, 110, 1);
  putU32(zip, 112, 100);
  return zip;
}

// Each row breaks one property of the end record or the directory it points to, and all of them
// must give the same message.
TEST(ValidateZip, FindsTheEndRecordOrRefusesBeforeParsing) {
  const auto good = zipOf({file("a.txt")});
  std::string manyEntries = good;
  // Both counts get the same value, so this row is not refused for a mismatch between them.
  putU16(manyEntries, endRecord(good) + 8, 65535);
  putU16(manyEntries, endRecord(good) + 10, 65535);
  std::string disagreeing = good;
  // Only the count for this disk changes to 2; the total at offset 10 stays 1.
  putU16(disagreeing, endRecord(good) + 8, 2);
  std::string commentTooShort = good;
  // Announces five comment bytes although the file stops right after the record.
  putU16(commentTooShort, endRecord(good) + 20, 5);
  std::string pastTheEnd = good;
  // Offset 16 is where the directory starts. The archive's own size lies behind the end record, so
  // no directory can be there.
  putU32(pastTheEnd, endRecord(good) + 16, static_cast<std::uint32_t>(good.size()));
  std::string countTooHigh = good;
  // The counts agree on 2 but the directory holds one header, so this shows up only when the
  // entries are compared with the count.
  putU16(countTooHigh, endRecord(good) + 8, 2);
  putU16(countTooHigh, endRecord(good) + 10, 2);
  const struct {
    const char* what;
    std::string zip;
  } cases[] = {
      {"empty", ""},
      {"text", "broken"},
      {"cut to 25 bytes", good.substr(0, 25)},
      {"cut before its end", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "junk"},
      {"end record declaring 65 535 entries", manyEntries},
      {"disk count differs", disagreeing},
      {"comment length not reaching the end", commentTooShort},
      {"central directory past the end record", pastTheEnd},
      {"fewer entries than declared", countTooHigh},
      {"an end record pointing at no directory", fakeEndRecord()},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { validateZip(c.zip); }), kInvalid) << c.what;
}

TEST(ValidateZip, FindsTheEndRecordAfterAComment) {
  // A comment holding the signature does not mislead the scan: the record must end at the end.
  std::string zip = zipOf({file("a.txt")});
  const std::string comment = std::string("PK\x05\x06", 4) + "-not-a-record";
  // The length is written before the comment is added, while the archive still has a single end
  // signature. The comment is 17 bytes, too few for the false signature in it to begin a whole
  // 22-byte record.
  putU16(zip, endRecord(zip) + 20, static_cast<std::uint16_t>(comment.size()));
  zip += comment;
  EXPECT_EQ(namesOf(validateZip(zip)), std::vector<std::string>{"a.txt"});
}

// Backslashes count as separators here, and a reserved name is refused at any depth shown, not
// just at the top. In "site/../../evil.sh" the first ".." only cancels "site"; the second one
// leaves the root.
TEST(ValidateZip, RefusesUnsafeNamesAndSymlinks) {
  const struct {
    const char* what;
    std::vector<Item> items;
  } cases[] = {
      {"climbing", {file("../evil.sh")}},
      {"climbing later", {file("site/../../evil.sh")}},
      {"climbing with backslashes", {file("site\\..\\..\\evil.sh")}},
      {"absolute", {file("/etc/cron.d/job")}},
      {"transaction file", {file(".quorvelin-transaction/phase")}},
      {"reserved segment deeper", {file("site/.quorvelin-source.json")}},
      {"only dots", {file(".")}},
      {"symbolic link", {{.name = "link", .type = AE_IFLNK, .link = "/etc/passwd", .mode = 0777}}},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { validateZip(zipOf(c.items)); }), kUnsafe) << c.what;

  // A NUL inside a stored name (patched in, no writer makes one).
  std::string withNul = zipOf({file("abc.txt")});
  // The name follows the 46 fixed bytes of a central header, so + 1 replaces the "b" and the
  // stored name becomes "a\0c.txt".
  withNul[centralHeaders(withNul).at(0) + 46 + 1] = '\0';
  EXPECT_EQ(errorOf([&] { validateZip(withNul); }), kUnsafe);
}

// The files really hold one byte each, so a refusal here can come only from the declared numbers.
TEST(ValidateZip, RefusesDeclaredSizesBeforeDecompressing) {
  const auto three = zipOf({file("a"), file("b"), file("c")});
  const std::uint32_t sixtyMiB = 60u << 20;
  std::string overTotal = zipOf(std::vector<Item>(9, file("x")));
  // Each file stays under the 64 MiB limit, but 9 * 60 = 540 MiB passes the total of 512 MiB.
  // Eight of them, 480 MiB, would still fit.
  for (std::size_t i = 0; i < 9; ++i) overTotal = withDeclaredSize(overTotal, i, sixtyMiB);
  const struct {
    const char* what;
    std::string zip;
    std::string error;
  } cases[] = {
      {"1 GiB file", withDeclaredSize(three, 1, 1u << 30), kTooLarge},
      {"just over 64 MiB", withDeclaredSize(three, 0, (64u << 20) + 1), kTooLarge},
      {"ZIP64 marker size", withDeclaredSize(three, 2, 0xFFFFFFFFu), kTooLarge},
      {"nine files of 60 MiB", overTotal, kTooLarge},
      {"exactly 64 MiB", withDeclaredSize(three, 0, 64u << 20), "(no error)"},
  };
  // errorOf yields "(no error)" when nothing is thrown, which lets the accepted boundary case
  // share the table.
  for (const auto& c : cases) EXPECT_EQ(errorOf([&] { validateZip(c.zip); }), c.error) << c.what;
}

TEST(ValidateZip, CountsEntriesAndFiles) {
  std::vector<Item> many;
  for (int i = 0; i < 10'001; ++i) many.push_back(file("f" + std::to_string(i)));
  const auto tooMany = zipOf(many, "zip:compression=store");
  EXPECT_EQ(errorOf([&] { validateZip(tooMany); }), kInvalid) << "the end record declares 10 001";
  std::string understated = tooMany;
  // Lowers both counts to the permitted 10,000 while the directory still has 10,001 headers. The
  // limit must therefore also hold against the entries found, and that check has its own message.
  putU16(understated, endRecord(tooMany) + 8, 10'000);
  putU16(understated, endRecord(tooMany) + 10, 10'000);
  EXPECT_EQ(errorOf([&] { validateZip(understated); }), "Archive has too many entries.");

  // Leaves exactly 10,000 files, the largest number accepted.
  many.pop_back();
  EXPECT_EQ(validateZip(zipOf(many, "zip:compression=store")).files.size(), 10'000u);

  // Folders and __MACOSX entries are not files, so an archive made of nothing else counts as
  // empty.
  EXPECT_EQ(errorOf([] {
              validateZip(zipOf({dir("a/"), dir("a/b/"), file("__MACOSX/._a")}));
            }),
            "The zip contains no files.");
  EXPECT_EQ(errorOf([] { validateZip(zipOf({})); }), "The zip contains no files.");
}

// The top folder is dropped only when all files share it as a whole path segment, so "site" and
// "site2" stay apart. Names are tidied before that comparison: "./site//a" and "site/./b" both lie
// in "site" and become "a" and "b". The __MACOSX entry does not count as a second folder.
TEST(ValidateZip, RemovesASingleTopFolder) {
  const struct {
    const char* what;
    std::vector<Item> items;
    std::vector<std::string> names;
  } cases[] = {
      {"one file in one folder", {file("site/index.html")}, {"index.html"}},
      {"nested under one folder",
       {dir("site/"), file("site/a.txt"), file("site/css/b.css"), file("__MACOSX/site/._a.txt")},
       {"a.txt", "css/b.css"}},
      {"two folders", {file("site/a"), file("other/b")}, {"site/a", "other/b"}},
      {"a file at the top", {file("site/a"), file("b")}, {"site/a", "b"}},
      {"one file at the top", {file("index.html")}, {"index.html"}},
      {"folder sharing a name prefix", {file("site/a"), file("site2/b")}, {"site/a", "site2/b"}},
      {"dot segments tidied", {file("./site//a"), file("site/./b")}, {"a", "b"}},
      {"backslashes", {file("site\\win\\a.txt")}, {"win/a.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(namesOf(validateZip(zipOf(c.items))), c.names) << c.what;
}

TEST(ZipTarSource, ConvertsStoredAndDeflatedFiles) {
  std::string big(3 << 20, '\0');
  // A computed pattern rather than one repeated byte, so lost or shifted data shows up in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  for (const char* options : {"zip:compression=store", "zip:compression=deflate"}) {
    const auto zip = zipOf({dir("site/"),
                            file("site/index.html", "<h1>hi</h1>"),
                            file("site/data/big.bin", big),
                            file("site/empty", ""),
                            {.name = "site/run.sh", .data = "#!/bin/sh", .mode = 0755}},
                           options);
    const auto items = readTar(tarOf(zip));
    // Five entries went in, but the folder gets no tar item of its own. The test must stop here on
    // a mismatch because the items are indexed below.
    ASSERT_EQ(items.size(), 4u) << options;
    EXPECT_EQ(qv::testing::namesOf(items),
              (std::vector<std::string>{"index.html", "data/big.bin", "empty", "run.sh"}));
    EXPECT_EQ(items[0].data, "<h1>hi</h1>");
    // A plain comparison keeps a failure from printing two 3 MiB strings.
    EXPECT_TRUE(items[1].data == big) << options;
    EXPECT_EQ(items[2].data, "");
    // Modes from the zip are not carried over: run.sh went in as 0755 and comes out as 0644.
    for (const auto& item : items) EXPECT_EQ(item.perm, 0644u) << item.name;
  }
}

TEST(ZipTarSource, StopsFilesThatDoNotMatchTheirDeclaredSize) {
  // A zip bomb in miniature: 8 MiB of zeros deflate to a few KiB but claim to be 1000 bytes.
  const auto bomb = zipOf({file("zeros", std::string(8 << 20, '\0'))}, "zip:compression=deflate");
  EXPECT_EQ(errorOf([&] { tarOf(withDeclaredSize(bomb, 0, 1000)); }),
            "Archive expands beyond the allowed size.");

  // With 100 real bytes, declaring 99 means too much data and declaring 101 means too little. The
  // two directions give different messages.
  const auto stored = zipOf({file("a", std::string(100, 'a'))}, "zip:compression=store");
  EXPECT_EQ(errorOf([&] { tarOf(withDeclaredSize(stored, 0, 99)); }),
            "Archive expands beyond the allowed size.");
  const auto shorter = errorOf([&] { tarOf(withDeclaredSize(stored, 0, 101)); });
  EXPECT_TRUE(shorter.starts_with("The zip archive is damaged")) << shorter;

  // Flipped compressed bytes fail the checksum instead of producing wrong content.
  auto corrupt = zipOf({file("text", std::string(5000, 'q') + "end")}, "zip:compression=deflate");
  // The first local header starts at byte 0 and has 30 fixed bytes, followed by the name and the
  // extra field, whose lengths are at 26 and 28. Reading just the low byte of each is enough while
  // both are under 256. The casts keep a byte above 127 from turning negative.
  const auto dataStart =
      30 + static_cast<unsigned char>(corrupt[26]) + static_cast<unsigned char>(corrupt[28]);
  corrupt[dataStart + 5] ^= 0x55;
  const auto damaged = errorOf([&] { tarOf(corrupt); });
  // Both outcomes are accepted, since a broken deflate stream can also decode to more bytes than
  // declared before the checksum is compared.
  EXPECT_TRUE(damaged.starts_with("The zip archive is damaged") ||
              damaged == "Archive expands beyond the allowed size.")
      << damaged;
}

TEST(ZipTarSource, TarPassesTheArchiveCheck) {
  // The installation runs the produced tar through the checker; a zip's files always pass it.
  const auto zip = zipOf({file("site/a/b.txt", "b"), file("site/c.txt", "c")});
  TarChecker checker({});
  ZipTarSource source(zip, validateZip(zip));
  std::string out;
  while (auto piece = source.pull()) out += checker.feed(*piece);
  // finish comes after the last piece, and what it returns belongs to the output too.
  out += checker.finish();
  EXPECT_EQ(qv::testing::namesOf(readTar(out)), (std::vector<std::string>{"a/b.txt", "c.txt"}));
  EXPECT_EQ(source.fileCount(), 2u);
}

// An upload streamed into a file reads back as the same plan and tar as from memory, whatever
// the pieces it arrived in, and leaves no file behind.
TEST(FileZip, GivesTheSameResultAsMemory) {
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 3);
  const auto zip = zipOf({file("site/a.txt", "hello"), file("site/big.bin", big), file("site/c/d.txt", "d")});
  const std::string fromMemory = tarOf(zip);
  qv::testing::TempDir dir;
  // Small pieces, larger ones and the whole archive at once; substr shortens the last piece where
  // the size does not divide evenly.
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{65'536}, zip.size()}) {
    FileZip upload(dir.path() / "uploads");
    for (std::size_t at = 0; at < zip.size(); at += piece)
      upload.append(std::string_view(zip).substr(at, piece));
    EXPECT_EQ(upload.size(), zip.size());
    EXPECT_EQ(namesOf(validateZip(upload)), (std::vector<std::string>{"a.txt", "big.bin", "c/d.txt"}));
    // The plan is made a second time from the same upload, so reading it must not use it up.
    ZipTarSource source(upload, validateZip(upload));
    std::string tar;
    while (auto out = source.pull()) tar += *out;
    EXPECT_EQ(tar.size(), fromMemory.size()) << piece;
    const auto items = readTar(tar);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].data, big);
    // Checked while the upload is still open and in use, not after it has been destroyed.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "uploads")) << "the upload has no name";
  }
  // A file that is no zip must give the same message as the same kind of bytes in memory.
  FileZip broken(dir.path() / "uploads");
  broken.append("not a zip");
  EXPECT_EQ(errorOf([&] { validateZip(broken); }), kInvalid);
}

}  // namespace
