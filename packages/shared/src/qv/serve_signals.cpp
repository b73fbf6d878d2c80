// Stopping a server on SIGTERM and SIGINT: the signal starts a graceful stop, and the process
// ends with 0 once in-flight requests have finished (or the grace period has passed).
#include "qv/http_server.hpp"
#include "qv/log.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <csignal>

namespace qv::http {

namespace {

using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : signals(ex, SIGTERM, SIGINT), served(ex, 1) {}
  asio::signal_set signals;
  Wakeup served;
  bool listenerEnded = false;
};

// Runs on the watch's strand, like the signal wait it cancels.
struct ServeEnded {
  std::shared_ptr<Watch> watch;
  void operator()(std::exception_ptr failure) const {
    if (failure) log::line("http", "the listener failed");
    watch->listenerEnded = true;
    boost::system::error_code ignored;
    watch->signals.cancel(ignored);
    watch->served.try_send(boost::system::error_code{});
  }
};

awaitable<int> watchOnStrand(Server* server, tcp::acceptor acceptor, std::chrono::milliseconds grace) {
  auto strand = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>(strand);
  asio::co_spawn(strand, server->serve(std::move(acceptor)), asio::bind_executor(strand, ServeEnded{watch}));
  auto [ec, number] = co_await watch->signals.async_wait(asio::as_tuple(use_awaitable));
  if (watch->listenerEnded) co_return 1;
  log::line("http", "signal " + std::to_string(number) + " received; stopping");
  co_await server->stop(grace);
  auto [wec] = co_await watch->served.async_receive(asio::as_tuple(use_awaitable));
  (void)wec;
  log::line("http", "stopped");
  co_return 0;
}

}  // namespace

awaitable<int> serveUntilSignalled(Server& server, tcp::acceptor acceptor, std::chrono::milliseconds grace) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, watchOnStrand(&server, std::move(acceptor), grace),
                                    use_awaitable);
}

}  // namespace qv::http
