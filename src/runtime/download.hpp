// Downloads that must match a known SHA-256 before they are used (the HTTPS edge's runtime).
#pragma once

#include "qv/async.hpp"
#include "qv/http_client.hpp"

#include <filesystem>
#include <string>

namespace qv::runtime {

inline constexpr std::size_t kDownloadLimit = 150'000'000;
inline constexpr std::string_view kDownloadTooLarge = "Runtime download exceeded its size limit";
inline constexpr std::string_view kDownloadCorrupt = "Download integrity check failed. Retry the download.";

// Nothing when `destination` already has the expected SHA-256 (lower-case hex); otherwise GET
// within 600 seconds into "<uuid>.part" beside it, checked, then renamed over it.
awaitable<void> verifiedDownload(http::HttpClient& client, std::string url, std::string expectedSha256,
                                 std::filesystem::path destination, std::size_t limit = kDownloadLimit);

}  // namespace qv::runtime
