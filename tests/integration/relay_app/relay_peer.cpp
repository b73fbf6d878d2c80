/*
 * Runs the relay binary as a child process and plays the parties around it: a browser, an
 * installation and the local services behind it. HTTP requests and single WebSocket steps block
 * the test until they are done. An installation instead keeps its control connections on a thread
 * of its own, where the relay's messages either start flows to a local port or are queued for the
 * test. The test thread and that thread share the slot states under one mutex, with a condition
 * variable to wait for changes. Pairing needs a browser that is signed in already.
 */
#include "relay_peer.hpp"

#include "qv/crypto.hpp"
#include "qv/deadline.hpp"
#include "qv/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace qv::relaytest {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
// With this token an asio call hands back its error as a value. The end of a stream or a cancelled
// read is then an ordinary result in the loops below and not an exception.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// A file that cannot be opened gives an empty string, so the log can be read before the relay has
// written one.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Letters, digits, '-', '_' and '.' stay as they are and other bytes become %XX, so "/a b" turns
// into "%2Fa%20b". Only values are encoded, so field names must be plain.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += k + "=";
    // The bytes are taken as unsigned because std::isalnum is undefined for negative values.
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        // Room for the percent sign, two digits and the closing zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
  }
  return out;
}

asio::io_context& blockingContext() {
  static asio::io_context io;
  return io;
}

// The port is released on return, so it is free at that moment but not reserved.
std::uint16_t freeTcpPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// Below the ephemeral range (32768 and up): a port that the kernel may hand to an outgoing
// connection could be taken while a relay under test restarts, and the relay could not bind it again.
int freePortBlock(int count) {
  // Test processes running side by side start at different places. Process id 1234 gives 1234 % 80
  // = 34 and so 21000 + 34 * 40 = 22360; the highest start is 24160.
  static std::atomic<int> next{21000 + (::getpid() % 80) * 40};
  for (;;) {
    // The atomic step gives each caller a block of its own, even when the ports are not bound
    // until later.
    const int first = next.fetch_add(count);
    // A block of 20 starting at 24380 ends at 24399 and still fits, while one starting at 24381
    // sends the search back to 21000.
    if (first + count > 24400) {
      next = 21000;
      continue;
    }
    bool free = true;
    asio::io_context io;
    // Each port must be free for both TCP and UDP, because the relay may be asked for either on
    // the same number. The probing sockets close at the end of each round.
    for (int p = first; p < first + count && free; ++p) {
      boost::system::error_code ec;
      tcp::acceptor a(io);
      a.open(tcp::v4(), ec);
      a.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(p)}, ec);
      udp::socket u(io);
      if (!ec) u.open(udp::v4(), ec);
      if (!ec) u.bind({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(p)}, ec);
      free = !ec;
    }
    if (free) return first;
  }
}

// --- RelayProcess ------------------------------------------------------------------------------

RelayProcess::RelayProcess(std::vector<std::string> extra, bool start)
    : data_(root_.path() / "data"),
      port_(static_cast<std::uint16_t>(freePortBlock(1))),  // bound again by each restart
      first_(freePortBlock(20)),
      extra_(std::move(extra)) {
  // The parameter hides the method of the same name, hence the explicit this.
  if (start) this->start();
}

RelayProcess::~RelayProcess() {
  kill();
}

// The result ends in a slash. Browser, Installation and the tests append paths without a leading
// one.
std::string RelayProcess::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string RelayProcess::log() const {
  return readFile(root_.path() / "relay.log");
}

