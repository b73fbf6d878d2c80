// quorvelin-relay measured from both ends: a public client on loopback, the relay, a stand-in
// installation serving its flows, and a local service; each figure next to the client straight
// to the service, and the TCP stream also next to websockify in the relay's place. Prints one
// "name value" line per figure for bench/relay.sh.
#include "integration/relay_app/relay_peer.hpp"
#include "qv/crypto.hpp"
#include "qv/process.hpp"

#include <csignal>
#include <fstream>
#include <iostream>

namespace {

using namespace qv::relaytest;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
const auto kLocal = asio::ip::make_address("127.0.0.1");

// Counts what arrives per connection; the time the last one ended.
struct Sink {
  Sink() : acceptor(io, tcp::endpoint(kLocal, 0)) {
    thread = std::thread([this] { run(); });
  }
  ~Sink() {
    // A blocked accept() does not return when another thread closes its descriptor; a
    // shutdown of the listening socket wakes it.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    thread.join();
    acceptor.close();
  }
  void run() {
    for (;;) {
      tcp::socket s(io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      std::thread([this, s = std::move(s)]() mutable {
        std::vector<char> buffer(256 * 1024);
        std::size_t got = 0;
        boost::system::error_code rec;
        while (!rec) got += s.read_some(asio::buffer(buffer), rec);
        ended = Clock::now().time_since_epoch().count();
        received += got;
        ++finished;
      }).detach();
    }
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::atomic<std::size_t> received{0};
  std::atomic<Clock::rep> ended{0};
  std::atomic<int> finished{0};  // connections counted in `received` and `ended`
  std::thread thread;
};

// Sends `bytes` on each connection, then closes it: the public client's download.
struct Source {
  explicit Source(std::size_t bytes) : acceptor(io, tcp::endpoint(kLocal, 0)), bytes(bytes) {
    thread = std::thread([this] { run(); });
  }
  ~Source() {
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    thread.join();
    acceptor.close();
  }
  void run() {
    for (;;) {
      tcp::socket s(io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      std::thread([this, s = std::move(s)]() mutable {
        const std::string block(256 * 1024, 'd');
        boost::system::error_code wec;
        for (std::size_t sent = 0; sent < bytes && !wec; sent += block.size())
          asio::write(s, asio::buffer(block), wec);
        s.shutdown(tcp::socket::shutdown_send, wec);
        char c;
        s.read_some(asio::buffer(&c, 1), wec);  // until the client has it all
      }).detach();
    }
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::size_t bytes;
  std::thread thread;
};

// Seconds to receive everything the source sends on a fresh connection to `port`.
double download(int port, std::size_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({kLocal, static_cast<std::uint16_t>(port)});
  std::vector<char> buffer(256 * 1024);
  const auto start = Clock::now();
  std::size_t got = 0;
  boost::system::error_code ec;
  while (!ec) got += s.read_some(asio::buffer(buffer), ec);
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (got < bytes) throw std::runtime_error("the download ended after " + std::to_string(got) + " bytes");
  return seconds;
}

// Seconds to move `bytes` from a fresh connection on `port` into the sink.
double upload(int port, Sink& sink, std::size_t bytes) {
  sink.received = 0;
  const int finished = sink.finished;
  asio::io_context io;
  tcp::socket s(io);
  s.connect({kLocal, static_cast<std::uint16_t>(port)});
  const std::string block(256 * 1024, 'b');
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += block.size()) asio::write(s, asio::buffer(block));
  s.shutdown(tcp::socket::shutdown_send);
  for (int i = 0; sink.received < bytes; ++i) {
    if (i == 600000) throw std::runtime_error("the upload did not arrive within two minutes");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double>(Clock::time_point(Clock::duration(sink.ended.load())) - start).count();
}

// websockify in the relay's place: its TCP side is the public client, its WebSocket side meets
// the installation's flow.
double uploadThroughWebsockify(int wsPort, int targetPort, Sink& sink, std::size_t bytes,
                               asio::io_context& flows) {
  sink.received = 0;
  const int finished = sink.finished;
  asio::io_context io;
  tcp::acceptor publicSide(io, tcp::endpoint(kLocal, static_cast<std::uint16_t>(targetPort)));
  asio::co_spawn(flows, serveFlow("ws://127.0.0.1:" + std::to_string(wsPort) + "/", "x", "tcp", sink.port()),
                 asio::detached);
  tcp::socket s(io);
  publicSide.accept(s);
  const std::string block(256 * 1024, 'w');
  const auto start = Clock::now();
  boost::system::error_code ec;
  for (std::size_t sent = 0; sent < bytes && !ec; sent += block.size())
    asio::write(s, asio::buffer(block), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  // websockify (0.10) closes the WebSocket as soon as its TCP side ends, dropping what it still
  // held: the figure counts what arrived.
  for (int i = 0; sink.finished == finished; ++i) {
    if (i == 600000) throw std::runtime_error("the flow through websockify did not end within two minutes");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (sink.received < bytes)
    std::cerr << "websockify delivered " << sink.received << " of " << bytes << " bytes\n";
  const double seconds =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(sink.ended.load())) - start).count();
  return seconds * double(bytes) / double(std::max<std::size_t>(sink.received, 1));
}

// Median microseconds of a one-byte round trip on one connection.
double roundTrip(int port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({kLocal, static_cast<std::uint16_t>(port)});
  s.set_option(tcp::no_delay(true));
  std::vector<double> times;
  char c = 'r';
  for (int i = 0; i < 3000; ++i) {
    const auto start = Clock::now();
    asio::write(s, asio::buffer(&c, 1));
    asio::read(s, asio::buffer(&c, 1));
    if (i >= 200) times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Datagrams of 512 bytes sent for two seconds, with a window of 64 in flight; echoes per second.
double datagramsPerSecond(int port) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(kLocal, 0));
  s.connect({kLocal, static_cast<std::uint16_t>(port)});
  struct timeval tv {
    0, 200000
  };
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string datagram(512, 'u');
  std::array<char, 2048> back{};
  std::size_t echoed = 0;
  const auto start = Clock::now();
  int inFlight = 0;
  while (Clock::now() - start < std::chrono::seconds(2)) {
    while (inFlight < 64) {
      s.send(asio::buffer(datagram));
      ++inFlight;
    }
    boost::system::error_code ec;
    s.receive(asio::buffer(back), 0, ec);
    if (ec) {
      inFlight = 0;  // lost ones: start a fresh window
      continue;
    }
    --inFlight;
    ++echoed;
  }
  return echoed / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long rssKib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr
        << "usage: qv_relay_bench ORIGIN RELAY-BINARY DATA-DIR RELAY-PID [WEBSOCKIFY-PORT ITS-TARGET-PORT]\n";
    return 2;
  }
  qv::crypto::init();
  std::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error code, not the end
  const std::string origin = argv[1];
  const int relayPid = std::stoi(argv[4]);
  const std::size_t bytes = 256u * 1024 * 1024;
  Installation inst(origin);
  auto code = inst.connection("pair").json().at("code").as_string();
  auto paired = qv::process::run(qv::process::Options{
      .program = argv[2], .args = {"account", "pair", "bench", std::string(code), "--data-dir", argv[3]}});
  if (paired.exitCode != 0) {
    std::cerr << paired.err;
    return 1;
  }
  Sink sink;
  Source source(bytes);
  EchoService echo(EchoService::Kind::tcpEcho);
  EchoService udpEcho(EchoService::Kind::udpEcho);
  inst.startSlot(0, {.protocol = "tcp", .target = sink.port()});
  inst.startSlot(1, {.protocol = "tcp", .target = echo.port()});
  inst.startSlot(2, {.protocol = "udp", .target = udpEcho.port()});
  inst.startSlot(19, {.protocol = "tcp", .target = source.port()});
  auto sinkAddress = inst.address(0);
  auto echoAddress = inst.address(1);
  auto udpAddress = inst.address(2);
  auto sourceAddress = inst.address(19);
  if (!sinkAddress || !echoAddress || !udpAddress || !sourceAddress) {
    std::cerr << "the relay gave no public address: " << inst.lastFailure(0) << "\n";
    return 1;
  }
  const int sinkPort = sinkAddress->second;
  const int echoPort = echoAddress->second;
  const int udpPort = udpAddress->second;
  const int sourcePort = sourceAddress->second;

  // Rounds alternate the paths so that a busy moment of the machine weighs on each alike.
  const bool websockify = argc > 6;
  asio::io_context flows;
  auto guard = asio::make_work_guard(flows);
  std::thread runner([&] { flows.run(); });
  std::vector<double> direct, relayed, viaWebsockify, directDown, relayedDown;
  const auto mibPerSecond = [&](double seconds) { return double(bytes) / 1048576.0 / seconds; };
  for (int round = 0; round < 5; ++round) {
    direct.push_back(mibPerSecond(upload(sink.port(), sink, bytes)));
    relayed.push_back(mibPerSecond(upload(sinkPort, sink, bytes)));
    directDown.push_back(mibPerSecond(download(source.port(), bytes)));
    relayedDown.push_back(mibPerSecond(download(sourcePort, bytes)));
    if (websockify)
      viaWebsockify.push_back(
          mibPerSecond(uploadThroughWebsockify(std::stoi(argv[5]), std::stoi(argv[6]), sink, bytes, flows)));
  }
  guard.reset();
  flows.stop();
  runner.join();
  std::cout << "tcp_direct_mib_s " << median(direct) << std::endl;
  std::cout << "tcp_relay_mib_s " << median(relayed) << std::endl;
  if (websockify) std::cout << "tcp_websockify_mib_s " << median(viaWebsockify) << std::endl;
  std::cout << "tcp_down_direct_mib_s " << median(directDown) << std::endl;
  std::cout << "tcp_down_relay_mib_s " << median(relayedDown) << std::endl;
  std::cout << "rtt_direct_us " << roundTrip(echo.port()) << std::endl;
  std::cout << "rtt_relay_us " << roundTrip(echoPort) << std::endl;
  std::cout << "udp_direct_dps " << datagramsPerSecond(udpEcho.port()) << std::endl;
  std::cout << "udp_relay_dps " << datagramsPerSecond(udpPort) << std::endl;
  // The slot carries at most 64 flows at once; 1,000 go through 16 slots of the installation.
  std::vector<int> slots;
  for (int slot = 3; slot < 19; ++slot) {
    inst.startSlot(slot, {.protocol = "tcp", .target = echo.port()});
    slots.push_back(inst.address(slot)->second);
  }
  const long relayBefore = rssKib(relayPid);
  const long selfBefore = rssKib(::getpid());
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 1000; ++i) {
    tcp::socket s(io);
    s.connect({kLocal, static_cast<std::uint16_t>(slots[i % slots.size()])});
    char c = 'm';
    asio::write(s, asio::buffer(&c, 1));
    asio::read(s, asio::buffer(&c, 1));
    clients.push_back(std::move(s));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::cout << "flow_relay_kib " << double(rssKib(relayPid) - relayBefore) / 1000 << std::endl;
  std::cout << "flow_installation_kib " << double(rssKib(::getpid()) - selfBefore) / 1000 << std::endl;
  return 0;
}
