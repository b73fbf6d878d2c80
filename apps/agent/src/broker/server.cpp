/*
 * Loads the broker's configuration from the environment and serves requests on a Unix socket until
 * SIGTERM or SIGINT. Each accepted connection runs in its own coroutine and takes its requests one
 * after another: the header is read, classify names the operation or refuses, the body limit is
 * applied and handle does the work. Archive uploads are passed on as a stream, while other bodies
 * are read whole first. Connections share one Context, but each has its own buffer, which must be
 * kept from one request to the next.
 */
#include "broker/broker.hpp"
#include "broker/client_body.hpp"
#include "broker/handlers.hpp"

#include "docker/docker.hpp"
#include "model/config.hpp"
#include "qv/crypto.hpp"
#include "qv/log_output.hpp"
#include "storage/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <limits>

namespace qv::broker {

namespace bhttp = boost::beast::http;

namespace {

int portSetting(const char* value, const char* name, int fallback) {
  if (!value || !*value) return fallback;
  int n = 0;
  std::string_view text(value);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be the number, so "8080x" is an error and does not count as 8080.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 65535)
    throw Error(std::string(name) + " must be a port number");
  return n;
}

// The false ends the connection's loop; otherwise the unread body would be parsed as the next
// request's header.
awaitable<bool> refuse(Local::socket& socket, const Reply& reply) {
  co_await writeWhole(socket, unsigned(reply.status), reply.body);
  co_return false;  // its body is left unread
}

// An archive goes on to the engine as it arrives; the connection carries another request only
// when the body was read to its end.
awaitable<bool> serveUpload(Context& ctx, Local::socket& socket, boost::beast::flat_buffer& buffer,
                            bhttp::request_parser<bhttp::empty_body>& head, const Request& request,
                            std::size_t limit) {
  // Both values are taken before head is moved into the body parser below.
  bool keep = head.get().keep_alive();
  bhttp::verb method = head.get().method();
  bhttp::request_parser<bhttp::buffer_body> body(std::move(head));
  body.body_limit(limit);
  ClientBody source(socket, buffer, body);
  // The request refers to source in this frame, so handle has to finish with it before this
  // coroutine returns.
  Incoming in{request, method, {}, false, 0, &source};
  bool alive = co_await handle(ctx, socket, buffer, std::move(in));
  co_return alive&& keep&& source.complete();
}

// The header is read first: the request's operation decides how much body it may carry.
awaitable<bool> serveOne(Context& ctx, Local::socket& socket, boost::beast::flat_buffer& buffer) {
  bhttp::request_parser<bhttp::empty_body> head;
  head.header_limit(64 * 1024);
  // Beast's default limit would otherwise fail a large Content-Length while the header is still
  // being read.
  head.body_limit(std::numeric_limits<std::uint64_t>::max());  // each operation's limit is applied below
  auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, head, asio::as_tuple(use_awaitable));
  // A client that closes between requests ends up here too, so the connection ends without a reply
  // or a log entry.
  if (ec) co_return false;
  const auto& header = head.get();
  auto request = classify(std::string_view(header.method_string()), std::string_view(header.target()),
                          ctx.config.settings);
  if (!request) {
    std::string_view target(header.target());
    // The log gets the path without its query, cut at 512 characters. Without a "?" find gives
    // npos, and min then picks 512.
    std::string_view path = target.substr(0, std::min<std::size_t>(target.find('?'), 512));
    log::fields(failureLog(std::string_view(header.method_string()), path, 403, {request.error().field}));
    co_return co_await refuse(socket, refusalReply());
  }
  bool upgrade = request->op == Op::ExecStart && boost::beast::iequals(header[bhttp::field::upgrade], "tcp");
  std::size_t limit = upgrade ? 1024 : bodyLimit(request->op);
  Reply tooLarge =
      request->op == Op::Control ? Reply{413, R"({"message":"Request too large"})"} : refusalReply();
  // A declared length is refused before any of the body is read. A chunked body has no declared
  // length and is caught by the parser's limit below.
  if (head.content_length() && *head.content_length() > limit) co_return co_await refuse(socket, tooLarge);
  if (request->op == Op::ArchivePut)
    co_return co_await serveUpload(ctx, socket, buffer, head, *request, limit);
  bhttp::request_parser<bhttp::string_body> body(std::move(head));
  body.body_limit(limit);  // a chunked body is stopped as it grows past it
  std::tie(ec, n) = co_await bhttp::async_read(socket, buffer, body, asio::as_tuple(use_awaitable));
  if (ec == bhttp::error::body_limit) co_return co_await refuse(socket, tooLarge);
  if (ec) co_return false;
  auto message = body.release();
  bool keep = message.keep_alive();
  Incoming in{*request, message.method(), std::move(message.body()), upgrade, 0};
  bool alive = co_await handle(ctx, socket, buffer, std::move(in));
  // After an upgrade the connection no longer carries HTTP requests, so it is not read for another
  // one.
  co_return alive&& keep && !upgrade;
}