// Each start uses the same data directory and ports, so a relay that was stopped or killed comes
// back with its accounts and links at the same address. It returns only when the log says that the
// relay is serving.
void RelayProcess::start() {
  std::vector<std::string> args = {"serve",
                                   "--data-dir",
                                   data_.string(),
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--public-bind",
                                   "127.0.0.1",
                                   "--ports",
                                   std::to_string(first_) + "-" + std::to_string(lastPort())};
  args.insert(args.end(), extra_.begin(), extra_.end());
  process::Options options{.program = QV_RELAY_BINARY, .args = args};
  options.stdoutMode = process::Output::Discard;
  options.stderrMode = process::Output::AppendToFile;
  options.stderrFile = root_.path() / "relay.log";
  // The size is taken before the spawn, because the log is appended to. Searching from the
  // beginning would find the line of an earlier run and return before the new process is ready.
  const std::size_t earlier = log().size();  // the log of an earlier run of the same relay
  pid_ = process::spawn(options).pid();
  // 500 rounds of 20 ms give the relay about ten seconds.
  for (int i = 0; i < 500; ++i) {
    if (log().find("relay serving", earlier) != std::string::npos) return;
    int status = 0;
    // waitpid returns 0 here while the child is running. Once it returns the pid, the child is
    // reaped and the number may be reused, so pid_ is cleared to keep kill() from signalling it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the relay ended at start: " + log());
    }
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("the relay did not start: " + log());
}

// Ends the relay with SIGTERM and waits for it. The result is its exit code, 128 plus the signal
// number if a signal ended it (137 for SIGKILL), or -1 if it was not running.
int RelayProcess::stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends the relay without giving it a chance to finish anything, unlike stop(). Calling it again
// does nothing, so the destructor can call it in any state.
void RelayProcess::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// The command is a separate process on the same data directory, which is how an account added here
// becomes known to the relay that is serving.
Run RelayProcess::command(std::vector<std::string> args) const {
  args.push_back("--data-dir");
  args.push_back(data_.string());
  auto result = process::run(process::Options{.program = QV_RELAY_BINARY, .args = std::move(args)});
  return Run{result.exitCode, result.out, result.err};
}

std::string RelayProcess::addAccount(const std::string& name) const {
  auto run = command({"account", "add", name});
  if (run.code != 0) throw std::runtime_error("account add failed: " + run.err);
  // The password follows the first line of the output. Without a line break find() gives npos,
  // npos + 1 wraps to 0 and the whole output is kept.
  const auto line = run.out.find('\n');
  auto password = run.out.substr(line + 1);
  while (!password.empty() && password.back() == '\n') password.pop_back();
  return password;
}

// --- HTTP --------------------------------------------------------------------------------------

namespace {
// The request is taken by value so that it lives in the coroutine's frame, as does the client,
// until the reply is there.
asio::awaitable<http::ClientResponse> send(http::ClientRequest r) {
  http::HttpClient client;
  co_return co_await client.send(std::move(r));
}
}  // namespace

HttpReply request(http::ClientRequest req) {
  // A relay that never answers fails the request after 20 seconds instead of hanging the test.
  if (!req.timeout) req.timeout = 20s;
  auto response = runBlocking(send(std::move(req)));
  return HttpReply{response.status, response.body, response};
}

// The path must start with a slash. It is cut off because the origin already ends in one.
HttpReply Browser::get(const std::string& path) {
  http::ClientRequest req{.url = origin_ + path.substr(1)};
  if (!cookie_.empty()) req.headers.emplace_back("Cookie", cookie_);
  auto reply = request(std::move(req));
  lastPage_ = reply.body;
  return reply;
}

// The Origin header is the relay's origin without its final slash unless the caller gives another.
// The reply becomes the remembered page even when the post was refused, so a token from the page
// before is gone afterwards.
HttpReply Browser::postForm(const std::string& path, std::vector<std::pair<std::string, std::string>> fields,
                            std::optional<std::string> originHeader) {
  http::ClientRequest req{.method = boost::beast::http::verb::post, .url = origin_ + path.substr(1)};
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  std::string self = origin_.substr(0, origin_.size() - 1);
  req.headers.emplace_back("Origin", originHeader.value_or(self));
  if (!cookie_.empty()) req.headers.emplace_back("Cookie", cookie_);
  req.body = formEncode(fields);
  auto reply = request(std::move(req));
  lastPage_ = reply.body;
  return reply;
}

