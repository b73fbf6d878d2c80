// The program's side of the loopback bridge for one port, run until SIGINT or SIGTERM: TCP
// connections and UDP flows on <listen address>:<port> tunnelled to the bridge service on
// 127.0.0.1:18745, which delivers them to 127.0.0.1:<port>.
//   qv_bridge_bench --listen <address> --port <port> --key <64 characters> [--threads <n>]
#include "relay/relay.hpp"
#include "wsl/bridge.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;

// Exits with 2 for bad arguments, while errors caught in main give 1.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: qv_bridge_bench --listen <address> --port <port> --key <key> [--threads <n>]\n",
               why.c_str());
  std::exit(2);
}

int run(int argc, char** argv) {
  std::string listen, key;
  std::uint16_t port = 0;
  int threads = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Arguments are read in pairs, so a lone last one, even an unknown `--help`, is reported as a
    // missing value.
    if (i + 1 >= argc) usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--listen")
      listen = value;
    else if (arg == "--port")
      port = static_cast<std::uint16_t>(std::stoul(value));
    else if (arg == "--key")
      key = value;
    else if (arg == "--threads")
      threads = std::max(1, std::stoi(value));
    else
      usage("unknown argument " + arg);
  }
  // Port 0 doubles as "not given". A port that is not a number makes stoul throw, which main
  // reports.
  if (listen.empty() || port == 0 || key.size() != 64)
    usage("--listen, --port and a 64-character --key are required");

  asio::io_context io(threads);
  auto cancel = std::make_shared<qv::CancelSignal>();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler holds its own reference to the signal that both forwarders share.
  signals.async_wait([cancel](boost::system::error_code, int) { cancel->cancel(); });
  const ip::address at = ip::make_address(listen);
  // The port is bound here, before any thread starts, so an address in use throws straight to
  // main. Connections go to kBridgePort; the requested port travels in the opening message.
  qv::relay::TcpSettings stream{.listener = ip::tcp::acceptor(io, {at, port}),
                                .targetPort = qv::wsl::kBridgePort,
                                .opening = qv::wsl::openingMessage(key, qv::wsl::Mode::Stream, port),
                                .cancel = cancel};
  asio::co_spawn(io, qv::relay::forwardTcp(std::move(stream)), asio::detached);
  qv::wsl::DatagramSettings datagrams{.socket = ip::udp::socket(io, {at, port}),
                                      .opening = qv::wsl::openingMessage(key, qv::wsl::Mode::Datagram, port),
                                      .cancel = cancel};
  asio::co_spawn(io, qv::wsl::bridgeDatagrams(std::move(datagrams)), asio::detached);
  std::vector<std::thread> extra;
  // The main thread also runs the loop, so `--threads 4` starts three here.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  // Polls every 50 ms, then gives the coroutines 200 ms to wind down before stop() ends whatever
  // is left, so exit takes about a quarter of a second at most after the signal is handled.
  std::thread stopper([&] {
    while (!cancel->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io.stop();
  });
  io.run();
  for (auto& t : extra) t.join();
  // Joined before the locals it refers to are destroyed.
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_bridge_bench: %s\n", e.what());
    return 1;
  }
}
