#include "relay/tcp_forwarder_core.hpp"

namespace qv::relay::tcp_forwarder {

namespace {

awaitable<void> closeOnCancel(std::shared_ptr<Forwarder> f) {
  co_await f->settings.cancel->wait();
  error_code ignored;
  f->settings.listener.close(ignored);
  f->registry->closeAll();
}

}  // namespace

void Registry::closeAll() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(m_);
    for (auto& [raw, weak] : live_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) asio::post(c->strand, [c] { c->closeBoth(); });
}

std::optional<Permits::Permit> permitFor(Forwarder& f, const ip::address& client) {
  // the PROXY line hands the source test to the receiver
  if (!f.settings.proxyLine && !sourceAllowed(f.settings.sources, client)) return std::nullopt;
  return f.permits.tryAcquire();
}

awaitable<void> serve(TcpSettings settings) {
  auto strand = asio::make_strand(settings.listener.get_executor());
  auto f = std::make_shared<Forwarder>(std::move(settings), strand);
  asio::co_spawn(strand, closeOnCancel(f), asio::detached);
  co_await asio::co_spawn(strand, acceptLoop(f), use_awaitable);
  // a connection accepted just as cancellation fired is registered after closeOnCancel ran
  f->registry->closeAll();
}

}  // namespace qv::relay::tcp_forwarder