HttpReply Browser::login(const std::string& name, const std::string& password) {
  auto reply = postForm("/login", {{"username", name}, {"password", password}, {"next", "/"}});
  const std::string setCookie(reply.raw.header("set-cookie"));
  // Only the part before the first semicolon goes back to the relay: "a=b; Path=/" is kept as
  // "a=b". A failed login leaves an earlier cookie in place.
  if (reply.status == 303 && !setCookie.empty()) cookie_ = setCookie.substr(0, setCookie.find(';'));
  return reply;
}

// Finds the first token of 64 lower-case hex digits in the last page. A page without one gives an
// empty string, not an error.
std::string Browser::csrf() const {
  std::smatch m;
  static const std::regex kField(R"re(name="csrf" value="([0-9a-f]{64})")re");
  if (!std::regex_search(lastPage_, m, kField)) return {};
  return m[1];
}

// --- flows of the stand-in installation ---------------------------------------------------------

namespace {

// Shared by the two directions of one TCP flow, without a lock because both run on the same
// strand. Whichever direction sees the second of the two ends closes the flow.
struct TcpFlags {
  bool localEnd = false;
  bool gotFin = false;
};

// Carries bytes from the local service to the relay as binary messages. When the service stops
// sending, the text message "fin" says so, and the connection stays open while the other side has
// not finished.
asio::awaitable<void> localToFlow(http::WebSocketClient* ws, tcp::socket* local, TcpFlags* flags) {
  std::string buffer(65535, '\0');
  for (;;) {
    auto [ec, n] = co_await local->async_read_some(asio::buffer(buffer), kTuple);
    if (ec == asio::error::eof) {
      flags->localEnd = true;
      try {
        co_await ws->writeText("fin");
      } catch (const std::exception&) {
        break;
      }
      if (flags->gotFin) break;
      // Returns without closing the WebSocket, since flowToLocal() may still be carrying data the
      // other way.
      co_return;
    }
    if (ec) break;
    try {
      co_await ws->writeBinary(std::string_view(buffer.data(), n));
    } catch (const std::exception&) {
      break;
    }
  }
  co_await ws->close();
}

asio::awaitable<void> flowToLocal(http::WebSocketClient* ws, tcp::socket* local, TcpFlags* flags) {
  for (;;) {
    bool binary = false;
    auto message = co_await ws->read(&binary);
    if (!message) break;
    // Data that arrives after "fin" breaks the protocol. It falls through to the check below and
    // ends the flow.
    if (binary && !flags->gotFin) {
      auto [ec, n] = co_await asio::async_write(*local, asio::buffer(*message), kTuple);
      if (ec) break;
      continue;
    }
    if (binary || *message != "fin" || flags->gotFin) break;
    flags->gotFin = true;
    boost::system::error_code ignored;
    // Passes the end on to the local service, which can still send its remaining answer.
    local->shutdown(tcp::socket::shutdown_send, ignored);
    if (flags->localEnd) break;
  }
  co_await ws->close();
  boost::system::error_code ignored;
  // Closing the socket also ends a read that localToFlow() still has pending.
  local->close(ignored);
}

// Each datagram becomes one binary message, which preserves its boundaries. The loop ends when
// flowDatagrams() closes the socket.
asio::awaitable<void> localDatagrams(http::WebSocketClient* ws, udp::socket* local) {
  std::string buffer(65535, '\0');
  for (;;) {
    auto [ec, n] = co_await local->async_receive(asio::buffer(buffer), kTuple);
    if (ec) break;
    try {
      co_await ws->writeBinary(std::string_view(buffer.data(), n));
    } catch (const std::exception&) {
      break;
    }
  }
}

asio::awaitable<void> flowDatagrams(http::WebSocketClient* ws, udp::socket* local) {
  for (;;) {
    bool binary = false;
    auto message = co_await ws->read(&binary);
    // A UDP datagram over IPv4 carries at most 65507 bytes, so a longer message could not be sent.
    // A text message has no meaning here and ends the flow too.
    if (!message || !binary || message->size() >= 65508) break;
    boost::system::error_code ec;
    // A failed send is dropped like a lost datagram, and the flow goes on.
    local->send(asio::buffer(*message), 0, ec);
  }
  boost::system::error_code ignored;
  local->close(ignored);
}

// The id from the relay's "open" message serves as the bearer token, so the URL is the same for
// each flow.
asio::awaitable<std::unique_ptr<http::WebSocketClient>> connectFlow(std::string url, std::string id) {
  http::HttpClient client;
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + id}};
  co_return co_await client.connectWebSocket(url + "v1/flow", headers, 128 * 1024, 6000ms);
}

}  // namespace

