/*
 * Builds the network and the sockets that the relay tests talk through. NetnsPair drives the `ip`
 * tool to make two namespaces joined by a veth pair, with addresses and routes on both sides, and
 * inNetns moves the calling thread into one of them while a callback opens sockets there. The TCP
 * and UDP helpers return an Fd that owns its descriptor, or holds -1 when bind or connect failed;
 * the send and read helpers then work on it and stop early on an error or timeout. IoThreads runs
 * one io_context on two threads until it is destroyed.
 */
#include "relay_fixture.hpp"

#include "qv/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace qv::testing {

namespace ip = boost::asio::ip;

namespace {

void ipCommand(std::vector<std::string> args, bool mustWork = true) {
  auto r = process::run({.program = "ip", .args = std::move(args)});
  if (mustWork && r.exitCode != 0) throw std::runtime_error("ip: " + r.err);
}

void setTimeouts(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Namespaces a crashed run left behind: their owner's pid no longer runs.
void removeStale() {
  // With an error code a missing directory yields an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    const auto name = entry.path().filename().string();
    // The prefix takes 8 characters and the side letter the ninth, so "qvrelay-s4711" gives pid
    // "4711"; a name under 10 characters holds no pid.
    if (!name.starts_with("qvrelay-") || name.size() < 10) continue;
    const auto pid = name.substr(9);
    if (!std::filesystem::exists("/proc/" + pid)) ipCommand({"netns", "delete", name}, false);
  }
}

}  // namespace

// Server side: 192.168.1.20/24 and 2001:db8:1::20; client side: 198.51.100.20/24, 10.1.2.3,
// 10.2.0.1 and 2001:db8:2::20. Routes point every other block at the link.
NetnsPair::NetnsPair() {
  removeStale();
  const auto tag = std::to_string(::getpid());
  server_ = "qvrelay-s" + tag;
  client_ = "qvrelay-c" + tag;
  ipCommand({"netns", "add", server_});
  ipCommand({"netns", "add", client_});
  // Linux allows 15 characters for an interface name, hence the short prefixes before the pid.
  const std::string vs = "qvs" + tag, vc = "qvc" + tag;
  ipCommand({"link", "add", vs, "netns", server_, "type", "veth", "peer", "name", vc, "netns", client_});
  auto in = [](const std::string& ns, std::vector<std::string> args) {
    // `-n` has to precede the object: {"addr", "add"} becomes `ip -n <ns> addr add`.
    args.insert(args.begin(), {"-n", ns});
    ipCommand(std::move(args));
  };
  for (const auto& [ns, dev] : {std::pair{server_, vs}, std::pair{client_, vc}}) {
    in(ns, {"link", "set", "lo", "up"});
    in(ns, {"link", "set", dev, "up"});
  }
  in(server_, {"addr", "add", "192.168.1.20/24", "dev", vs});
  // Without nodad the address stays tentative while duplicate detection runs, and a bind to it
  // would fail.
  in(server_, {"-6", "addr", "add", "2001:db8:1::20/64", "dev", vs, "nodad"});
  for (const auto* block : {"198.51.100.0/24", "10.0.0.0/8"}) in(server_, {"route", "add", block, "dev", vs});
  in(server_, {"-6", "route", "add", "2001:db8:2::/64", "dev", vs});
  for (const auto* a : {"198.51.100.20/24", "10.1.2.3/32", "10.2.0.1/32"})
    in(client_, {"addr", "add", a, "dev", vc});
  in(client_, {"-6", "addr", "add", "2001:db8:2::20/64", "dev", vc, "nodad"});
  in(client_, {"route", "add", "192.168.1.0/24", "dev", vc});
  in(client_, {"-6", "route", "add", "2001:db8:1::/64", "dev", vc});
}

NetnsPair::~NetnsPair() {
  // Passing false keeps a failed command from throwing out of the destructor.
  ipCommand({"netns", "delete", client_}, false);
  ipCommand({"netns", "delete", server_}, false);
}

void inNetns(const std::string& name, const std::function<void()>& f) {
  // Network namespaces belong to threads, so this must be thread-self; /proc/self would name the
  // main thread's.
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
    throw std::runtime_error("cannot enter namespace " + name);
  ::close(target);
  // An exception from f is held until the thread is back home, then rethrown to the caller.
  std::exception_ptr failure;
  try {
    f();
  } catch (...) {
    failure = std::current_exception();
  }
  if (::setns(home, CLONE_NEWNET) != 0) std::abort();  // a test thread must never stay behind
  ::close(home);
  if (failure) std::rethrow_exception(failure);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // The old descriptor is released first; the source is left at -1, so its destructor closes
  // nothing.
  close();
  fd = std::exchange(o.fd, -1);
  return *this;
}
Fd::~Fd() {
  close();
}
void Fd::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Fd tcpClient(const ip::tcp::endpoint& to, const ip::tcp::endpoint& from) {
  Fd s(::socket(to.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setTimeouts(s.fd);
  const int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (from.port() != 0 || !from.address().is_unspecified()) {
    if (::bind(s.fd, from.data(), static_cast<socklen_t>(from.size())) != 0) return Fd();
  }
  if (::connect(s.fd, to.data(), static_cast<socklen_t>(to.size())) != 0) return Fd();
  return s;
}

Fd udpClient(const ip::udp::endpoint& from) {
  Fd s(::socket(from.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  setTimeouts(s.fd);
  if (::bind(s.fd, from.data(), static_cast<socklen_t>(from.size())) != 0) return Fd();
  return s;
}

bool sendAll(const Fd& s, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than SIGPIPE; send
    // may also take just part of the data.
    const auto n = ::send(s.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string readToEnd(const Fd& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    const auto n = ::recv(s.fd, buf, sizeof buf, 0);
    // Zero is the peer's end, a negative value an error or the 5-second limit; callers get the
    // bytes so far in either case.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string readSome(const Fd& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::recv(s.fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // A result shorter than n tells the caller that the stream ended or timed out.
  out.resize(got);
  return out;
}

// The work guard keeps run() from returning before the first coroutine is spawned.
IoThreads::IoThreads() : work_(io_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  work_.reset();
  // stop() makes run() return even with operations pending, so the joins finish before io_ is
  // destroyed.
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace qv::testing
