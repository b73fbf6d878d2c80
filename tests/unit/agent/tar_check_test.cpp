/*
 * Runs tar archives built in memory through the code that checks, reads and writes tar streams.
 * The item helpers describe entries, makeArchive turns them into bytes, and check() feeds those to
 * a new TarChecker in pieces of a chosen size, then calls finish(). Accepted output is read back
 * with readTar, so the assertions are about entries and not raw bytes; refused input is compared
 * by its error text. The later tests cover the first-file reader, the writer, the one-file archive
 * and the source that checks while it is being pulled, for which small coroutine sources supply
 * the input.
 */
#include "archive_builders.hpp"
#include "files/archive.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv::agent::files;
using qv::testing::errorOf;
using qv::testing::Item;
using qv::testing::makeArchive;
using qv::testing::readTar;

// Feeds `input` in pieces of `piece` bytes and returns the whole output.
std::string check(const std::string& input, TarCheckOptions options = {}, std::size_t piece = 0) {
  // The checker lives for one call, so nothing it remembers about links, sizes or counts passes
  // between cases. If feed() or finish() throws, the output gathered so far is lost with the
  // exception.
  TarChecker checker(options);
  std::string out;
  // Zero means one piece. A step one past the size makes the loop run once, or not at all for
  // empty input, which then reaches finish() without a feed().
  if (piece == 0) piece = input.size() + 1;
  for (std::size_t at = 0; at < input.size(); at += piece)
    out += checker.feed(std::string_view(input).substr(at, piece));
  // What finish() returns is part of the output, so it is appended after the last piece.
  return out + checker.finish();
}

// The options are filled by position, so stripVolume and limit must stay the first two members in
// this order. The default limit of 10 GiB is far above what the callers build, so only a test that
// passes its own limit can reach it.
std::string checkError(const std::vector<Item>& items, bool strip = false, std::uint64_t limit = 10 * kGiB) {
  return errorOf([&] { check(makeArchive(items), {strip, limit}); });
}

// Same as checkError, but with the default options and a chosen tar format, for cases where the
// format decides how a long name is carried.
std::string checkErrorIn(const std::vector<Item>& items, int format) {
  return errorOf([&] { check(makeArchive(items, format)); });
}

// Type and mode keep the defaults of Item. The default content is one byte, so a test that adds up
// sizes passes its data itself.
Item file(std::string name, std::string data = "x") {
  return {.name = std::move(name), .data = std::move(data)};
}
// No slash is added to the name: callers write "vol" or "vol/" themselves, because both spellings
// are tested.
Item dir(std::string name) {
  return {.name = std::move(name), .type = AE_IFDIR, .mode = 0755};
}
// The target goes in exactly as given, so a case can hold an absolute or climbing one.
Item symlink(std::string name, std::string target) {
  return {.name = std::move(name), .type = AE_IFLNK, .link = std::move(target), .mode = 0777};
}
// Uses the same link field as a symlink; the hard flag tells the two apart, and the type is left
// at its default.
Item hardlink(std::string name, std::string target) {
  return {.name = std::move(name), .link = std::move(target), .hard = true};
}

// A pax header whose records no writer would produce, before an innocent ustar entry.
std::string withPaxRecord(const std::string& key, const std::string& value, const std::string& entryName) {
  // A pax record reads "length key=value", ending in a newline. The body starts with the space, so
  // that the length can be put in front once it is known.
  std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits.
  std::size_t length = body.size();
  // Repeats until the number fits its own width. For path=../evil the body is 14 bytes: 14 gives
  // 14 + 2 = 16, and 16 gives 16 again, so it stops. With a body of 98 bytes the digits grow on
  // the way: 98, then 100, then 101.
  while (length != body.size() + std::to_string(length).size())
    length = body.size() + std::to_string(length).size();
  body = std::to_string(length) + body;
  // Keeps one 512-byte header and one 512-byte data block and drops the end marker, so that the
  // next archive continues the same stream. The record therefore has to fit in 512 bytes.
  std::string tar = makeArchive({file("PaxHeader", body)}, ARCHIVE_FORMAT_TAR_USTAR).substr(0, 1024);
  // Byte 156 is the type flag, and 'x' makes this entry an extended header for the one that
  // follows.
  tar[156] = 'x';
  // The tar checksum is taken with its own eight bytes read as spaces. This has to come after the
  // type flag is changed, since that byte is part of the sum.
  std::fill(tar.begin() + 148, tar.begin() + 156, ' ');
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal. With
  // the closing NUL that makes seven bytes.
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  // Copies the digits and the NUL. The eighth byte keeps the space from the fill above.
  std::copy(field, field + 7, tar.begin() + 148);
  // The second archive brings the end marker for the whole stream. Its plain header name shows
  // whether the record before it took effect.
  return tar + makeArchive({file(entryName, "x")}, ARCHIVE_FORMAT_TAR_USTAR);
}

