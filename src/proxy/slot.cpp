// A slot's shared state: its status object, its control connection and its running flows.
#include "proxy/slot.hpp"
#include "qv/error.hpp"

namespace qv::proxy {

namespace json = boost::json;

// Holds what a slot's control task, its flows and the proxy share, and fetches the binding from
// the account service. One lock guards the status, the control connection and the flow set,
// because they are used from different threads. A flow is listed before it is spawned and leaves
// the set through forget when it has ended.
json::object Slot::status() const {
  std::lock_guard guard(lock);
  return status_;
}

void Slot::setStatus(json::object value) {
  std::lock_guard guard(lock);
  status_ = std::move(value);
}

void Slot::halt() {
  // Cancelling comes before the lock: openFlow checks the signal under that lock, so a flow is
  // either already listed and ended below, or refused.
  stop.cancel();
  std::lock_guard guard(lock);
  if (control) control->abort();
  for (const auto& flow : flows) endFlow(flow);
}

void Slot::stopFlows() {
  std::lock_guard guard(lock);
  // Ended flows stay listed until forget, so they still count towards the limit. The lock is held
  // here, so endFlow must not call forget directly on this thread.
  for (const auto& flow : flows) endFlow(flow);
}

void Slot::openFlow(const std::string& gateway, const std::string& id) {
  auto flow = makeFlow(flowExecutor);
  {
    std::lock_guard guard(lock);
    // With the default limit of 64, a 65th flow is dropped silently: it is neither listed nor
    // spawned.
    if (static_cast<int>(flows.size()) >= options->limits.flowsPerSlot || stop.cancelled()) return;
    flows.insert(flow);
  }
  spawnFlow(shared_from_this(), flow, gateway, id);
}

void Slot::forget(const std::shared_ptr<Flow>& flow) {
  std::lock_guard guard(lock);
  flows.erase(flow);
}

awaitable<json::object> bindingOf(const ProxyOptions& options, const std::string& origin,
                                  const std::string& key) {
  http::ClientRequest request;
  request.method = boost::beast::http::verb::post;
  request.url = origin + "api/local-proxy/binding";
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  request.body = "{}";
  request.timeout = std::chrono::seconds(15);
  request.bodyLimit = 1024 * 1024;
  const auto reply = co_await options.client->send(std::move(request));
  if (reply.status < 200 || reply.status > 299) {
    throw Error("The account service refused the relay plan with status " + std::to_string(reply.status) +
                ".");
  }
  boost::system::error_code ec;
  auto value = json::parse(reply.body, ec);
  if (ec) throw Error(ec.message());
  // Callers look up members by name, so valid JSON such as an array is refused as well.
  if (!value.is_object()) throw Error("The account service sent a relay plan that is not an object.");
  co_return value.as_object();
}

std::string connectionOf(const json::object& binding) {
  const auto* connection = binding.if_contains("connection");
  if (!connection || !connection->is_string()) return {};
  return std::string(connection->get_string());
}

}  // namespace qv::proxy
