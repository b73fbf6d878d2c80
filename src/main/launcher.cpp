/*
 * Brings up the dashboard of a data directory and hands the user its address. runLauncher probes
 * the port with a fresh nonce, starts a controller if none answers, and probes again until a reply
 * proves knowledge of the instance key. The controller is started from a copy of this executable
 * that installedLauncher keeps under the data directory. Only after a successful probe is the
 * address built, then printed or opened in a browser.
 */
#include "main/dashboard.hpp"
#include "main/modes.hpp"
#include "platform/platform.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "qv/http_client.hpp"
#include "qv/process.hpp"
#include "qv/text.hpp"
#include "runtime/machine.hpp"
#include "store/data_dir.hpp"
#include "store/database.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

// With 100 ms of sleep per attempt this waits about 7 seconds when probes fail at once, and about
// 31.5 seconds when each uses its full 350 ms.
constexpr int kAttempts = 70;

std::optional<std::string> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Only the input stream is tested: inserting an empty file sets the fail bit on text, yet the
  // result is rightly an empty string.
  if (in.bad()) return std::nullopt;
  return text.str();
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> left(1 << 16), right(1 << 16);
  // The last, short read ends the loop only after its bytes are compared: a file of 100000 bytes
  // is checked as 65536 and then 34464.
  while (x && y) {
    x.read(left.data(), static_cast<std::streamsize>(left.size()));
    y.read(right.data(), static_cast<std::streamsize>(right.size()));
    if (x.gcount() != y.gcount() || !std::equal(left.begin(), left.begin() + x.gcount(), right.begin()))
      return false;
  }
  // Tells the end of both files from a read error or a file that did not open.
  return x.eof() && y.eof();
}

// Copies the running executable into `bin` and links the copy to the installed name, which
// never replaces a copy another launcher put there meanwhile. False when one was there.
bool installCopy(const fs::path& running, const fs::path& bin, const fs::path& installed) {
  // The random name keeps launchers running at the same time from writing to one file. It lies in
  // the same directory because a hard link cannot cross file systems.
  const fs::path copy = bin / (crypto::uuidV4() + ".new");
  std::error_code ec;
  fs::copy_file(running, copy, ec);
  if (!ec) fs::permissions(copy, fs::perms::owner_all, ec);
#ifdef _WIN32
  std::error_code linkError;
  if (!ec) fs::create_hard_link(copy, installed, linkError);
  std::error_code ignored;
  fs::remove(copy, ignored);
  if (ec) throw Error::fromSystem(ec);
  if (linkError && linkError != std::errc::file_exists) throw Error::fromSystem(linkError);
  return !linkError;
#else
  int linkError = 0;
  // link fails if the name exists, where a rename would replace it, and the installed name appears
  // only once the contents are complete.
  if (!ec && ::link(copy.c_str(), installed.c_str()) != 0) linkError = errno;
  std::error_code ignored;
  // Removed on success too: the installed name is a second link to the same contents. The link
  // error was saved first because this call may change errno.
  fs::remove(copy, ignored);
  if (ec) throw Error::fromSystem(ec);
  if (linkError != 0 && linkError != EEXIST) throw Error::fromErrno(linkError);
  return linkError == 0;
#endif
}

process::Child startController(const cli::Options& options) {
  process::Options child;
  child.program = text::pathUtf8(installedLauncher(options.dataDir));
  // Directory and port are passed explicitly so that the child serves exactly what the probe asks
  // for.
  child.args = {"serve", "--data-dir", text::pathUtf8(options.dataDir), "--port",
                std::to_string(options.port)};
  child.stdoutMode = process::Output::Discard;
  child.stderrMode = process::Output::AppendToFile;
  child.stderrFile = options.dataDir / "controller.log";
  child.newSession = true;  // it outlives the launcher and its terminal
  return process::spawn(child);
}

