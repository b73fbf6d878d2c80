// Starts a server and prints the milliseconds from just before exec until it first answers
// "200" on a loopback URL, then stops it. Polling runs every 0.5 ms so the figure is close to
// the real moment the server became ready, not to a sleep interval.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::microseconds(500);
constexpr auto kGiveUpAfter = std::chrono::seconds(20);
constexpr int kReadTimeoutMs = 2000;

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when one request on a fresh connection gets a 200 status line.
bool answers200(int port, const std::string& request) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buf[16] = {};
  std::size_t got = 0;
  while (ok && got < 12) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadTimeoutMs) <= 0) break;
    ssize_t n = recv(fd, buf + got, 12 - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return got == 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0;
}

pid_t startQuiet(char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

bool exitedEarly(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: qv_first_answer <port> <path> -- <command> [args...]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] +
                              "\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  const pid_t pid = startQuiet(argv + 4);
  if (pid < 0) return 1;
  bool ready = false;
  while (!ready && Clock::now() - start < kGiveUpAfter && !exitedEarly(pid)) {
    ready = answers200(port, request);
    if (!ready) std::this_thread::sleep_for(kPollInterval);
  }
  const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  if (!ready) {
    std::fprintf(stderr, "qv_first_answer: %s never answered 200 on port %d\n", argv[4], port);
    return 1;
  }
  std::printf("%.3f\n", elapsed.count());
  return 0;
}
