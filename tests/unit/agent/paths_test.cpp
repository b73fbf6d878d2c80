/*
 * Checks the functions that turn paths and names from outside into something the file code can
 * use. safeRel and normaliseRelative differ on "..": the first refuses it, the second resolves it
 * and keeps what climbs above the start. The other tests cover download names, the parsing of
 * directory listings and the reserved name prefix. Most are tables of inputs and expected outputs,
 * so a new rule usually needs just a new row.
 */
#include "files/paths.hpp"
#include "files/archive.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qv::agent::files;
using qv::testing::errorOf;

TEST(SafeRel, NormalisesSeparatorsAndEmptySegments) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/world/region", "world/region"},
      {"world\\region", "world/region"},
      {"./world/./region", "world/region"},
      {"a//b///c", "a/b/c"},
      {"", ""},
      {"/", ""},
      {"\\\\.\\", ""},
      {"dir/", "dir"},
      {"...", "..."},  // only ".." itself climbs
      {"a/..b/c..", "a/..b/c.."},
      {"notes.quorvelin-x", "notes.quorvelin-x"},
      {"d/.quorvelinx", "d/.quorvelinx"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeRel(c.in), c.out) << c.in;
}

TEST(SafeRel, RefusesClimbingReservedAndNul) {
  const std::string refused[] = {
      "..",
      "../etc/passwd",
      "world/../../etc",
      "..\\windows",
      "a/b/..",
      "a/..",  // even when it would stay inside: the rule is per segment
      ".quorvelin-transaction",
      "files/.quorvelin-filebrowser/config",
      "world\\.quorvelin-x",
      std::string("a\0b", 3),
      std::string("\0", 1),
  };
  for (const auto& path : refused) {
    // Caught by hand because the status is checked as well as the message.
    try {
      safeRel(path);
      // Reached only when safeRel did not throw.
      ADD_FAILURE() << "accepted " << path;
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.message(), "invalid path");
      EXPECT_EQ(e.status(), 400);
    }
  }
}

TEST(SafeDispositionFilename, ReplacesRunsTrimsAndFallsBack) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"b\"c", "b-c"},
      {"report.txt", "report.txt"},
      {"a\r\n\t\x7f\"\\b", "a-b"},  // one run, one dash
      {"\"quoted\"", "quoted"},
      {"--name--", "name"},
      {"  spaced  ", "spaced"},
      {" -x- ", "-x-"},  // dashes are cut before the spaces are trimmed
      {"", "volume"},
      {"\"\"\\/", "volume"},
      {"   ", "volume"},
      {"welt\xc3\xa4.txt", "welt\xc3\xa4.txt"},
  };
  // "volume" is the fallback for names with nothing left: the four characters of the row with
  // quotes and slashes become one dash, which is then cut.
  for (const auto& c : cases) EXPECT_EQ(safeDispositionFilename(c.in, "volume"), c.out) << c.in;
}

TEST(DownloadFileName, UsesTheLastSegmentOfTheNormalisedPath) {
  EXPECT_EQ(downloadFileName(safeRel("a/b\"c")), "b-c.tar");
  EXPECT_EQ(downloadFileName(safeRel("")), "volume.tar");
  EXPECT_EQ(downloadFileName(safeRel("/world/region/")), "region.tar");
  // The path is not empty here, but its name is after cleaning, so the fallback applies again.
  EXPECT_EQ(downloadFileName("\"\""), "volume.tar");
}

TEST(NormaliseRelative, ResolvesDotsLexically) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a/b/../c", "a/c"}, {"a/../..", ".."},     {"../x", "../x"}, {"a/./b//c", "a/b/c"},
      {"a/..", ""},        {"a/../../b", "../b"}, {"..", ".."},     {"x/../../../y", "../../y"},
  };
  // In "x/../../../y" the first ".." cancels x and the other two have nothing to cancel, which
  // leaves "../../y".
  for (const auto& c : cases) EXPECT_EQ(normaliseRelative(c.in), c.out) << c.in;
}

TEST(ParseListing, KeepsWellFormedLinesSortedDirectoriesFirst) {
  const std::string output =
      "f 12 zeta.txt\r\n"
      "d 0 Worlds\r\n"
      "f 0 alpha\n"
      "garbage line\n"
      "f x bad-size\n"
      "d 0 backups\n"
      "f 7 Beta file.txt\n"
      "f 3 \n"
      "x 1 other\n"
      "\n";
  // Sorting ignores case, or Worlds would precede backups. Names may contain spaces, a trailing
  // carriage return is dropped, and lines with an unknown type, a bad size or no name are left
  // out.
  const std::vector<DirEntry> expected = {
      {"backups", true, 0},        {"Worlds", true, 0},     {"alpha", false, 0},
      {"Beta file.txt", false, 7}, {"zeta.txt", false, 12},
  };
  EXPECT_EQ(parseListing(output), expected);
  EXPECT_TRUE(parseListing("").empty());
}

TEST(ReservedSegments, OnlyWholeSegmentPrefixesCount) {
  EXPECT_TRUE(hasReservedSegment(".quorvelin-source.json"));
  EXPECT_TRUE(hasReservedSegment("a/.quorvelin-x/b"));
  EXPECT_FALSE(hasReservedSegment("a/x.quorvelin-y"));
  // The dash belongs to the reserved prefix, so the bare name is an ordinary one.
  EXPECT_FALSE(hasReservedSegment(".quorvelin"));
}

}  // namespace