// Symlink targets are resolved from the directory that holds the link. From d/e/l, ../../../x
// climbs three levels out of a depth of two, so it leaves the volume. A hard link target is
// counted from the archive root instead, and d/.. is refused because it comes out at the root
// itself.
TEST(TarCheck, RefusesUnsafeNamesLinksAndKinds) {
  // With strip set, names must begin with exactly vol/, and what follows is held to the path rules
  // as well: vol/../x would leave ../x, and vol//etc/x would leave the absolute /etc/x.
  const struct {
    const char* what;
    std::vector<Item> items;
    bool strip;
    std::string error;
  } cases[] = {
      {"climbing name", {file("../x")}, false, "Unsafe archive path"},
      {"climbing deeper", {file("a/../../x")}, false, "Unsafe archive path"},
      {"climbing with backslashes", {file("a\\..\\..\\x")}, false, "Unsafe archive path"},
      {"absolute name", {file("/etc/passwd")}, false, "Unsafe archive path"},
      {"transaction directory", {file("a/.quorvelin-transaction/phase")}, false, "Unsafe archive path"},
      {"file named like a directory", {file("a/", "data")}, false, "Unsafe archive path"},
      {"file named like a directory by a backslash", {file("a\\", "data")}, false, "Unsafe archive path"},
      {"symlink named like a directory", {symlink("l/", "a")}, false, "Unsafe archive path"},
      {"export escaping its root", {dir("vol/"), file("vol/../x")}, true, "Unsafe archive path"},
      {"export naming the root twice", {file("vol//etc/x")}, true, "Unsafe archive path"},
      {"backup without vol/", {file("data/x")}, true, "Invalid backup root"},
      {"backup with ./vol/", {file("./vol/x")}, true, "Invalid backup root"},
      {"symlink out of the volume", {symlink("a", "../../etc")}, false, "Unsafe archive link"},
      {"symlink from a subdirectory", {symlink("d/e/l", "../../../x")}, false, "Unsafe archive link"},
      {"absolute symlink", {symlink("l", "/etc/shadow")}, false, "Unsafe archive link"},
      {"symlink to the parent", {symlink("l", "..")}, false, "Unsafe archive link"},
      {"hard link out", {file("a"), hardlink("b", "../a")}, false, "Unsafe archive link"},
      {"absolute hard link", {hardlink("b", "/etc/passwd")}, false, "Unsafe archive link"},
      {"hard link to the root", {hardlink("b", "d/..")}, false, "Unsafe archive link"},
      {"hard link outside the export", {file("vol/a"), hardlink("vol/b", "a")}, true, "Invalid backup root"},
      {"character device", {{.name = "dev", .type = AE_IFCHR}}, false, "Unsupported archive entry"},
      {"block device", {{.name = "dev", .type = AE_IFBLK}}, false, "Unsupported archive entry"},
      {"fifo", {{.name = "pipe", .type = AE_IFIFO}}, false, "Unsupported archive entry"},
  };
  // EXPECT lets the table run on after a mismatch, and the printed description tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(checkError(c.items, c.strip), c.error) << c.what;
}