// Connects to the relay first and then to the local target. If either connection fails the flow
// simply ends, and nothing is reported to the test.
asio::awaitable<void> serveFlow(std::string gatewayWs, std::string id, std::string protocol,
                                std::uint16_t target) {
  std::unique_ptr<http::WebSocketClient> ws;
  try {
    ws = co_await connectFlow(gatewayWs, id);
  } catch (const std::exception&) {
    co_return;
  }
  // Both directions use the same socket, WebSocket and flags, and the strand keeps them from
  // running at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto local = asio::ip::make_address("127.0.0.1");
  if (protocol == "tcp") {
    tcp::socket socket(strand);
    auto [ec] = co_await socket.async_connect({local, target}, kTuple);
    if (ec) co_return;
    TcpFlags flags;
    // The directions get pointers into this frame, so it has to wait here until they are done.
    co_await asio::co_spawn(
        strand, bothOf(localToFlow(ws.get(), &socket, &flags), flowToLocal(ws.get(), &socket, &flags)),
        asio::use_awaitable);
  } else {
    udp::socket socket(strand, udp::endpoint(local, 0));
    // Connecting a UDP socket limits it to datagrams from the target and lets the send above do
    // without an address.
    socket.connect({local, target});
    co_await asio::co_spawn(strand,
                            bothOf(localDatagrams(ws.get(), &socket), flowDatagrams(ws.get(), &socket)),
                            asio::use_awaitable);
  }
}

namespace {
// Turns a refused connection into a text in the result, so that a test can check the reason
// without catching an exception.
asio::awaitable<FlowSocket> attemptFlow(std::string url, std::string flowId) {
  FlowSocket out;
  try {
    out.ws = co_await connectFlow(url, flowId);
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  co_return out;
}
}  // namespace

FlowSocket openFlow(const std::string& gatewayWs, const std::string& id) {
  return runBlocking(attemptFlow(gatewayWs, id));
}

asio::awaitable<std::optional<std::string>> readMessage(http::WebSocketClient* ws) {
  co_return co_await ws->read();
}

asio::awaitable<void> sendBinary(http::WebSocketClient* ws, std::size_t bytes) {
  co_await ws->writeBinary(std::string(bytes, 'q'));
}

namespace {
// Gives "accepted" when the connection opens and closes normally, otherwise the text of the
// exception.
asio::awaitable<std::string> tryControl(std::string url, std::string bearer) {
  http::HttpClient client;
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + bearer}};
  try {
    auto ws = co_await client.connectWebSocket(url, headers, 128 * 1024, std::chrono::milliseconds(6000));
    co_await ws->close();
  } catch (const std::exception& e) {
    co_return e.what();
  }
  co_return "accepted";
}
}  // namespace

std::string controlOutcome(const std::string& url, const std::string& key) {
  return runBlocking(tryControl(url, key));
}

// --- the installation's slots ---------------------------------------------------------------------

