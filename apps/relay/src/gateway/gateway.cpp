// The gateway's face: its two WebSocket routes, the check before their upgrade, and the watch
// that notices links changed by the command line while the relay runs.
#include "gateway/gateway.hpp"

#include "gateway/state.hpp"
#include "qv/crypto.hpp"
#include "qv/log.hpp"

#include <boost/beast/http.hpp>

#include <charconv>

namespace qv::relay {

using namespace gw;

namespace {

bool isHex64(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::optional<std::string_view> bearer(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization.starts_with(kPrefix)) return std::nullopt;
  return authorization.substr(kPrefix.size());
}

// "/v1/listen/<slot>/<protocol>" as slot and protocol.
std::optional<std::pair<int, std::string>> listenTarget(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/listen/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  int slot = -1;
  const auto digits = path.substr(0, slash);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.size() > 2 || slot < 0 ||
      slot > 31) {
    return std::nullopt;
  }
  const auto protocol = path.substr(slash + 1);
  if (protocol != "tcp" && protocol != "udp") return std::nullopt;
  return std::pair{slot, std::string(protocol)};
}

http::Response refuse(unsigned status, std::string text) {
  return http::textResponse(status, std::move(text));
}

awaitable<void> controlRoute(std::shared_ptr<State> state, http::WebSocket& ws, http::Context& ctx) {
  const auto path = ctx.request.target().substr(0, ctx.request.target().find('?'));
  auto target = listenTarget(std::string_view(path.data(), path.size()));
  auto installation = installationOfBearer(ctx.header("authorization"));
  if (!target || !installation) co_return;
  co_await runControl(state, ws, target->first, target->second, *installation);
}

awaitable<void> flowRoute(std::shared_ptr<State> state, http::WebSocket& ws, http::Context& ctx) {
  auto id = bearer(ctx.header("authorization"));
  if (!id) co_return;
  co_await runFlow(state, ws, std::string(*id));
}

awaitable<void> watchLinks(std::shared_ptr<State> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(2));
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
    const Store* store = &state->store;
    std::vector<Link> stored;
    try {
      auto work1 = [store] { return store->links(); };
      stored = co_await offload(work1);
    } catch (const std::exception& e) {
      log::line("gateway", std::string("reading the links failed: ") + e.what());
      continue;
    }
    std::map<std::string, Link> now;
    for (auto& link : stored) now.emplace(link.installation, link);
    std::vector<std::pair<std::string, std::optional<Link>>> changes;
    {
      std::lock_guard lock(state->m);
      if (state->stopping) co_return;
      for (const auto& [id, link] : state->links) {
        auto it = now.find(id);
        if (it == now.end()) changes.emplace_back(id, std::nullopt);
      }
      for (const auto& [id, link] : now) {
        auto it = state->links.find(id);
        if (it == state->links.end() || it->second.connection != link.connection)
          changes.emplace_back(id, link);
      }
    }
    for (auto& [id, link] : changes) reconcileLink(*state, id, link);
  }
}

}  // namespace

std::optional<std::string> installationOfBearer(std::string_view authorization) {
  auto key = bearer(authorization);
  if (!key || !isHex64(*key)) return std::nullopt;
  return crypto::sha256Hex(*key);
}

Gateway::Gateway(const Store& store, GatewayConfig config)
    : state_(std::make_shared<gw::State>(store, std::move(config))) {}

Gateway::~Gateway() = default;

const GatewayConfig& Gateway::config() const {
  return state_->config;
}

awaitable<void> Gateway::start() {
  state_->ex = co_await asio::this_coro::executor;
  const Store* store = &state_->store;
  const int first = state_->config.firstPort;
  const int last = state_->config.lastPort;
  auto work2 = [store, first, last] { return store->dropPortsOutside(first, last); };
  auto dropped = co_await offload(work2);
  if (dropped > 0)
    log::line("gateway", std::to_string(dropped) + " kept ports outside the range were released");
  auto work3 = [store] { return store->links(); };
  auto links = co_await offload(work3);
  auto work4 = [store] { return store->ports(); };
  auto ports = co_await offload(work4);
  {
    std::lock_guard lock(state_->m);
    for (auto& link : links) state_->links.emplace(link.installation, link);
    for (auto& row : ports) state_->ports[{row.installation, row.slot, row.protocol}] = row.port;
  }
  asio::co_spawn(state_->ex, sweep(state_), asio::detached);
  asio::co_spawn(state_->ex, watchLinks(state_), asio::detached);
}

void Gateway::addRoutes(http::Router& router) {
  auto state = state_;
  router.addWebSocket("/v1/listen/{slot}/{protocol}", [state](http::WebSocket& ws, http::Context& ctx) {
    return controlRoute(state, ws, ctx);
  });
  router.addWebSocket("/v1/flow",
                      [state](http::WebSocket& ws, http::Context& ctx) { return flowRoute(state, ws, ctx); });
}

std::optional<http::Response> Gateway::gate(const http::RequestHead& head) const {
  const std::string_view target(head.target().data(), head.target().size());
  const auto path = target.substr(0, target.find('?'));
  if (!path.starts_with("/v1/")) return std::nullopt;
  const auto authorization = head[boost::beast::http::field::authorization];
  const std::string_view auth(authorization.data(), authorization.size());
  if (path == "/v1/flow") {
    auto id = bearer(auth);
    std::lock_guard lock(state_->m);
    auto it = id ? state_->pending.find(std::string(*id)) : state_->pending.end();
    if (it == state_->pending.end() || it->second.expires <= Clock::now()) {
      return refuse(401, "Unknown or expired flow.");
    }
    return std::nullopt;
  }
  if (!listenTarget(path)) return http::emptyResponse(404);
  auto installation = installationOfBearer(auth);
  if (!installation) return refuse(401, "A proxy key is required.");
  std::lock_guard lock(state_->m);
  if (!state_->links.contains(*installation))
    return refuse(403, "This installation is not linked to an account.");
  return std::nullopt;
}

void Gateway::linkChanged(const std::string& installation) {
  std::optional<Link> link;
  try {
    link = state_->store.link(installation);
  } catch (const std::exception& e) {
    log::line("gateway", std::string("reading a link failed: ") + e.what());
    return;
  }
  reconcileLink(*state_, installation, link);
}

std::vector<SlotView> Gateway::slots(const std::string& installation) const {
  std::vector<SlotView> out;
  std::lock_guard lock(state_->m);
  std::map<std::pair<int, std::string>, SlotView> views;
  for (const auto& [key, port] : state_->ports) {
    if (std::get<0>(key) == installation) {
      views[{std::get<1>(key), std::get<2>(key)}] =
          SlotView{std::get<1>(key), std::get<2>(key), port, false, 0};
    }
  }
  if (auto owner = state_->installations.find(installation); owner != state_->installations.end()) {
    for (const auto& [key, entry] : owner->second->entries) {
      auto& view = views[key];
      view = SlotView{entry->slot, entry->protocol, entry->port, entry->controller != nullptr, entry->flows};
    }
  }
  for (auto& [key, view] : views) out.push_back(view);
  return out;
}

void Gateway::stop() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(state_->m);
    if (state_->stopping) return;
    state_->stopping = true;
    for (auto& [id, owner] : state_->installations) {
      for (auto& [key, entry] : owner->entries) entries.push_back(entry);
    }
  }
  for (auto& entry : entries) closeEntry(*state_, entry);
}

}  // namespace qv::relay
