#include "edge/install.hpp"

#include "edge/build_settings.hpp"
#include "edge/caddy_edge.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/process.hpp"
#include "qv/text.hpp"
#include "runtime/download.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

extern "C" const char qv_edge_runtime[];
extern "C" const char qv_edge_runtime_end[];

namespace qv::edge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReleaseBase = "https://github.com/caddyserver/caddy/releases/download/v2.11.9/";

std::string fileSha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return crypto::sha256Hex(bytes);
}

// The carried archive goes through the download's own checks: its size limit and its digest.
void writeCarried(const fs::path& destination, const std::string& sha256) {
  const std::string_view bytes(qv_edge_runtime,
                               static_cast<std::size_t>(qv_edge_runtime_end - qv_edge_runtime));
  if (bytes.size() > runtime::kDownloadLimit) throw Error(std::string(runtime::kDownloadTooLarge));
  if (crypto::sha256Hex(bytes) != sha256) throw Error(std::string(runtime::kDownloadCorrupt));
  const fs::path part = destination.parent_path() / (crypto::uuidV4() + ".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw Error::fromErrno(errno);
  }
  std::error_code ec;
  fs::rename(part, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw Error::fromSystem(ec);
  }
}

awaitable<void> fetchArchive(http::HttpClient& client, fs::path archive, RuntimePin pin) {
  if (fileSha256(archive) == pin.sha256) co_return;
  const auto base = testSetting("QUORVELIN_TEST_CADDY_BASE");
  if (!base && pin.carried) {
    auto write = [archive, sha = pin.sha256] { writeCarried(archive, sha); };
    co_await offload(write);
    co_return;
  }
  std::string url = base ? *base : std::string(kReleaseBase);
  if (!url.ends_with('/')) url += '/';
  url += pin.archiveName;
  co_await runtime::verifiedDownload(client, std::move(url), pin.sha256, archive);
}

void unpack(const fs::path& archive, const fs::path& tls) {
  const fs::path incoming = tls / "incoming";
  std::error_code ec;
  fs::remove_all(incoming, ec);
  fs::create_directories(incoming, ec);
  if (ec) throw Error::fromSystem(ec);
  process::Options tar;
  tar.program = "tar";
  tar.args = {"-xf", text::pathUtf8(archive), "-C", text::pathUtf8(incoming), programName()};
  tar.timeLimit = std::chrono::minutes(5);
  process::Result result;
  try {
    result = process::run(tar);
  } catch (const Error& e) {
    throw Error(std::string(kUnpackFailed), e);  // tar could not be started
  }
  if (result.exitCode != 0 || !fs::is_regular_file(incoming / programName()))
    throw Error(std::string(kUnpackFailed), Error(text::lossyUtf8(result.err)));
  fs::rename(incoming / programName(), tls / programName(), ec);
  if (ec) throw Error::fromSystem(ec);
  fs::remove_all(incoming, ec);
}

}  // namespace

std::optional<std::string> testSetting(const char* name) {
  if constexpr (!build::kTestSeams) return std::nullopt;
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string programName() {
#ifdef _WIN32
  return "caddy.exe";
#else
  return "caddy";
#endif
}

RuntimePin buildPin() {
  return {std::string(build::kArchiveName), std::string(build::kArchiveSha256), build::kCarried};
}

awaitable<void> installRuntime(http::HttpClient& client, fs::path dataDir, RuntimePin pin) {
  if (pin.sha256.empty()) throw Error(std::string(kNoPinnedRuntime));
  const fs::path tls = dataDir / "tls";
  if (fs::exists(tls / programName())) co_return;
  const fs::path archive = dataDir / pin.archiveName;
  co_await fetchArchive(client, archive, pin);
  auto work = [archive, tls] { unpack(archive, tls); };
  co_await offload(work);
}

}  // namespace qv::edge
