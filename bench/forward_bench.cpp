// Runs one port forwarder until SIGINT or SIGTERM, so any client can be measured through it:
//   qv_forward_bench --listen <addr>:<port> --target <port> [--udp] [--proxy-line]
//                    [--sources <cidr,...>] [--threads <n>]
#include "relay/relay.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;

// Turns the command line into one TCP or UDP forwarder coroutine on an io_context and keeps it
// going until a signal arrives. The settings come from parse, which leaves through usage on bad
// input, and run binds the listener, spawns the forwarder and starts the threads. The signal
// handler, the forwarder and a stopper thread share one CancelSignal: the handler sets it, and the
// stopper then ends the io_context so that all threads can be joined.
struct Args {
  std::string listen;
  std::uint16_t target = 0;
  bool udp = false, proxyLine = false;
  std::vector<qv::relay::Cidr> sources;
  int threads = 1;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: qv_forward_bench --listen <addr>:<port> --target <port> [--udp] [--proxy-line] "
               "[--sources <cidr,...>] [--threads <n>]\n",
               why.c_str());
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference and advances it, so the loop's own ++i then steps past the value to
    // the next option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--listen")
      a.listen = value();
    else if (arg == "--target")
      a.target = static_cast<std::uint16_t>(std::stoul(value()));
    else if (arg == "--udp")
      a.udp = true;
    else if (arg == "--proxy-line")
      a.proxyLine = true;
    else if (arg == "--threads")
      a.threads = std::max(1, std::stoi(value()));
    else if (arg == "--sources") {
      const auto list = value();
      // For "a,b" the pieces start at 0 and 2, and start = 4 ends the loop. Because of <=, an
      // empty list or a trailing comma still hands an empty piece to Cidr::parse.
      for (std::size_t start = 0; start <= list.size();) {
        const auto comma = std::min(list.find(',', start), list.size());
        auto block = qv::relay::Cidr::parse(list.substr(start, comma - start));
        if (!block) usage(block.error());
        a.sources.push_back(*block);
        start = comma + 1;
      }
    } else
      usage("unknown argument " + arg);
  }
  // Zero doubles as "not given", so port 0 cannot be a target.
  if (a.listen.empty() || a.target == 0) usage("--listen and --target are required");
  return a;
}

ip::tcp::endpoint endpointOf(const std::string& text) {
  // Searches from the right because an IPv6 address has colons of its own: "[::1]:8080" splits
  // into "[::1]" and 8080, and the brackets are then cut off to leave "::1".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) usage("--listen needs <addr>:<port>");
  auto host = text.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {ip::make_address(host), static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)))};
}

}  // namespace

static int run(const Args& args) {
  const auto at = endpointOf(args.listen);
  asio::io_context io(args.threads);
  auto cancel = std::make_shared<qv::CancelSignal>();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([cancel](boost::system::error_code, int) { cancel->cancel(); });
  if (args.udp) {
    // The listener is bound while the settings are built, so an address already in use throws into
    // main's handler before any coroutine exists. There is no proxyLine here: --proxy-line has no
    // effect together with --udp.
    qv::relay::UdpSettings s{.listener = ip::udp::socket(io, {at.address(), at.port()}),
                             .targetPort = args.target,
                             .sources = args.sources,
                             .cancel = cancel};
    asio::co_spawn(io, qv::relay::forwardUdp(std::move(s)), asio::detached);
  } else {
    qv::relay::TcpSettings s{.listener = ip::tcp::acceptor(io, at),
                             .targetPort = args.target,
                             .sources = args.sources,
                             .proxyLine = args.proxyLine,
                             .cancel = cancel};
    asio::co_spawn(io, qv::relay::forwardTcp(std::move(s)), asio::detached);
  }
  std::fprintf(stderr, "forwarding %s -> 127.0.0.1:%u\n", args.listen.c_str(), args.target);
  std::vector<std::thread> extra;
  // Counts from 1 because the calling thread runs the context too: 4 threads means 3 extra ones.
  for (int i = 1; i < args.threads; ++i) extra.emplace_back([&io] { io.run(); });
  // after cancellation UDP sessions run out their idle limit; a benchmark run need not wait
  std::thread stopper([&] {
    while (!cancel->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Leaves the forwarder a moment to react to the cancellation before stop() abandons whatever
    // is still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io.stop();
  });
  io.run();
  for (auto& t : extra) t.join();
  stopper.join();
  return 0;
}

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  try {
    return run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_forward_bench: %s\n", e.what());
    return 1;
  }
}