// The lexical link rules hold only while paths are made of real directories. The first case is
// the chain that left "c -> .." at the volume root: "a/b" made a link, "a/b/c" went through it.
TEST(TarCheck, RefusesEntriesThroughLinks) {
  // The existing set holds links already in the volume, relative to the extraction directory, with
  // "" for that directory itself. The case t -> s/.. shows why text is not enough: as text it is
  // the root, but with s -> . the system follows s first and then goes up from the root. A target
  // that descends and then climbs is refused even where d is a real directory, as in d/../x.
  const struct {
    const char* what;
    std::vector<Item> items;
    bool strip;
    std::set<std::string> existing;
  } cases[] = {
      {"link chain in an export",
       {dir("vol/a/"), symlink("vol/a/b", ".."), symlink("vol/a/b/c", "..")},
       true,
       {}},
      {"file through the archive's link", {symlink("l", "d"), file("l/x")}, false, {}},
      {"directory through the archive's link", {symlink("l", "."), dir("l/sub/")}, false, {}},
      {"deep through a link", {symlink("a/l", "../b"), file("a/l/c/d/e")}, false, {}},
      {"climb after descending", {symlink("s", "."), symlink("t", "s/..")}, false, {}},
      {"climb inside a target", {dir("d/"), symlink("t", "d/../x")}, false, {}},
      {"hard link to a symlink", {symlink("d/l", "../x"), hardlink("h", "d/l")}, false, {}},
      {"hard link through a symlink", {symlink("l", "d"), hardlink("h", "l/f")}, false, {}},
      {"hard link climbing", {file("d/f"), hardlink("h", "d/../d/f")}, false, {}},
      {"file through a link in the volume", {file("site/l/x")}, false, {"site/l"}},
      {"link through a link in the volume", {symlink("site/l/m", "..")}, false, {"site/l"}},
      {"hard link to a link in the volume", {hardlink("h", "site/l")}, false, {"site/l"}},
      {"target directory is a link", {file("x")}, false, {""}},
  };
  for (const auto& c : cases) {
    TarCheckOptions options{.stripVolume = c.strip, .existingLinks = c.existing};
    EXPECT_EQ(errorOf([&] { check(makeArchive(c.items), options); }), "Unsafe archive link") << c.what;
  }
}

TEST(TarCheck, LinksThatStayInsideAndTheirRecord) {
  // The layout of a pnpm install: links into a store, and links that descend through them.
  TarChecker checker({.existingLinks = {"site/l"}});
  // The archive may replace site/l, a link that already exists, because only going through it is
  // refused. site/l2/x shares its first letters but is another directory, so the comparison has to
  // work on whole path components. The .bin/foo target passes through the link node_modules/foo,
  // which is allowed because it climbs first and only then descends.
  checker.feed(makeArchive({
      dir("node_modules/.pnpm/foo/node_modules/foo/bin/"),
      symlink("node_modules/foo", ".pnpm/foo/node_modules/foo"),
      symlink("node_modules/.bin/foo", "../foo/bin/cli.js"),
      symlink("site/l", "other"),
      file("site/l2/x"),
  }));
  checker.finish();
  // The record joins the links known beforehand with those in the archive; site/l is in both and
  // appears once.
  EXPECT_EQ(checker.links(), (std::set<std::string>{"node_modules/.bin/foo", "node_modules/foo", "site/l"}));

  const std::set<std::string> volume{"a", "b/files", "b/files/x/l", "b/filesx", "c/d"};
  // linksUnder picks the links that matter for one directory and makes them relative to it. For
  // b/files, the link b/files/x/l becomes x/l and b/files itself becomes "", while b/filesx merely
  // starts with the same letters and is left out.
  EXPECT_EQ(linksUnder(volume, ""), volume);
  EXPECT_EQ(linksUnder(volume, "b/files"), (std::set<std::string>{"", "x/l"}));
  EXPECT_EQ(linksUnder(volume, "c"), (std::set<std::string>{"d"}));
  // c/d is a link above the directory asked for, so the directory can be reached only through a
  // link. The answer is "", the value with which the checker refuses a whole target.
  EXPECT_EQ(linksUnder(volume, "c/d/e"), (std::set<std::string>{""}));
  EXPECT_EQ(linksUnder(volume, "q"), (std::set<std::string>{}));
}

TEST(TarCheck, PassesSafeEntriesWithTheirContent) {
  // 200000 bytes fill 390 blocks of 512 and 320 bytes of another, so this entry covers both long
  // data and the padding after it.
  const std::string big(200'000, 'b');
  const auto out = check(makeArchive({
      dir("d/"),
      file("d/a.txt", "hello"),
      file("d/big.bin", big),
      file("notes\\win.txt", "w"),
      file(".quorvelin-filebrowser/layout-v1", ""),
      symlink("d/up", "../d/a.txt"),
      symlink("d/e/sibling", "../a.txt"),
      hardlink("d/again", "d/a.txt"),
      {.name = "run.sh", .data = "#!/bin/sh\n", .mode = 0755},
  }));
  const auto items = readTar(out);
  // The lines below index into the list, so a wrong count has to end the test here.
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items[0].type, unsigned(AE_IFDIR));
  EXPECT_EQ(items[1].data, "hello");
  EXPECT_EQ(items[2].data, big);
  // Backslashes come out as slashes, so the name that was checked is also the one that is written.
  EXPECT_EQ(items[3].name, "notes/win.txt");
  // A dot directory with this prefix passes; the refusal tested above is for the transaction
  // directory.
  EXPECT_EQ(items[4].name, ".quorvelin-filebrowser/layout-v1");
  EXPECT_EQ(items[5].symlink, "../d/a.txt");
  EXPECT_EQ(items[6].symlink, "../a.txt");
  EXPECT_EQ(items[7].hardlink, "d/a.txt");
  EXPECT_EQ(items[8].perm, 0755u);
}

