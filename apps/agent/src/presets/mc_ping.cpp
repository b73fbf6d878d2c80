/*
 * Opens a TCP connection to a Minecraft server, sends a handshake and a status request in one
 * write, reads back one length-prefixed packet and turns its JSON text into a PingResult. mcPing
 * puts the whole exchange, name lookup included, under a single time limit. The reply passes
 * through readPacket, statusText and parseStatus in that order, and each stage ends in fail when
 * its part of the format is broken. Missing or mistyped fields inside a valid JSON object are not
 * failures: they leave zeros and empty values in the result.
 */
#include "presets/mc_ping.hpp"

#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/json_read.hpp"

#include <optional>

namespace qv::agent::presets {

namespace {

namespace json = boost::json;
using boost::asio::ip::tcp;

// A VarInt carries seven bits per byte, so a 32-bit value needs at most five bytes.
constexpr int kMaxVarIntBytes = 5;
// Status documents carry a base64 favicon at most; anything far larger is not a Minecraft server.
constexpr std::size_t kMaxPacket = 1 << 20;
constexpr int kStatusPacketId = 0;

[[noreturn]] void fail(const std::string& message) {
  throw Error(message, 503);
}

// Writes the low seven bits first and sets the top bit on every byte but the last. For example,
// 300 becomes AC 02: 300 & 0x7F is 0x2C, marked to 0xAC, and the remaining value is 2. The loop
// tests at its end so that 0 still produces one byte.
void putVarInt(std::string& out, std::uint32_t value) {
  do {
    auto byte = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
}

std::string framed(std::string_view body) {
  std::string out;
  putVarInt(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

// The VarInt at the front of data and its byte count, or nullopt when more bytes are needed.
std::optional<std::pair<std::uint32_t, std::size_t>> peekVarInt(std::string_view data) {
  std::uint32_t value = 0;
  for (int i = 0; i < kMaxVarIntBytes; ++i) {
    if (static_cast<std::size_t>(i) >= data.size()) return std::nullopt;
    auto byte = static_cast<unsigned char>(data[i]);
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return std::pair{value, static_cast<std::size_t>(i + 1)};
  }
  // Five bytes that all have the continuation bit set cannot be completed by further data, so this
  // throws instead of returning nullopt, which would make readPacket wait for more.
  fail("malformed response");
}

// A VarInt that must lie wholly inside an already complete packet.
std::uint32_t takeVarInt(std::string_view& data) {
  // Moves the caller's view past the number, so successive calls read successive fields. Running
  // out of bytes is an error here, where readPacket would fetch more.
  auto parsed = peekVarInt(data);
  if (!parsed) fail("malformed response");
  data.remove_prefix(parsed->second);
  return parsed->first;
}

awaitable<void> readMore(tcp::socket& socket, std::string& buffer) {
  char chunk[4096];
  // One read may deliver any part of a packet, so readPacket calls this in a loop. The error comes
  // back as a value, which lets an orderly close get its own message.
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
  if (ec == asio::error::eof) fail("connection closed");
  if (ec) fail(ec.message());
  buffer.append(chunk, n);
}

awaitable<std::string> readPacket(tcp::socket& socket) {
  std::string buffer;
  std::optional<std::pair<std::uint32_t, std::size_t>> header;
  while (!(header = peekVarInt(buffer))) co_await readMore(socket, buffer);
  const auto [length, headerBytes] = *header;
  // Checked before the body is collected, so an announced length above the limit never makes the
  // buffer grow to that size.
  if (length > kMaxPacket) fail("malformed response");
  while (buffer.size() < headerBytes + length) co_await readMore(socket, buffer);
  // The buffer may already hold bytes that followed the packet; they are dropped, as the exchange
  // expects a single reply.
  co_return buffer.substr(headerBytes, length);
}

// Unwraps the packet id and the length-prefixed string. The body 00 02 7B 7D gives id 0, length 2
// and the text "{}".
std::string statusText(std::string_view body) {
  if (body.empty()) fail("malformed response");
  if (takeVarInt(body) != kStatusPacketId) fail("unexpected packet");
  const auto length = takeVarInt(body);
  // The view has already moved past both numbers, so this compares the length with the bytes
  // really left. Without it substr would quietly return a shortened document.
  if (length > body.size()) fail("malformed response");
  return std::string(body.substr(0, length));
}

awaitable<PingResult> exchange(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), use_awaitable);
  tcp::socket socket(executor);
  co_await asio::async_connect(socket, endpoints, use_awaitable);
  // Kept in a named local because asio::buffer only refers to the bytes, which must live until the
  // write completes.
  const std::string request = statusRequest(host, port);
  co_await asio::async_write(socket, asio::buffer(request), use_awaitable);
  auto body = co_await readPacket(socket);
  co_return parseStatus(statusText(body));
}

// Socket errors end the ping with their own text, as its other failures do.
awaitable<PingResult> exchangeOrFail(std::string host, std::uint16_t port) {
  try {
    PingResult result = co_await exchange(host, port);
    co_return result;
  } catch (const boost::system::system_error& e) {
    fail(e.code().message());
  }
}

// A count the server left out or wrote as anything but a whole number reads as 0.
std::int64_t countOf(const json::object* obj, std::string_view key) {
  const auto* v = obj ? obj->if_contains(key) : nullptr;
  return v ? jsonr::wholeNumberOf(*v).value_or(0) : 0;
}

// Entries without a string name are skipped and do not count towards the limit. A missing or
// mistyped sample gives an empty list, whatever the online count says.
std::vector<std::string> sampleNames(const json::object* players) {
  std::vector<std::string> names;
  const auto* sample = players ? players->if_contains("sample") : nullptr;
  if (!sample || !sample->is_array()) return names;
  for (const auto& entry : sample->as_array()) {
    if (names.size() == kMaxPlayerNames) break;
    const auto* obj = entry.if_object();
    const auto* name = obj ? obj->if_contains("name") : nullptr;
    if (name && name->is_string()) names.emplace_back(name->as_string());
  }
  return names;
}

}  // namespace

std::string statusRequest(std::string_view host, std::uint16_t port) {
  std::string handshake;
  putVarInt(handshake, 0);           // packet id
  putVarInt(handshake, 0xFFFFFFFF);  // protocol version -1: "whatever you speak"
  putVarInt(handshake, static_cast<std::uint32_t>(host.size()));
  handshake += host;
  // The port goes high byte first: 25565 is 0x63DD and is sent as 63 DD.
  handshake.push_back(static_cast<char>(port >> 8));
  handshake.push_back(static_cast<char>(port & 0xFF));
  putVarInt(handshake, 1);  // next state: status
  // The status request has a packet id of 0 and no fields, so its frame is the two bytes 01 00.
  return framed(handshake) + framed(std::string(1, '\0'));
}

PingResult parseStatus(std::string_view text) {
  // With an error code, malformed text is reported through ec and not by the parser's own
  // exception, so both bad syntax and a non-object root end in the same message.
  boost::system::error_code ec;
  auto doc = json::parse(text, ec);
  if (ec || !doc.is_object()) fail("invalid status JSON");
  const auto& root = doc.as_object();
  const auto* playersValue = root.if_contains("players");
  const auto* players = playersValue ? playersValue->if_object() : nullptr;
  PingResult result;
  result.online = countOf(players, "online");
  result.max = countOf(players, "max");
  result.names = sampleNames(players);
  const auto* versionValue = root.if_contains("version");
  const auto* version = versionValue ? versionValue->if_object() : nullptr;
  const auto* name = version ? version->if_contains("name") : nullptr;
  if (name && name->is_string()) result.version = std::string(name->as_string());
  return result;
}

awaitable<PingResult> mcPing(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  // A failure after the limit passed (the cancelled exchange's) counts as the time-out.
  auto outcome = co_await withinLimit(exchangeOrFail(host, port), timeout);
  if (!outcome) fail("ping timed out");
  co_return std::move(*outcome);
}

json::object playersJson(const PingResult& result) {
  return json::object{
      {"online", result.online},
      {"max", result.max},
      {"names", json::array(result.names.begin(), result.names.end())},
  };
}

}  // namespace qv::agent::presets
