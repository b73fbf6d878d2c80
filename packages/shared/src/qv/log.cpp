/*
 * Builds each event as one complete line and writes it straight to a descriptor, without stdio
 * buffering. A process-wide format, read on each call, picks between JSON and text. TaskEnd
 * reports through line, so a failed task's message follows the same choice.
 */
#include "qv/log.hpp"

#include "qv/log_output.hpp"

#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace qv::log {

namespace {

std::atomic<Format> gFormat{Format::text};

// One write call per line keeps lines from different threads whole.
void writeAll(int fd, const std::string& out) {
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // write may accept only part of the line, so the loop resumes at the first unsent byte; on an
    // error the rest is dropped and the caller is not told.
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// "2026-01-02T03:04:05Z", or with milliseconds "2026-01-02T03:04:05.678Z".
std::string stamp(bool millis) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &seconds);
#else
  // Fills the local tm, so threads share no buffer, and gives UTC, as the final Z states.
  gmtime_r(&seconds, &tm);
#endif
  char text[48];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(text);
  if (millis) {
    // Only the part below a second: 1767323045678 leaves 678, and a remainder of 5 is padded to
    // .005.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms));
    out += fraction;
  }
  return out + "Z";
}

void writeJson(const boost::json::object& fields) {
  boost::json::object line{{"time", stamp(true)}};
  // A field named "time" replaces the stamp but keeps its place at the front.
  for (const auto& [key, value] : fields) line[key] = value;
  writeAll(STDOUT_FILENO, boost::json::serialize(line) + "\n");
}

void writeText(std::string_view module, std::string_view message) {
  std::string out;
  out.reserve(message.size() + module.size() + 32);
  out.append(stamp(false)).append(" ").append(module).append(" ").append(message).append("\n");
  writeAll(STDERR_FILENO, out);
}

}  // namespace

void setFormat(Format format) {
  gFormat.store(format);
}

void line(std::string_view module, std::string_view message) {
  if (gFormat.load() == Format::jsonLines) {
    writeJson({{"level", "info"}, {"module", module}, {"msg", message}});
  } else {
    writeText(module, message);
  }
}

void fields(const boost::json::object& fields) {
  if (gFormat.load() == Format::jsonLines) {
    // No level or module is added here, unlike in line.
    writeJson(fields);
  } else {
    writeText("event", boost::json::serialize(fields));
  }
}

void TaskEnd::operator()(std::exception_ptr failure) const {
  // A null pointer means the task ended without an exception.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    line(module, what + ": " + e.what());
  } catch (...) {
    line(module, what);
  }
}

}  // namespace qv::log