struct SlotState {
  Installation::SlotOptions options;
  int slot = 0;
  bool stopped = false;
  // Counts the connections that were established. A refused one does not raise it and shows only
  // in failure.
  int attempts = 0;
  int flows = 0;
  // Set when the relay announces an address and cleared when the control connection ends.
  std::optional<std::pair<std::string, int>> address;
  // Flow ids that wait for nextOpen(). They are kept only when the slot does not serve flows by
  // itself.
  std::deque<std::string> opens;
  std::string failure;
  // Borrowed from controlAttempt(), which owns the socket and resets this pointer after its read
  // loop.
  http::WebSocketClient* current = nullptr;
};

// Held through shared pointers by the Installation, its thread and the coroutines, so it lasts as
// long as one of them still uses it.
struct Installation::State {
  asio::io_context io;
  // Keeps io.run() from returning while no slot has been started.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  // Guards the map and the contents of the slot states in it.
  std::mutex m;
  std::condition_variable changed;
  std::map<int, std::shared_ptr<SlotState>> slots;
  // Written before the thread starts and not changed afterwards, so the coroutines read them
  // without the lock.
  std::string origin, key, gatewayWs;
};

namespace {

asio::awaitable<void> controlAttempt(std::shared_ptr<Installation::State> state,
                                     std::shared_ptr<SlotState> slot) {
  http::HttpClient client;
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + state->key}};
  const std::string url =
      state->gatewayWs + "v1/listen/" + std::to_string(slot->slot) + "/" + slot->options.protocol;
  auto ws = co_await client.connectWebSocket(url, headers, 128 * 1024, 6000ms);
  bool stopped = false;
  {
    // The pointer is published and the stop flag read under one lock. If closeCurrent() ran while
    // the connection was being made, it found no socket to close, and the close below makes up for
    // that. The lock ends before the co_await, because a mutex must not be held while a coroutine
    // is suspended.
    std::lock_guard lock(state->m);
    ++slot->attempts;
    slot->current = ws.get();
    stopped = slot->stopped;
  }
  if (stopped) co_await ws->close();
  for (;;) {
    auto message = co_await ws->read();
    if (!message) break;
    boost::system::error_code ec;
    auto value = boost::json::parse(*message, ec);
    if (ec || !value.is_object()) continue;
    const auto& object = value.as_object();
    std::lock_guard lock(state->m);
    // A message with host and port announces the slot's public address, and one with "open" asks
    // for a new flow. Other objects are ignored.
    if (object.contains("host") && object.contains("port")) {
      slot->address = std::pair{std::string(object.at("host").as_string()),
                                static_cast<int>(object.at("port").as_int64())};
    } else if (object.contains("open")) {
      std::string id(object.at("open").as_string());
      if (slot->options.serveFlows) {
        ++slot->flows;
        // The flow runs on its own, so the control connection goes on reading while data moves.
        asio::co_spawn(state->io,
                       serveFlow(state->gatewayWs, id, slot->options.protocol, slot->options.target),
                       asio::detached);
      } else {
        slot->opens.push_back(id);
      }
    }
    state->changed.notify_all();
  }
  std::lock_guard lock(state->m);
  slot->current = nullptr;
  slot->address.reset();
  const auto reason = ws->closeReason();
  slot->failure = reason.second.empty() ? "Relay disconnected" : reason.second;
  state->changed.notify_all();
  // `ws` ends here, after the slot no longer names it
  (void)reason;
}

