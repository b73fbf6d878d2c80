// Zip uploads: checked from the central directory before anything is decompressed, then turned
// into a tar stream piece by piece while the installation consumes it.
#pragma once

#include "files/zip_bytes.hpp"
#include "qv/byte_source.hpp"
#include "qv/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent::files {

inline constexpr std::size_t kZipEntryLimit = 10'000;
inline constexpr std::uint64_t kZipFileLimit = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kZipTotalLimit = std::uint64_t{512} << 20;

struct ZipFile {
  std::string name;  // the name in the tar: "/"-separated, a single top folder removed
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
};

struct ZipPlan {
  std::vector<ZipFile> files;
  std::uint64_t totalSize = 0;
};

// Checks the archive's structure, names, kinds and declared sizes; throws qv::Error 400 with
// the upload's messages. ZIP64 and encrypted archives are refused. Only the end of the zip and
// its central directory are read whole.
ZipPlan validateZip(const ZipBytes& zip);
ZipPlan validateZip(std::string_view zip);

// The plan's files as a tar (mode 0644), decompressed as it is pulled. Each file must produce
// exactly its declared size. `zip` must outlive the source.
class ZipTarSource : public ByteSource {
 public:
  ZipTarSource(const ZipBytes& zip, ZipPlan plan);
  ZipTarSource(std::string_view zip, ZipPlan plan);
  ~ZipTarSource() override;
  // The next piece of tar, nullopt after the end; throws on a damaged or expanding file.
  std::optional<std::string> pull();
  awaitable<std::optional<std::string>> read() override;
  std::size_t fileCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::agent::files