// The coroutine runs detached, so it holds its own share of the Context and owns its socket.
awaitable<void> serveConnection(std::shared_ptr<Context> ctx, Local::socket socket) {
  // It outlives the single request because a read may already have taken in the start of the next
  // one.
  boost::beast::flat_buffer buffer;
  try {
    while (co_await serveOne(*ctx, socket, buffer)) {
    }
  } catch (const std::exception& e) {
    log::fields({{"level", "error"}, {"msg", "Engine operation"}, {"error", e.what()}});
  }
}

// Binding fails when the path already exists, so a socket file left by an earlier run is removed
// first. Owner and mode are set after the bind, which is what creates the file.
Local::acceptor listen(asio::any_io_executor ex, const BrokerConfig& config) {
  ::unlink(config.socketPath.c_str());
  Local::acceptor acceptor(ex, Local::endpoint(config.socketPath));
  // The agent's group may use the socket; nobody else.
  if (::geteuid() == 0 && ::chown(config.socketPath.c_str(), 0, config.socketGroup) != 0)
    throw Error::fromErrno(errno);
  if (::chmod(config.socketPath.c_str(), 0660) != 0) throw Error::fromErrno(errno);
  return acceptor;
}

}  // namespace

BrokerConfig loadBrokerConfig(const std::function<const char*(const char*)>& getenv) {
  BrokerConfig config;
  // An unset or empty variable leaves the field's default in place.
  auto text = [&](const char* name, std::string& into) {
    if (const char* v = getenv(name); v && *v) into = v;
  };
  text("DOCKER_SOCKET", config.dockerSocket);
  text("BROKER_SOCKET", config.socketPath);
  text("WORKLOAD_STORAGE_ROOT", config.settings.storageRoot);
  text("PUBLIC_BIND_IP", config.settings.publicBindIp);
  text("NODES_PUBLIC_SUFFIX", config.settings.publicSuffix);
  text("CADDY_ADMIN_SOCKET", config.node.caddyAdminSocket);
  text("CADDY_ADMIN_URL", config.node.caddyAdminUrl);
  text("CADDY_ADMIN_DOCKER_VOLUME", config.node.caddyAdminVolume);
  text("FIREWALL_ROUTE_PROBE", config.node.routeProbe);
  // The address must already be written the way canonicalIpv4 returns it, and a value with a "/"
  // is refused as well. The default is checked too when the variable is unset.
  if (agent::node::canonicalIpv4(config.node.routeProbe) != config.node.routeProbe ||
      config.node.routeProbe.find('/') != std::string::npos)
    throw Error("FIREWALL_ROUTE_PROBE must be an IPv4 address");
  text("HELPER_IMAGE", config.helperImage);
  if (const char* env = getenv("NODE_ENV")) config.production = std::string_view(env) == "production";
  config.node.production = config.production;
  text("CADDY_CONTAINER", config.settings.edgeContainer);
  text("WORKLOAD_NETWORK", config.settings.workloadNetwork);
  text("SSH_SIDECAR_IMAGE", config.settings.sshImage);
  // Where the engine's storage cannot limit a container's disk, "none" leaves StorageOpt out.
  if (const char* v = getenv("CONTAINER_STORAGE_SIZE"); v && *v)
    config.settings.containerStorageSize = std::string_view(v) == "none" ? "" : v;
  config.settings.portRangeStart = portSetting(getenv("PORT_RANGE_START"), "PORT_RANGE_START", 30000);
  config.settings.portRangeEnd = portSetting(getenv("PORT_RANGE_END"), "PORT_RANGE_END", 30999);
  if (config.settings.portRangeStart > config.settings.portRangeEnd)
    throw Error("PORT_RANGE_START must not be above PORT_RANGE_END");
  // Made anew at each load, 32 random bytes as 64 hex digits, so it does not carry over a restart.
  config.credential = crypto::toHex(crypto::randomBytes(32));
  return config;
}

awaitable<int> runBroker(BrokerConfig config) {
  auto ex = co_await asio::this_coro::executor;
  agent::AgentConfig storageConfig;
  storageConfig.production = config.production;
  storageConfig.storageRoot = config.settings.storageRoot;
  storageConfig.quotaHelperImage = config.helperImage;
  auto storage = std::make_shared<agent::storage::Storage>(storageConfig,
                                                           agent::docker::connectDocker(config.dockerSocket));
  // This takes its share of storage before the Context below moves the pointer away, so the two
  // statements cannot change places.
  auto node = std::make_shared<agent::node::NodeOperations>(config.node, storage);
  auto ctx = std::make_shared<Context>(
      Context{config, EngineLink(config.dockerSocket), std::move(storage), std::move(node)});
  Local::acceptor acceptor = listen(ex, config);
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  // An aborted wait may complete after this frame, and the acceptor with it, is gone.
  signals.async_wait([&acceptor](const boost::system::error_code& ec, int) {
    // Closing the acceptor completes the pending accept with operation_aborted, which ends the
    // loop below.
    if (!ec) acceptor.close();
  });
  log::fields({{"msg", "Engine broker listening"}, {"socket", config.socketPath}});
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    // The second test covers an accept that completed just before the signal closed the acceptor.
    // Other errors concern one attempt, and the loop goes on.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) continue;
    // Nothing waits for these coroutines: the loop may end and 0 be returned while connections are
    // still open.
    asio::co_spawn(ex, serveConnection(ctx, std::move(socket)), asio::detached);
  }
  co_return 0;
}

}  // namespace qv::broker
