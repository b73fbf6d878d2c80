/*
 * Fetches a file over HTTP and puts it in place only if its SHA-256 matches. A destination that
 * already matches ends the work before any request. Otherwise the whole body is held in memory,
 * then written, checked and renamed through offload.
 */
#include "runtime/download.hpp"

#include "qv/crypto.hpp"
#include "qv/error.hpp"

#include <fstream>
#include <iterator>

namespace qv::runtime {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives nullopt, which never equals the expected digest, so a missing
// destination leads to a download.
std::optional<std::string> fileSha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return crypto::sha256Hex(bytes);
}

// Writes the body beside the destination and moves it into place only once it checks out.
void store(const fs::path& destination, const std::string& body, const std::string& expected) {
  // Staying in the destination's directory lets the rename work within one filesystem, and the
  // random name keeps parallel downloads apart.
  const fs::path part = destination.parent_path() / (crypto::uuidV4() + ".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Closing flushes the buffer, so the test below also catches a write that fails only at this
    // point.
    out.close();
    if (!out) throw Error::fromErrno(errno);
  }
  std::error_code ec;
  if (crypto::sha256Hex(body) != expected) {
    fs::remove(part, ec);
    throw Error(std::string(kDownloadCorrupt));
  }
  fs::rename(part, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    throw Error::fromSystem(ec);
  }
}

}  // namespace

awaitable<void> verifiedDownload(http::HttpClient& client, std::string url, std::string expectedSha256,
                                 fs::path destination, std::size_t limit) {
  if (fileSha256(destination) == expectedSha256) co_return;
  http::ClientRequest req;
  req.url = std::move(url);
  req.timeout = std::chrono::seconds(600);
  req.bodyLimit = limit;
  http::ClientResponse reply;
  try {
    reply = co_await client.send(std::move(req));
  } catch (const Error& e) {
    // The client stops reading at the limit.
    if (e.message() == "The response is larger than the allowed size.")
      throw Error(std::string(kDownloadTooLarge));
    throw;
  }
  // The references stay valid because this coroutine's frame is suspended until the offloaded work
  // ends.
  auto work = [&destination, &reply, &expectedSha256] { store(destination, reply.body, expectedSha256); };
  co_await offload(work);
}

}  // namespace qv::runtime
