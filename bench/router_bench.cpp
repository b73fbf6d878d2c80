// Times the router client against the router of bench/router.sh from the LAN host:
//   map <runs> <external port>    one map and release per run; prints each map's milliseconds
//   renew <runs> <external port>  one map, then <runs> renewals; prints each renewal's
// milliseconds (release not counted). The first line of output is the protocol that answered.
#include "router/router.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

qv::awaitable<int> run(std::string mode, int runs, std::uint16_t external) {
  auto router = qv::router::makeRouter();
  const qv::router::MapRequest request{
      {asio::ip::make_address("10.77.1.2"), 18443}, external, false, "Quorvelin-bench", false};
  if (mode == "map") {
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      auto lease = co_await router->map(request);
      std::printf("%.3f\n", msSince(start));
      co_await lease->release();
    }
    co_return 0;
  }
  auto lease = co_await router->map(request);
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    co_await lease->renew();
    std::printf("%.3f\n", msSince(start));
  }
  co_await lease->release();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: qv_router_bench map|renew <runs> <external port>\n";
    return 2;
  }
  asio::io_context io;
  int code = 1;
  asio::co_spawn(io, run(argv[1], std::atoi(argv[2]), static_cast<std::uint16_t>(std::atoi(argv[3]))),
                 [&](std::exception_ptr e, int c) {
                   code = c;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     std::cerr << "Error: " << x.what() << "\n";
                     code = 1;
                   }
                 });
  io.run();
  return code;
}
