// A client that posts a large body from memory it reuses, watching for an early answer, and the
// peak memory of the process it posts to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

struct LargeUpload {
  std::uint64_t sent = 0;  // body bytes the server took before it answered or closed
  std::string reply;       // the raw reply, "" when none came
  unsigned status() const {
    return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoul(reply.substr(9, 3)) : 0;
  }
  std::string body() const {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }
};

// POSTs `length` bytes of `fill` to 127.0.0.1:port with these headers; stops sending as soon as
// the server answers, then reads its reply to the end.
inline LargeUpload postLarge(std::uint16_t port, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::uint64_t length, char fill = 'z') {
  LargeUpload out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk(1 << 20, fill);
  while (out.sent < length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // an answer before the whole body
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - out.sent));
    const ssize_t wrote = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    out.sent += static_cast<std::uint64_t>(wrote);
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// The peak resident memory of a process so far, in KiB (VmHWM); 0 when it cannot be read.
inline long peakMemoryKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace qv::test
