// Zip uploads on arbitrary bytes: an accepted plan holds only safe names within the limits, its
// conversion either fails cleanly or yields a tar that the archive check accepts with one entry
// per planned file.
#include "files/archive.hpp"
#include "files/paths.hpp"
#include "files/zip.hpp"
#include "fuzz_check.hpp"
#include "qv/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using namespace qv::agent::files;

namespace {

void checkPlan(const ZipPlan& plan) {
  QV_FUZZ_CHECK(!plan.files.empty() && plan.files.size() <= kZipEntryLimit);
  QV_FUZZ_CHECK(plan.totalSize <= kZipTotalLimit);
  for (const auto& file : plan.files) {
    QV_FUZZ_CHECK(file.size <= kZipFileLimit);
    QV_FUZZ_CHECK(!file.name.empty() && !file.name.starts_with('/'));
    QV_FUZZ_CHECK(file.name.find('\0') == std::string::npos && file.name.find('\\') == std::string::npos);
    for (const auto segment : splitSegments(file.name))
      QV_FUZZ_CHECK(!segment.empty() && segment != "." && segment != ".." &&
                    !segment.starts_with(kReservedPrefix));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view zip(reinterpret_cast<const char*>(data), size);
  ZipPlan plan;
  try {
    plan = validateZip(zip);
  } catch (const qv::Error& e) {
    QV_FUZZ_CHECK(e.status() == 400);
    return 0;
  }
  checkPlan(plan);
  const auto files = plan.files.size();
  ZipTarSource source(zip, std::move(plan));
  TarChecker checker({});
  std::uint64_t produced = 0;
  while (true) {
    std::optional<std::string> piece;
    try {
      piece = source.pull();
    } catch (const qv::Error& e) {
      QV_FUZZ_CHECK(e.status() == 400);
      return 0;
    }
    if (!piece) break;
    produced += piece->size();
    checker.feed(*piece);  // a refusal here is a fault: it throws out of the target
  }
  checker.finish();
  QV_FUZZ_CHECK(checker.entries() == files);
  QV_FUZZ_CHECK(produced <= kZipTotalLimit + files * 4 * 512 + 1024);
  return 0;
}
