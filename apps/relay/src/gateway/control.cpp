// The control WebSocket of one slot: its public address first, then one "open" per public
// connection or UDP peer; pings keep it alive, and a newer connection for the slot replaces it.
#include "gateway/state.hpp"

#include "qv/error.hpp"
#include "qv/log.hpp"

#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace qv::relay::gw {

namespace {

namespace websocket = boost::beast::websocket;

// The installation waits 25 s for a message or ping; a ping every 10 s, and a peer that answers
// nothing for 20 s is gone.
void keepAlive(http::WebSocket& ws, std::chrono::seconds idle) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(5);  // the close handshake, from here on
  timeouts.idle_timeout = idle;
  timeouts.keep_alive_pings = true;
  ws.stream().set_option(timeouts);
}

awaitable<void> closeOnStrand(std::shared_ptr<Controller> ctl, std::string reason) {
  if (!ctl->open) co_return;
  ++ctl->sending;
  co_await ctl->ws->close(1000, reason);
  --ctl->sending;
}

std::string describe(const std::string& installation, int slot, const std::string& protocol) {
  return "installation " + installation.substr(0, 12) + " slot " + std::to_string(slot) + "/" + protocol;
}

}  // namespace

awaitable<void> sendText(std::shared_ptr<Controller> ctl, std::string text) {
  if (!ctl->open) co_return;
  ++ctl->sending;
  try {
    co_await ctl->ws->writeText(text);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
    // the connection is ending; its reader sees that
  }
  --ctl->sending;
}

void closeController(const std::shared_ptr<Controller>& ctl, std::string reason) {
  asio::co_spawn(ctl->strand, closeOnStrand(ctl, std::move(reason)), asio::detached);
}

awaitable<void> runControl(std::shared_ptr<State> state, http::WebSocket& ws, int slot, std::string protocol,
                           std::string installation) {
  auto ctl = std::make_shared<Controller>();
  ctl->strand = co_await asio::this_coro::executor;
  ctl->ws = &ws;
  ctl->installation = installation;
  {
    std::lock_guard lock(state->m);
    auto link = state->links.find(installation);
    if (link != state->links.end()) ctl->connection = link->second.connection;
  }
  ws.setReadLimit(128 * 1024);
  keepAlive(ws, std::chrono::seconds(20));
  std::shared_ptr<Entry> entry;
  std::string failure;
  try {
    if (ctl->connection.empty()) throw Error("This installation is not linked to an account.");
    entry = co_await openEntry(state, installation, slot, protocol);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::line("gateway", describe(installation, slot, protocol) + " refused: " + failure);
    co_await ws.close(1011, failure);
    co_return;
  }
  for (auto& older : attach(*state, entry, ctl)) {
    if (older != ctl)
      log::line("gateway",
                describe(installation, slot, protocol) + ": a newer connection replaces the older");
    closeController(
        older, older == ctl ? "The installation's link has changed." : "Replaced by a newer connection.");
  }
  log::line("gateway", describe(installation, slot, protocol) + " connected on public port " +
                           std::to_string(entry->port));
  const boost::json::object address{{"host", state->config.publicHost}, {"port", entry->port}};
  std::string addressText = boost::json::serialize(address);
  co_await sendText(ctl, std::move(addressText));
  // Nothing the installation sends here means anything; reading keeps pongs and closes coming.
  for (;;) {
    auto message = co_await ws.read();
    if (!message) break;
  }
  detach(*state, entry, ctl);
  ctl->open = false;
  while (ctl->sending > 0) co_await sleepFor(std::chrono::milliseconds(5));
  log::line("gateway", describe(installation, slot, protocol) + " disconnected");
}

}  // namespace qv::relay::gw
