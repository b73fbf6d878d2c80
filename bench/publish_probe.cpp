// Times a publication from its request to the LAN client's first answer, next to a forwarder
// started alone on the same kind of socket (publish.sh). Runs in the controller's namespace and
// reaches the client's through setns.
//   qv_publish_probe apply <controller port> <token> <service port> <first listen port> <runs> <client netns>
//   qv_publish_probe forwarder <service port> <first listen port> <runs> <client netns>
// Prints the median milliseconds.
#include "relay/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Clock = std::chrono::steady_clock;

// The forwarder run binds its listener here, and in both modes the client connects here, so this
// address must exist in the controller's namespace and be reachable from the client's.
constexpr const char* kHost = "192.168.77.10";

int fdOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::perror(path.c_str()), std::exit(1);
  return fd;
}

// One echo exchange with kHost:port from the client's namespace; false until it answers.
bool answered(int clientNs, int homeNs, std::uint16_t port) {
  if (::setns(clientNs, CLONE_NEWNET) != 0) std::exit(1);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, kHost, &to.sin_addr);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    char c = 'x';
    timeval tv{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A completed connect proves only that something listens. The byte has to come back from the
    // service behind it, and a receive that times out after one second counts as no answer.
    ok = ::send(s, &c, 1, MSG_NOSIGNAL) == 1 && ::recv(s, &c, 1, 0) == 1;
  }
  ::close(s);
  // Later steps, such as the controller call on loopback, rely on this thread being home again, so
  // the run can't go on if the return fails.
  if (::setns(homeNs, CLONE_NEWNET) != 0) std::abort();
  return ok;
}

// Polls with a fresh connection each time, so the result includes the last exchange and can
// overshoot by up to about one pause.
double waitAnswer(int clientNs, int homeNs, std::uint16_t port, Clock::time_point from) {
  while (!answered(clientNs, homeNs, port)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// A blocking HTTP/1.1 POST to the controller on loopback; the reply's body.
std::string post(std::uint16_t port, const std::string& token, const std::string& path,
                 const std::string& body) {
  asio::io_context io;
  ip::tcp::socket s(io);
  s.connect({ip::address_v4::loopback(), port});
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(s, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  // The buffer grows without limit, so this read ends only on an error. "Connection: close" makes
  // the server's end of stream that normal end, and taking it in ec keeps it from being thrown.
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
}

std::string idOf(const std::string& reply) {
  const auto at = reply.find("\"id\":\"");
  if (at == std::string::npos) std::fprintf(stderr, "publish failed: %s\n", reply.c_str()), std::exit(1);
  // Skips the six characters of the matched key and opening quote, then takes the 36 characters of
  // the id.
  return reply.substr(at + 6, 36);
}

// Needs at least one value. With an even count it takes the upper middle one: of 4 sorted values,
// index 2, the third.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double applyOnce(std::uint16_t ctl, const std::string& token, std::uint16_t service, std::uint16_t listen,
                 int clientNs, int homeNs) {
  const std::string rule = R"({"kind":"service","target":)" + std::to_string(service) + R"(,"listen":)" +
                           std::to_string(listen) + R"(,"external":)" + std::to_string(listen) +
                           R"(,"protocol":"tcp","automatic":false,"firewall":false})";
  // The clock starts before the POST, so the controller's handling of the request is part of the
  // figure; the removal below is not.
  const auto start = Clock::now();
  const std::string id = idOf(post(ctl, token, "/api/network", rule));
  const double ms = waitAnswer(clientNs, homeNs, listen, start);
  post(ctl, token, "/api/network/" + id + "/remove", "{}");
  return ms;
}

double forwarderOnce(std::uint16_t service, std::uint16_t listen, int clientNs, int homeNs) {
  asio::io_context io;
  // Keeps run() from returning before the listener has been posted.
  auto work = asio::make_work_guard(io);
  // The new thread inherits the home namespace and stays there while the calling thread switches,
  // so the listener opens on the controller's side.
  std::thread runner([&io] { io.run(); });
  auto cancel = std::make_shared<qv::CancelSignal>();
  const auto start = Clock::now();
  asio::post(io, [&] {
    ip::tcp::acceptor acceptor(io);
    const ip::tcp::endpoint at(ip::make_address(kHost), listen);
    acceptor.open(at.protocol());
    // Must be set before bind to have an effect there.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    qv::relay::TcpSettings settings{.listener = std::move(acceptor), .targetPort = service, .cancel = cancel};
    asio::co_spawn(io, qv::relay::forwardTcp(std::move(settings)), asio::detached);
  });
  const double ms = waitAnswer(clientNs, homeNs, listen, start);
  // The order matters: cancel ends the forwarder, dropping the guard lets run() return once no
  // work is left, and the join must come before io is destroyed.
  cancel->cancel();
  work.reset();
  runner.join();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "apply" && argc == 8) || (mode == "forwarder" && argc == 6))) {
    std::fprintf(stderr, "usage: see the comment at the top of publish_probe.cpp\n");
    return 2;
  }
  // Opened before the first switch, while this still names the home namespace.
  const int homeNs = fdOf("/proc/thread-self/ns/net");
  const int clientNs = fdOf(std::string("/var/run/netns/") + argv[argc - 1]);
  std::vector<double> times;
  if (mode == "apply") {
    const auto ctl = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const auto service = static_cast<std::uint16_t>(std::atoi(argv[4]));
    const int first = std::atoi(argv[5]), runs = std::atoi(argv[6]);
    // Each run takes its own port, so none meets a listener left from the one before: first port
    // 20000 with 3 runs uses 20000, 20001 and 20002.
    for (int i = 0; i < runs; ++i)
      times.push_back(
          applyOnce(ctl, argv[3], service, static_cast<std::uint16_t>(first + i), clientNs, homeNs));
  } else {
    const auto service = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int first = std::atoi(argv[3]), runs = std::atoi(argv[4]);
    for (int i = 0; i < runs; ++i)
      times.push_back(forwarderOnce(service, static_cast<std::uint16_t>(first + i), clientNs, homeNs));
  }
  std::printf("%.2f\n", median(times));
  return 0;
}