// Connects again after each end, orderly or not, with the same pause each time. The stop flag is
// looked at before each attempt, so a stopped slot leaves the loop after the pause at the latest.
asio::awaitable<void> controlLoop(std::shared_ptr<Installation::State> state,
                                  std::shared_ptr<SlotState> slot) {
  asio::steady_timer timer(state->io);
  for (;;) {
    {
      std::lock_guard lock(state->m);
      if (slot->stopped) co_return;
    }
    std::string failure;
    try {
      co_await controlAttempt(state, slot);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    {
      std::lock_guard lock(state->m);
      // An attempt that ended without an exception has set its own reason already, and an empty
      // text must not overwrite it.
      if (!failure.empty()) slot->failure = failure;
      state->changed.notify_all();
    }
    timer.expires_after(slot->options.backoff);
    co_await timer.async_wait(kTuple);
  }
}

// Runs on the installation's thread, the one that also runs controlAttempt(). The socket therefore
// cannot be destroyed between leaving the lock and starting to close it.
asio::awaitable<void> closeCurrent(std::shared_ptr<Installation::State> state,
                                   std::shared_ptr<SlotState> slot) {
  http::WebSocketClient* ws = nullptr;
  {
    std::lock_guard lock(state->m);
    slot->stopped = true;
    ws = slot->current;
  }
  if (ws) co_await ws->close();
}

}  // namespace

Installation::Installation(std::string origin, std::string key)
    : origin_(std::move(origin)),
      key_(key.empty() ? crypto::randomToken() : std::move(key)),
      state_(std::make_shared<State>()) {
  // The state is filled before the thread starts, which is what lets the coroutines read it
  // without locking.
  state_->origin = origin_;
  state_->key = key_;
  state_->gatewayWs = gatewayWs();
  thread_ = std::thread([state = state_] { state->io.run(); });
}

Installation::~Installation() {
  // The slots are stopped while the thread still runs, since stopSlot() waits for a coroutine on
  // it. Only then is the context stopped, which drops pending timers and flows so that the join
  // can return.
  for (auto& [slot, s] : state_->slots) stopSlot(slot);
  state_->work.reset();
  state_->io.stop();
  thread_.join();
}

std::string Installation::id() const {
  return crypto::sha256Hex(key_);
}

std::string Installation::gatewayWs() const {
  return (origin_.starts_with("https") ? "wss" : "ws") + origin_.substr(origin_.find(':'));
}

HttpReply Installation::connection(const std::string& action) {
  return request(http::ClientRequest{
      .method = boost::beast::http::verb::post,
      .url = origin_ + "api/local-proxy/connection",
      .headers = {{"Authorization", "Bearer " + key_}},
      .body = boost::json::serialize(boost::json::object{{"action", action}, {"connection", nullptr}})});
}

HttpReply Installation::binding() {
  return request(http::ClientRequest{.method = boost::beast::http::verb::post,
                                     .url = origin_ + "api/local-proxy/binding",
                                     .headers = {{"Authorization", "Bearer " + key_}},
                                     .body = "{}"});
}

// Takes the way a user would: get a code, open the page for its token, post the form. The browser
// must be signed in before.
void Installation::pairWith(Browser& browser) {
  auto code = connection("pair");
  if (code.status != 200) throw std::runtime_error("pair refused: " + code.body);
  const std::string page = "/local/proxy?installation=" + id();
  browser.get(page);
  auto reply =
      browser.postForm("/local/proxy/pair", {{"csrf", browser.csrf()},
                                             {"installation", id()},
                                             {"code", std::string(code.json().at("code").as_string())}});
  if (reply.status != 303) throw std::runtime_error("pairing failed: " + reply.body);
}

void Installation::startSlot(int slot, SlotOptions options) {
  auto s = std::make_shared<SlotState>();
  s->options = options;
  s->slot = slot;
  {
    std::lock_guard lock(state_->m);
    // Starting the same number again puts a new state in the map, so its counters begin at zero. A
    // loop that is still running keeps its old state and is out of reach of stopSlot(), so stop
    // the slot first.
    state_->slots[slot] = s;
  }
  asio::co_spawn(state_->io, controlLoop(state_, s), asio::detached);
}

