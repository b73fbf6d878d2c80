#include "qv/log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace qv::log {

void line(std::string_view module, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string out;
  out.reserve(message.size() + module.size() + 32);
  out.append(stamp).append(" ").append(module).append(" ").append(message).append("\n");
  // One write call per line keeps lines from different threads whole.
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace qv::log
