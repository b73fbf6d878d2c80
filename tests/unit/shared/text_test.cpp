// The text checks behind the editor's "binary" flag and the log stream's text frames: every
// output is valid UTF-8 however the input was cut, and only bad bytes are replaced.
#include "qv/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace qv::text;

const std::string kBad = "\xEF\xBF\xBD";

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain text\n", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"caf\xE9", false},            // Latin-1
      {"\xC0\xAF", false},           // overlong "/"
      {"\xED\xA0\x80", false},       // surrogate
      {"\xF4\x90\x80\x80", false},   // past U+10FFFF
      {"ends cut \xE2\x82", false},  // a sequence cut at the end
      {"\x80 lone continuation", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, TrimsUnicodeSpaceAndFindsInvisibleControls) {
  struct Case {
    std::string text, trimmed;
    bool controls;
  };
  const Case cases[] = {
      {"  plain  ", "plain", false},
      {"\u00a0\u2003caf\u00e9\u3000\u205f", "caf\u00e9", false},
      {"\u00a0\u3000", "", false},
      {"a\u00a0b", "a\u00a0b", false},  // inside a name a space stays
      {"\U0001f600 \u65e5", "\U0001f600 \u65e5", false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"a\x7f", "a\x7f", true},
      {"a\u0085b", "a\u0085b", true},
      {"\u200b", "\u200b", true},  // zero-width space: a format character, not white space
      {"x\u202ey", "x\u202ey", true},
      {"x\u2067y", "x\u2067y", true},
      {"\ufeffx", "\ufeffx", true},
      {"x\U000e0041", "x\U000e0041", true},  // a tag character
      {"x\u2028y", "x\u2028y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.text), c.trimmed) << c.text;
    EXPECT_EQ(hasInvisibleControls(trimSpace(c.text)), c.controls) << c.text;
  }
}

// Both senses of ASCII white space: a line's keeps a form feed and a vertical tab; neither
// touches a byte inside, nor any byte of a multibyte character.
TEST(AsciiTrim, StripsOnlyTheGivenBytesAtEitherEnd) {
  struct Case {
    std::string text, line, ascii;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"  a b\t\r\n", "a b", "a b"},
      {"\fkey\v", "\fkey\v", "key"},
      {" \f \n", "\f", ""},
      {"\r\nline\r\n\r\n", "line", "line"},
      {"\u00a0x\u00a0", "\u00a0x\u00a0", "\u00a0x\u00a0"},
      {std::string(" \0x\0 ", 5), std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, kLineSpace), c.line) << c.text;
    EXPECT_EQ(trim(c.text, kAsciiSpace), c.ascii) << c.text;
  }
}

TEST(Utf8Stream, HoldsCutSequencesAndReplacesBadBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> frames;  // feed() per piece, then finish()
  };
  const Case cases[] = {
      {"whole", {"h\xC3\xA9llo"}, {"h\xC3\xA9llo", ""}},
      {"two-byte split", {"h\xC3", "\xA9llo"}, {"h", "\xC3\xA9llo", ""}},
      {"four-byte in three pieces", {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!", ""}},
      {"cut at the very end", {"ok\xE2\x82"}, {"ok", kBad}},
      {"invalid byte",
       {"a\xFF"
        "b"},
       {"a" + kBad + "b", ""}},
      {"maximal subpart is one replacement", {"a\xE2\x82(b"}, {"a" + kBad + "(b", ""}},
      {"held bytes that turn out invalid", {"a\xE2", "(b"}, {"a", kBad + "(b", ""}},
      {"binary output", {std::string("\x00\x01\x80\xC0", 4)}, {std::string("\x00\x01", 2) + kBad + kBad, ""}},
  };
  for (const auto& c : cases) {
    Utf8Stream stream;
    std::vector<std::string> frames;
    for (const auto& piece : c.pieces) frames.push_back(stream.feed(piece));
    frames.push_back(stream.finish());
    EXPECT_EQ(frames, c.frames) << c.name;
    for (const auto& frame : frames) EXPECT_TRUE(isValidUtf8(frame)) << c.name;
    std::string whole;
    for (const auto& piece : c.pieces) whole += piece;
    EXPECT_EQ(lossyUtf8(whole),
              [&] {
                std::string joined;
                for (const auto& frame : frames) joined += frame;
                return joined;
              }())
        << c.name << ": decoding at once and piece by piece agree";
  }
}

// Names from the command line and the environment come as UTF-8; on Windows they must reach the
// system as the same letters in UTF-16, whatever the ANSI code page holds.
TEST(PathText, Utf8NamesRoundTripAndReachTheSystemUnchanged) {
  // C:\Users\Zoë\données\数据 😀
  const std::string name =
      "C:\\Users\\Zo\xC3\xAB\\donn\xC3\xA9"
      "es\\\xE6\x95\xB0\xE6\x8D\xAE \xF0\x9F\x98\x80";
  const std::filesystem::path path = pathFromUtf8(name);
  EXPECT_EQ(pathUtf8(path), name);
  EXPECT_EQ(pathUtf8(path / "bin"), name + (path.preferred_separator == '/' ? "/bin" : "\\bin"));
#ifdef _WIN32
  EXPECT_EQ(path.native(), L"C:\\Users\\Zo\u00EB\\donn\u00E9es\\\u6570\u636E \U0001F600");
  EXPECT_EQ(pathFromUtf8("a\xFF"
                         "b")
                .native(),
            L"a\uFFFDb");
  EXPECT_EQ(pathUtf8(std::filesystem::path(std::wstring{L'a', wchar_t(0xD800), L'b'})), "a" + kBad + "b");
#else
  EXPECT_EQ(path.native(), name);
#endif
}

}  // namespace