void Installation::stopSlot(int slot) {
  std::shared_ptr<SlotState> s;
  {
    std::lock_guard lock(state_->m);
    auto it = state_->slots.find(slot);
    if (it == state_->slots.end() || it->second->stopped) return;
    s = it->second;
  }
  // The lock is released by now, because closeCurrent() takes it on the other thread. The wait is
  // limited to five seconds in case the relay does not answer the close.
  auto done = asio::co_spawn(state_->io, closeCurrent(state_, s), asio::use_future);
  done.wait_for(5s);
}

std::optional<std::pair<std::string, int>> Installation::address(int slot, std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->m);
  std::optional<std::pair<std::string, int>> out;
  // The condition copies the address while the lock is held. A slot that does not exist yet counts
  // as not ready, and when the time runs out the result is empty.
  state_->changed.wait_for(lock, wait, [&] {
    auto it = state_->slots.find(slot);
    if (it != state_->slots.end()) out = it->second->address;
    return out.has_value();
  });
  return out;
}

// Hands out each flow id once, in the order of arrival, or nothing when the time runs out. Unlike
// address(), it throws for a slot that was never started.
std::optional<std::string> Installation::nextOpen(int slot, std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->m);
  std::optional<std::string> out;
  state_->changed.wait_for(lock, wait, [&] {
    auto& opens = state_->slots.at(slot)->opens;
    if (opens.empty()) return false;
    out = opens.front();
    opens.pop_front();
    return true;
  });
  return out;
}

int Installation::attempts(int slot) {
  std::lock_guard lock(state_->m);
  return state_->slots.at(slot)->attempts;
}

int Installation::flowsOpened(int slot) {
  std::lock_guard lock(state_->m);
  return state_->slots.at(slot)->flows;
}

// The text stays after a later connection succeeds, so it tells why the last failed or ended one
// did, not whether the slot is down now.
std::string Installation::lastFailure(int slot) {
  std::lock_guard lock(state_->m);
  return state_->slots.at(slot)->failure;
}

// --- local services -------------------------------------------------------------------------------

namespace {

// The optional greeting is for tests where the service speaks first. Each piece is written back in
// full before the next read, so when the client stops sending it gets all its data before the end.
asio::awaitable<void> echoConnection(tcp::socket socket, bool banner) {
  if (banner) co_await asio::async_write(socket, asio::buffer(std::string_view("hello\n")), kTuple);
  std::string buffer(65536, '\0');
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptLoop(tcp::acceptor* acceptor, std::atomic<int>* accepted, bool banner) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    // Atomic because this runs on the service's thread while the count belongs to an object that
    // the test thread uses.
    ++*accepted;
    asio::co_spawn(acceptor->get_executor(), echoConnection(std::move(socket), banner), asio::detached);
  }
}

asio::awaitable<void> udpEcho(udp::socket* socket) {
  std::string buffer(65536, '\0');
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    // Only a cancelled receive ends the service; after other errors it waits for the next
    // datagram.
    if (ec) continue;
    co_await socket->async_send_to(asio::buffer(buffer.data(), n), from, kTuple);
  }
}

}  // namespace

// The socket is bound to a port chosen by the system before the thread starts, so the port is
// known when the constructor returns. The coroutine is also queued first, since io_.run() would
// return at once without work.
EchoService::EchoService(Kind kind) {
  const auto local = asio::ip::make_address("127.0.0.1");
  if (kind == Kind::udpEcho) {
    udp_.emplace(io_, udp::endpoint(local, 0));
    port_ = udp_->local_endpoint().port();
    asio::co_spawn(io_, udpEcho(&*udp_), asio::detached);
  } else {
    tcp_.emplace(io_, tcp::endpoint(local, 0));
    port_ = tcp_->local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(&*tcp_, &accepted_, kind == Kind::tcpBanner), asio::detached);
  }
  thread_ = std::thread([this] { io_.run(); });
}

EchoService::~EchoService() {
  // The pending accept or receive would keep run() going, so the context has to be stopped before
  // the join.
  io_.stop();
  thread_.join();
}

}  // namespace qv::relaytest
