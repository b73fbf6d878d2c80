// The path rules on arbitrary bytes: whatever they accept is a plain relative path inside the
// volume, and normalising twice changes nothing.
#include "files/archive.hpp"
#include "files/git.hpp"
#include "files/paths.hpp"
#include "fuzz_check.hpp"
#include "qv/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using namespace qv::agent::files;

namespace {

// Backslashes are ordinary name characters where `backslashFree` is false (manifest entries name
// files that may hold one).
bool isPlainRelative(std::string_view path, bool backslashFree = true) {
  if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  if (backslashFree && path.find('\\') != std::string_view::npos) return false;
  // An empty path is accepted here, before the loop whose empty-segment test could refuse it.
  // Callers that need a name must check for that themselves, as checkManifest does.
  if (path.empty()) return true;
  for (const auto segment : splitSegments(path))
    if (segment.empty() || segment == "." || segment == ".." || segment.starts_with(kReservedPrefix))
      return false;
  return true;
}

void checkSafeRel(std::string_view input) {
  std::string rel;
  try {
    rel = safeRel(input);
  } catch (const qv::Error& e) {
    // A refusal must carry exactly this message and status. Any other exception type is not caught
    // and ends the run as a finding.
    QV_FUZZ_CHECK(e.message() == "invalid path" && e.status() == 400);
    return;
  }
  QV_FUZZ_CHECK(isPlainRelative(rel));
  // Outside the try block, so safeRel refusing its own output also counts as a failure.
  QV_FUZZ_CHECK(safeRel(rel) == rel);
}

void checkDisposition(std::string_view input) {
  const auto name = safeDispositionFilename(input, "volume");
  QV_FUZZ_CHECK(!name.empty());
  for (const char c : name) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the >= 0x20 test; as
    // unsigned it is 195 and passes.
    const auto u = static_cast<unsigned char>(c);
    QV_FUZZ_CHECK(u >= 0x20 && u != 0x7F && c != '"' && c != '\\' && c != '/');
  }
}

void checkNormalise(std::string_view input) {
  const auto normal = normaliseRelative(input);
  QV_FUZZ_CHECK(normaliseRelative(normal) == normal);
  // Only leading ".." segments survive.
  bool pastParents = false;
  for (const auto segment : splitSegments(normal)) {
    if (normal.empty()) break;
    QV_FUZZ_CHECK(!segment.empty() && segment != ".");
    // "../../a" passes, while "a/.." fails: "a" sets the flag and the ".." after it is then
    // refused.
    if (segment != "..") pastParents = true;
    QV_FUZZ_CHECK(!(pastParents && segment == ".."));
  }
}

void checkManifest(std::string_view input) {
  std::vector<std::string> paths;
  try {
    paths = parseManifest(input);
  } catch (const qv::Error& e) {
    QV_FUZZ_CHECK(e.status() == 400);
    return;
  }
  for (const auto& path : paths) QV_FUZZ_CHECK(!path.empty() && isPlainRelative(path, false));
  // The round trip must keep order, duplicates and backslashes, since the vectors are compared
  // element by element.
  QV_FUZZ_CHECK(parseManifest(manifestJson(paths)) == paths);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkSafeRel(input);
  checkDisposition(input);
  checkNormalise(input);
  checkManifest(input);
  // No exception is caught here, so parseListing has to cope with arbitrary bytes without
  // throwing.
  for (const auto& entry : parseListing(input)) QV_FUZZ_CHECK(!entry.name.empty());
  return 0;
}