// Whether the controller of this data directory answers on the port; throws when another
// program answers instead.
awaitable<bool> probe(http::HttpClient& client, const cli::Options& options, const std::string& nonce) {
  // Read again at each attempt, because on a first run the controller creates the key only while
  // starting. Without a key, no request is sent.
  const auto key = readFile(options.dataDir / "instance.key");
  if (!key) co_return false;
  std::optional<std::string> body;
  try {
    auto reply =
        co_await client.get("http://127.0.0.1:" + std::to_string(options.port) + "/instance/" + nonce,
                            std::chrono::milliseconds(350));
    body = std::move(reply.body);
  } catch (const Error&) {
    // No answer means "not yet" and is retried; a wrong answer is thrown below and ends the
    // launch.
    co_return false;
  }
  if (*body != instanceProof(*key, nonce))
    throw Error("Another application is using this installation's dashboard port.");
  co_return true;
}

std::string dashboardAddress(const cli::Options& options) {
  std::string address = "http://127.0.0.1:" + std::to_string(options.port) + "/";
  if (!store::ownerExists(options.dataDir))
    address += "#setup=" + store::loadOrCreateKey(options.dataDir, "setup.key");
  return address;
}

// Where to point a browser on another computer at this one.
void printRemoteHint(const cli::Options& options, const std::string& address) {
  const std::string user = runtime::sshUser();
  const std::string host = runtime::sshServerAddress().value_or("server");
  const std::string port = std::to_string(options.port);
  // Both ends of the tunnel use the same port, so the printed address works unchanged on the other
  // computer.
  std::cout << "From your computer, run:\n  ssh -N -L " << port << ":127.0.0.1:" << port << " " << user << "@"
            << host << "\nThen open this private link:\n"
            << address << "\n";
}

void launchBrowser(const cli::Options& options, const std::string& address) {
  // Only the presence of either variable counts, not its value.
  const bool remote = std::getenv("SSH_CONNECTION") || std::getenv("QUORVELIN_HEADLESS");
  if (!remote && platform::openBrowser(address))
    std::cout << "Quorvelin is open in your browser.\n";
  else
    printRemoteHint(options, address);
  std::cout.flush();
}

}  // namespace

std::string logTail(const fs::path& dataDir) {
  return text::fileTail(dataDir / "controller.log", 800);
}

fs::path installedLauncher(const fs::path& dataDir) {
  const fs::path running = platform::currentExecutable();
  const fs::path bin = dataDir / "bin";
#ifdef _WIN32
  const fs::path installed = bin / "quorvelin.exe";
#else
  const fs::path installed = bin / "quorvelin";
#endif
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) throw Error::fromSystem(ec);
  // Already running from the installed copy: there is nothing to compare or replace. If that copy
  // does not exist, the call gives false and the next step creates it.
  if (fs::equivalent(running, installed, ec)) return installed;
  // Compare before copying: an unchanged launcher then costs no copy of the executable.
  if (!fs::exists(installed, ec) && installCopy(running, bin, installed)) return installed;
  // Reached when a copy was already there, or when another launcher installed one first. Identical
  // contents are accepted; different ones are never overwritten.
  if (!sameBytes(running, installed)) throw Error("Close Quorvelin before updating the launcher.");
  return installed;
}

awaitable<int> runLauncher(const cli::Options& options) {
  store::prepareDataDir(options.dataDir);
  http::HttpClient client;
  const std::string nonce = crypto::randomToken();
  std::optional<process::Child> child;
  bool running = false;
  for (int attempt = 0; attempt < kAttempts && !running; ++attempt) {
    running = co_await probe(client, options, nonce);
    if (running) break;
    // Started once, after the first unanswered probe; later attempts only wait for it.
    if (attempt == 0) child = startController(options);
    co_await sleepFor(std::chrono::milliseconds(100));
    // An exited child ends the wait only from the fifth attempt on. If it lost the lock to a
    // controller started by another launcher, that one still has time to answer.
    if (child && attempt >= 4 && child->finished()) break;
  }
  if (!running) throw Error("The dashboard did not start. " + logTail(options.dataDir));

  const std::string address = dashboardAddress(options);
  if (options.mode == cli::Mode::Link) {
    std::cout << address << "\n" << std::flush;
  } else {
    launchBrowser(options, address);
  }
  co_return 0;
}

}  // namespace qv
