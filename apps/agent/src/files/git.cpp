/*
 * Checks and shapes the text around a git deployment: the repository URL and branch, the clone's
 * arguments and environment, the message for a failed clone, and the manifest. The functions share
 * no state. gitCloneCommand() does not check its input, so checkRepoUrl() and checkBranch() have
 * to run before it. parseManifest() yields the earlier deployment's paths, which
 * staleManifestPaths() compares with the current ones.
 */
#include "files/git.hpp"

#include "files/paths.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

namespace qv::agent::files {

namespace {

bool isRepoChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Dots alone are refused, so "." and ".." cannot stand in for a name, while "a.b" passes.
bool isRepoSegment(std::string_view segment) {
  return !segment.empty() && std::all_of(segment.begin(), segment.end(), isRepoChar) &&
         segment.find_first_not_of('.') != std::string_view::npos;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string authHeader(std::string_view token) {
  const std::string credentials = "x-access-token:" + std::string(token);
  return "Authorization: Basic " +
         crypto::base64({reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()});
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The first `count` UTF-8 characters (continuation bytes do not start one).
std::string firstCharacters(std::string_view text, std::size_t count) {
  // The cut falls only in front of a byte that starts a character. For "é!" and a count of 1, the
  // byte at 0 raises seen to 1, the one at 1 is a continuation, and "!" at 2 stops the loop,
  // leaving the two bytes of "é".
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

void checkRepoUrl(std::string_view url) {
  constexpr std::string_view kPrefix = "https://github.com/";
  const auto refuse = [] {
    return Error("Only GitHub repositories are supported: use https://github.com/<owner>/<repository>.", 400);
  };
  if (!startsWithIgnoringCase(url, kPrefix)) throw refuse();
  const auto segments = splitSegments(url.substr(kPrefix.size()));
  if (segments.size() != 2) throw refuse();
  auto repository = segments[1];
  // Only one suffix goes: "x.git" is checked as "x", and a bare ".git" leaves an empty name, which
  // isRepoSegment() refuses.
  if (repository.ends_with(".git")) repository.remove_suffix(4);
  if (!isRepoSegment(segments[0]) || !isRepoSegment(repository)) throw refuse();
}

void checkBranch(std::string_view branch) {
  const bool ok = !branch.empty() && branch.size() <= 100 &&
                  std::all_of(branch.begin(), branch.end(), [](char c) { return isRepoChar(c) || c == '/'; });
  if (!ok) throw Error("Invalid branch name.", 400);
}

GitCloneCommand gitCloneCommand(std::string_view url, std::string_view branch, std::string_view dir,
                                std::string_view token) {
  GitCloneCommand command;
  // "--branch=" keeps a branch beginning with "-" a value; "--" keeps the URL an operand.
  command.args = {"clone",          "--depth",       "1", "--branch=" + std::string(branch), "--",
                  std::string(url), std::string(dir)};
  command.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"}};
  if (!token.empty()) {
    // Git reads as many numbered key and value pairs as the count says, from 0 up, so another
    // setting needs a higher count.
    command.env.push_back({"GIT_CONFIG_COUNT", "1"});
    command.env.push_back({"GIT_CONFIG_KEY_0", "http.extraHeader"});
    command.env.push_back({"GIT_CONFIG_VALUE_0", authHeader(token)});
  }
  return command;
}

std::string gitCloneFailure(std::string_view errorOutput, std::string_view token) {
  std::string text(errorOutput);
  if (!token.empty()) {
    // Only the encoded part is searched for, so it is also hidden where it appears without the
    // header's name.
    replaceAll(text, authHeader(token).substr(std::string_view("Authorization: Basic ").size()), "***");
    replaceAll(text, token, "***");
  }
  // Redacted before cutting, so a token split by the cut cannot show its first half.
  return "git clone failed — check the repo URL and branch. " + firstCharacters(text, 150);
}

std::vector<std::string> parseManifest(std::string_view text) {
  const Error invalid("Invalid deployment manifest", 400);
  if (text.size() > kManifestMaxBytes) throw invalid;
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec || !value.is_array()) throw invalid;
  std::vector<std::string> paths;
  for (const auto& element : value.get_array()) {
    const Error badPath("Invalid deployment manifest path", 400);
    if (!element.is_string()) throw badPath;
    const std::string_view path = element.get_string();
    // A JSON string can carry a zero byte, at which a C system call would end the path.
    if (path.starts_with('/') || path.find('\0') != std::string_view::npos) throw badPath;
    // Checked on the segments as sent, so "a/../b" is refused although it would stay inside the
    // volume.
    for (const auto segment : splitSegments(path))
      if (segment == ".." || segment.starts_with(kReservedPrefix)) throw badPath;
    // An entry naming the root would delete the whole volume.
    auto tidy = tidyRelative(path);
    if (tidy.empty()) throw badPath;
    paths.push_back(std::move(tidy));
  }
  return paths;
}

std::string manifestJson(const std::vector<std::string>& paths) {
  boost::json::array array;
  for (const auto& path : paths) array.emplace_back(path);
  return boost::json::serialize(array);
}

std::vector<std::string> staleManifestPaths(const std::vector<std::string>& previous,
                                            const std::vector<std::string>& current) {
  std::set<std::string> kept;
  for (const auto& path : current) kept.insert(tidyRelative(path));
  std::vector<std::string> stale;
  for (const auto& path : previous) {
    auto tidy = tidyRelative(path);
    // insert() reports false both for a path that is still current and for one already listed.
    // With previous "a", "./b", "b" and current "a", the result is "b" once.
    if (!tidy.empty() && kept.insert(tidy).second) stale.push_back(std::move(tidy));
  }
  return stale;
}

}  // namespace qv::agent::files