TEST(TarCheck, StripsTheExportRoot) {
  // Five entries go in and three come out: vol and vol/ have no name left once the root is taken
  // off, so they are dropped. The target of the hard link has to lose vol/ too, or it would point
  // at a name that the output does not hold.
  const auto out = check(makeArchive({dir("vol"), dir("vol/"), dir("vol/w/"), file("vol/w/level.dat", "L"),
                                      hardlink("vol/w/copy", "vol/w/level.dat")}),
                         {.stripVolume = true});
  const auto items = readTar(out);
  EXPECT_EQ(qv::testing::namesOf(items), (std::vector<std::string>{"w/", "w/level.dat", "w/copy"}));
  EXPECT_EQ(items[1].data, "L");
  EXPECT_EQ(items[2].hardlink, "w/level.dat");
}

TEST(TarCheck, EnforcesDeclaredSizeAndEntryLimits) {
  // The limit applies to the sum of the sizes and is inclusive: 600 + 400 = 1000 passes, and 600 +
  // 401 is refused.
  const std::string limit = "Archive exceeds storage or entry limit";
  EXPECT_EQ(checkError({file("a", std::string(600, 'a')), file("b", std::string(400, 'b'))}, false, 1000),
            "(no error)");
  EXPECT_EQ(checkError({file("a", std::string(600, 'a')), file("b", std::string(401, 'b'))}, false, 1000),
            limit);

  // A header declaring 10 GiB is refused before any of its data has arrived.
  const auto header = withPaxRecord("size", "10737418240", "huge");
  // The record declares ten times this limit, although the stream itself holds only a few blocks.
  TarChecker checker({.limit = kGiB});
  EXPECT_EQ(errorOf([&] { checker.feed(header); }), limit);
  // Any error will do here, since the text of the second failure is not fixed.
  EXPECT_NE(errorOf([&] { checker.feed(std::string(512, 'x')); }), "(no error)")
      << "a failed checker stays failed";

  // The entry count: at the limit passes, one more does not (the default is the real 100 000).
  EXPECT_EQ(TarCheckOptions{}.maxEntries, 100'000u);
  // Directories and links count as entries just as files do. The files are empty, so the size
  // limit plays no part.
  const auto three = makeArchive({file("a", ""), dir("d/"), symlink("l", "a")});
  const auto four = makeArchive({file("a", ""), dir("d/"), symlink("l", "a"), file("b", "")});
  EXPECT_EQ(errorOf([&] { check(three, {.maxEntries = 3}); }), "(no error)");
  EXPECT_EQ(errorOf([&] { check(four, {.maxEntries = 3}); }), limit);
}

TEST(TarCheck, ReadsEveryTarFlavourInAnyPieceSize) {
  // 205 characters with a slash after 120. Ustar can split this, with 120 in its 155-byte prefix
  // and 84 in its 100-byte name, but it does not fit the single name field of v7.
  const std::string longName = std::string(120, 'n') + "/" + std::string(80, 'm') + ".txt";
  const std::vector<Item> basic = {dir("dir/"), file("dir/short.txt", "short"),
                                   file("dir/\xc3\xa9t\xc3\xa9.txt", "utf8"),
                                   symlink("dir/link", "short.txt")};
  std::vector<Item> prefixed = basic;  // fits ustar's prefix field
  prefixed.push_back(file(longName, std::string(1500, 'L')));
  std::vector<Item> longer = prefixed;  // needs extended headers
  // Without a slash there is nowhere to split 300 characters, and the 150-character target on the
  // next line is longer than the 100-byte link field.
  longer.push_back(file(std::string(300, 'p'), "p"));
  longer.push_back(symlink("dir/far", std::string(150, 'z')));
  // The items are held by reference, so the three vectors above must outlive this table.
  const struct {
    const char* name;
    int format;
    const std::vector<Item>& items;
  } formats[] = {
      {"pax", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, longer},
      {"gnu", ARCHIVE_FORMAT_TAR_GNUTAR, longer},
      {"ustar", ARCHIVE_FORMAT_TAR_USTAR, prefixed},
      {"v7", ARCHIVE_FORMAT_TAR, basic},
  };
  for (const auto& f : formats) {
    const auto input = makeArchive(f.items, f.format);
    // One byte at a time cuts through every field. Seven does not divide 512, so the cuts fall at
    // shifting places in the blocks. 512 delivers whole blocks, and zero delivers everything at
    // once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{512}, std::size_t{0}}) {
      const auto got = readTar(check(input, {}, piece));
      ASSERT_EQ(got.size(), f.items.size()) << f.name << " piece " << piece;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, f.items[i].name) << f.name;
        EXPECT_EQ(got[i].data, f.items[i].data) << f.name << " " << f.items[i].name;
        // For entries that are not symlinks an empty target is expected, so a target carried over
        // from an earlier entry would show up.
        EXPECT_EQ(got[i].symlink, f.items[i].type == AE_IFLNK ? f.items[i].link : "") << f.name;
      }
    }
  }
}

