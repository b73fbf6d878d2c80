// The control connection of one slot: binding, gateway checks, the WebSocket, its messages, and
// the pause before the next attempt.
#include "proxy/slot.hpp"
#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/log.hpp"
#include "store/database.hpp"

namespace qv::proxy {

namespace json = boost::json;

namespace {

bool isFlowId(std::string_view id) {
  if (id.size() != 64) return false;
  for (char ch : id) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// One message of the gateway.
void handleText(Slot& slot, const std::string& gateway, std::string_view text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec || !value.is_object()) return;
  const auto& object = value.as_object();
  const auto* host = object.if_contains("host");
  const auto* port = object.if_contains("port");
  const bool portOk = port && ((port->is_int64() && port->as_int64() >= 0) || port->is_uint64());
  if (host && host->is_string() && portOk) {
    slot.setStatus(json::object{{"state", "Connected"}, {"host", *host}, {"port", *port}});
    return;
  }
  const auto* open = object.if_contains("open");
  if (open && open->is_string() && isFlowId(open->get_string())) {
    slot.openFlow(gateway, std::string(open->get_string()));
  }
}

// The gateway URL for this attempt, checked.
awaitable<std::string> gatewayOf(std::shared_ptr<Slot> slot) {
  const auto origin = currentOrigin();
  if (!origin) throw Error(std::string(kNotConfigured));
  const auto binding = co_await bindingOf(*slot->options, *origin, slot->key);
  const auto* gateway = binding.if_contains("gateway");
  if (!gateway || !gateway->is_string()) throw Error(std::string(kMissingRelay));
  const std::string url(gateway->get_string());
  checkOrigin(url, origin->starts_with("http://"));
  const std::string connection = connectionOf(binding);
  auto& db = *slot->options->db;
  auto readBinding = [](db::Connection& c) { return store::getSetting(c, "proxy-binding").value_or(""); };
  const std::string stored = co_await db.run(readBinding);
  if (stored != connection) throw Error(std::string(kConnectionChanged));
  co_return url;
}

awaitable<void> attempt(std::shared_ptr<Slot> slot) {
  const std::string gateway = co_await gatewayOf(slot);
  const std::string url =
      webSocketUrl(gateway, "/v1/listen/" + std::to_string(slot->number) + "/" + slot->protocol);
  const auto& limits = slot->options->limits;
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + slot->key}};
  std::shared_ptr<http::WebSocketClient> ws = co_await slot->options->client->connectWebSocket(
      url, std::move(headers), limits.maxMessage, limits.open);
  ws->setIdleLimit(limits.idle);
  {
    std::lock_guard guard(slot->lock);
    slot->control = ws;
  }
  if (slot->stop.cancelled()) ws->abort();
  for (;;) {
    bool binary = false;
    auto message = co_await ws->read(&binary);
    if (!message) {
      const std::string failure = ws->readFailure();
      throw Error(failure.empty() ? std::string(kRelayDisconnected) : failure);
    }
    if (binary) throw Error(std::string(kRelayDisconnected));
    handleText(*slot, gateway, *message);
  }
}

}  // namespace

awaitable<void> runSlot(std::shared_ptr<Slot> slot) {
  while (!slot->stop.cancelled()) {
    std::string failure;
    try {
      co_await attempt(slot);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    {
      std::lock_guard guard(slot->lock);
      if (slot->control) slot->control->abort();
      slot->control.reset();
    }
    slot->stopFlows();
    if (slot->stop.cancelled()) break;
    slot->setStatus(json::object{{"state", failure.empty() ? "Disconnected" : failure}});
    try {
      auto waited = co_await withinLimit(slot->stop.wait(), slot->options->limits.retry);
      (void)waited;
    } catch (const std::exception&) {
      // the pause was cut short; the loop condition decides
    }
  }
}

}  // namespace qv::proxy