TEST(TarCheck, RefusesDamagedAndTruncatedStreams) {
  // The 700 bytes of data fill two blocks, so the first header covers bytes 0 to 511 and the
  // second begins at 1536. A cut at 600 therefore keeps 88 bytes of data, and a cut at 100 ends
  // inside the first header.
  const auto good = makeArchive({file("a", std::string(700, 'a')), file("b", "b")});
  std::string badChecksum = good;
  badChecksum[0] = 'z';
  // The first header claims fewer bytes than follow, so data is read as the next header.
  std::string lying = good;
  lying.replace(124, 12, "00000000010 ");
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"bad checksum", badChecksum},
      {"size smaller than the data", lying},
      {"cut inside the data", good.substr(0, 600)},
      {"cut inside a header", good.substr(0, 100)},
      {"text", std::string("this is not a tar archive at all") + std::string(600, '\n')},
  };
  for (const auto& c : cases) {
    const auto error = errorOf([&] { check(c.input); });
    // Only the beginning is compared, because the detail after it may differ from case to case;
    // the full text is printed on failure.
    EXPECT_TRUE(error.starts_with("Invalid tar archive")) << c.what << ": " << error;
  }
}

TEST(TarCheck, ExtendedHeadersOverrideTheHeaderName) {
  // The length is given because a string built from the pointer alone would stop at the NUL. The
  // path is then three bytes: a, NUL and a slash.
  EXPECT_EQ(errorOf([] { check(withPaxRecord("path", std::string("a\0/b", 3), "innocent")); }),
            "Unsafe archive path");
  EXPECT_EQ(errorOf([] { check(withPaxRecord("path", "../evil", "innocent")); }), "Unsafe archive path");
  // The value begins with valid digits, so a parser that stopped at the x would take it for 12.
  EXPECT_EQ(errorOf([] { check(withPaxRecord("size", "12x", "innocent")); }),
            "Invalid tar archive (bad extended header number)");
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit id can hold.
  EXPECT_EQ(errorOf([] { check(withPaxRecord("uid", "4294967296", "innocent")); }),
            "Invalid tar archive (owner id out of range)");
  // An acceptable path in the record replaces the header name in the output, and the extended
  // header does not count as an entry of its own.
  const auto renamed = readTar(check(withPaxRecord("path", "inside/ok.txt", "innocent")));
  EXPECT_EQ(qv::testing::namesOf(renamed), std::vector<std::string>{"inside/ok.txt"});
  // GNU long names are the other way to carry a long name.
  EXPECT_EQ(checkErrorIn({file("../" + std::string(150, 'g'))}, ARCHIVE_FORMAT_TAR_GNUTAR),
            "Unsafe archive path");
}

TEST(TarCheck, EndOfArchiveAndEmptyInput) {
  const auto good = makeArchive({file("a", "1")});
  // These 4096 bytes would not pass as headers, so the test succeeds only if reading stops at the
  // end marker.
  EXPECT_EQ(readTar(check(good + std::string(4096, '\x55'))).size(), 1u) << "bytes after the end are ignored";
  // 1024 bytes are the header and the one padded data block, with nothing of the end marker.
  EXPECT_EQ(readTar(check(good.substr(0, 1024))).size(), 1u) << "a missing end marker loses nothing";
  EXPECT_TRUE(readTar(check("")).empty());
}

TEST(FirstFileReader, TakesTheFirstRegularFileWithinTheLimit) {
  // The file is exactly as long as the limit, which is allowed. The directory and the link before
  // it are skipped, and the second file does not add to the content.
  FirstFileReader reader(10);
  reader.feed(makeArchive({dir("d/"), symlink("l", "x"), file("d/f", "0123456789"), file("g", "other")}));
  EXPECT_TRUE(reader.complete());
  EXPECT_EQ(reader.content(), "0123456789");

  FirstFileReader tooLarge(10);
  // Caught by hand because the status is checked along with the message. ADD_FAILURE is reached
  // only if feed() does not throw.
  try {
    tooLarge.feed(makeArchive({file("f", "01234567890")}));
    ADD_FAILURE() << "accepted an oversized file";
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.status(), 413);
    EXPECT_EQ(e.message(), "file is too large to open in the editor");
  }

  // An archive without a regular file is not an error. found() has to be asked, because the
  // content would be empty for an empty file as well.
  FirstFileReader none;
  none.feed(makeArchive({dir("d/")}));
  none.finish();
  EXPECT_FALSE(none.found());
  EXPECT_EQ(none.content(), "");
}

TEST(TarWriter, AnAbandonedEntryIsNotPaddedOut) {
  // A failed stream must not be finished: that would mean writing its declared size in zeros.
  TarWriter writer;
  TarEntry entry;
  entry.name = "big.bin";
  // Declares 64 MiB while a single byte follows, so any filling up would be easy to see in the
  // output size.
  entry.size = std::uint64_t{64} << 20;
  writer.header(entry);
  writer.data("x");
  EXPECT_LT(writer.take().size(), 4096u);
  writer.abandon();
  // The earlier take() emptied the buffer, so an empty result shows that abandoning added neither
  // padding nor an end marker.
  EXPECT_EQ(writer.take(), "");
  EXPECT_EQ(errorOf([&] { writer.data("y"); }), "Could not write the archive: it is already closed");
}

TEST(SingleFileTar, HoldsOneFileNamedLikeTheTarget) {
  const auto items = readTar(singleFileTar("config.yml", "key: 1\n", 0600));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "config.yml");
  EXPECT_EQ(items[0].data, "key: 1\n");
  // The mode has to come through unchanged, so that a file private to its owner does not become
  // readable by others.
  EXPECT_EQ(items[0].perm, 0600u);
}

// Stand-ins for a request body and an engine export.
class PieceSource : public qv::ByteSource {
 public:
  explicit PieceSource(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  qv::awaitable<std::optional<std::string>> read() override {
    // An empty optional marks the end. The index stays where it is, so further reads report the
    // end again.
    if (index_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[index_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t index_ = 0;
};

// Adds a visible close() to the piece source, so that a test can see whether its reader closed it.
class PieceStream : public qv::ByteSource {
 public:
  explicit PieceStream(std::vector<std::string> pieces) : source_(std::move(pieces)) {}
  qv::awaitable<std::optional<std::string>> read() override { co_return co_await source_.read(); }
  void close() override { closed = true; }
  bool closed = false;

 private:
  PieceSource source_;
};

// Reads until the empty optional. The source is held by reference and must outlive the coroutine;
// an error from read() passes to the caller and drops what was collected.
qv::awaitable<std::string> drain(qv::ByteSource& source) {
  std::string out;
  while (auto piece = co_await source.read()) out += *piece;
  co_return out;
}

// The last piece may be shorter. The size must not be zero, since the loop would then never
// advance; the special meaning of zero in check() does not apply here.
std::vector<std::string> split(const std::string& bytes, std::size_t piece) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += piece) pieces.push_back(bytes.substr(at, piece));
  return pieces;
}

TEST(CheckedTarSource, PullsCheckedPiecesAndClosesItsInputOnFailure) {
  const auto good = makeArchive({dir("vol/"), file("vol/a", std::string(3000, 'a'))});
  // 333 does not match the 512-byte blocks, so headers and data arrive split across reads.
  PieceSource body(split(good, 333));
  CheckedTarSource fromBody(body, {.stripVolume = true});
  const auto items = readTar(qv::testing::runAwaitable(drain(fromBody)));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "a");

  // The first entry is fine and the second is refused, so the failure comes when part of the input
  // has already been read.
  PieceStream exported(split(makeArchive({file("vol/a"), symlink("vol/l", "../../x")}), 100));
  CheckedTarSource fromExport(exported, {.stripVolume = true});
  EXPECT_EQ(errorOf([&] { qv::testing::runAwaitable(drain(fromExport)); }), "Unsafe archive link");
  // Neither drain() nor the test calls close(), so the checked source must have done it when it
  // failed.
  EXPECT_TRUE(exported.closed);
}

}  // namespace
