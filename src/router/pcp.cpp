/*
 * Encodes PCP requests, decodes the answers and carries one request through to its answer.
 * exchange opens a fresh UDP socket, sends the packet with growing pauses and lets receiveMatching
 * discard datagrams that belong to something else. The get helpers check no bounds; decode tests
 * the length before it uses them.
 */
#include "router/pcp.hpp"

#include "qv/crypto.hpp"
#include "qv/deadline.hpp"

#include <boost/asio/ip/udp.hpp>

#include <algorithm>

namespace qv::router::pcp {

namespace {

constexpr std::uint8_t kVersion = 2;
// Version, opcode, two reserved bytes, a 4-byte lifetime and a 16-byte client address: 1 + 1 + 2 +
// 4 + 16.
constexpr std::size_t kHeader = 24;
// Nonce 12, protocol 1, reserved 3, two ports 4, external address 16. A whole MAP packet is thus
// 60 bytes.
constexpr std::size_t kMapBody = 36;

// Network byte order, high byte first: 5351 (0x14E7) becomes 14 E7.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// IPv4 travels as an IPv4-mapped IPv6 address.
void putAddress(std::vector<std::uint8_t>& out, const ip::address& a) {
  const auto v6 = a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()) : a.to_v6();
  const auto bytes = v6.to_bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
  // The widening comes before the shift because a byte of 0x80 or more, promoted to int, would not
  // fit when shifted by 24.
  return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 |
         p[at + 3];
}

ip::address getAddress(std::span<const std::uint8_t> p, std::size_t at) {
  ip::address_v6::bytes_type bytes;
  std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at), bytes.size(), bytes.begin());
  const ip::address_v6 v6(bytes);
  // Unwrapped to plain IPv4, so that later is_v4 and is_v6 tests see the real family.
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  return v6;
}

void putHeader(std::vector<std::uint8_t>& out, std::uint8_t opcode, std::uint32_t lifetime,
               const ip::address& client) {
  out.push_back(kVersion);
  out.push_back(opcode);  // R bit clear: a request
  put16(out, 0);
  put32(out, lifetime);
  putAddress(out, client);
}

}  // namespace

std::vector<std::uint8_t> encodeAnnounce(const ip::address& client) {
  std::vector<std::uint8_t> out;
  putHeader(out, kAnnounce, 0, client);
  return out;
}

std::vector<std::uint8_t> encodeMap(const MapRequest& r) {
  std::vector<std::uint8_t> out;
  putHeader(out, kMap, r.lifetime, r.client);
  out.insert(out.end(), r.nonce.begin(), r.nonce.end());
  // IANA protocol numbers, 17 for UDP and 6 for TCP, followed by three reserved bytes.
  out.push_back(r.udp ? 17 : 6);
  out.insert(out.end(), 3, 0);
  put16(out, r.internalPort);
  put16(out, r.suggestedPort);
  // no preference for the external address: the unspecified address of the client's family
  putAddress(out, r.client.is_v4() ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any()));
  return out;
}

std::expected<Response, std::string> decode(std::span<const std::uint8_t> p) {
  // Four bytes reach as far as the result code, which is all that an answer of another version has
  // to supply.
  if (p.size() < 4) return std::unexpected("short PCP response");
  Response r;
  r.version = p[0];
  // The top bit marks a response and the rest is the opcode: 0x81 is an answer to MAP, 0x01 would
  // be a request.
  if (!(p[1] & 0x80)) return std::unexpected("not a PCP response");
  r.opcode = p[1] & 0x7f;
  r.result = p[3];
  if (r.version != kVersion) return r;  // another protocol's answer: only its result code counts
  // Tested after the version, because NAT-PMP's answers are shorter than a PCP header and would be
  // rejected here.
  if (p.size() < kHeader) return std::unexpected("short PCP response");
  r.lifetime = get32(p, 4);
  r.epoch = get32(p, 8);
  if (r.opcode != kMap) return r;
  if (p.size() < kHeader + kMapBody) return std::unexpected("short PCP MAP response");
  std::copy_n(p.begin() + kHeader, r.nonce.size(), r.nonce.begin());
  // Offsets within the MAP body: nonce 0 to 11, protocol 12, reserved 13 to 15, ports at 16 and
  // 18, address 20 to 35, which ends exactly at byte 60.
  r.protocol = p[kHeader + 12];
  r.internalPort = get16(p, kHeader + 16);
  r.externalPort = get16(p, kHeader + 18);
  r.external = getAddress(p, kHeader + 20);
  return r;
}

std::string resultText(std::uint8_t result) {
  // Indexed by result code, so the order matters: 2 gives "PCP NOT_AUTHORIZED (2)", and 14 lies
  // past the end and gives "PCP unknown result (14)".
  static constexpr std::array<const char*, 14> kTexts = {
      "SUCCESS",          "UNSUPP_VERSION",        "NOT_AUTHORIZED",   "MALFORMED_REQUEST",
      "UNSUPP_OPCODE",    "UNSUPP_OPTION",         "MALFORMED_OPTION", "NETWORK_FAILURE",
      "NO_RESOURCES",     "UNSUPP_PROTOCOL",       "USER_EX_QUOTA",    "CANNOT_PROVIDE_EXTERNAL",
      "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS"};
  const std::string name = result < kTexts.size() ? kTexts[result] : "unknown result";
  return "PCP " + name + " (" + std::to_string(result) + ")";
}

Nonce randomNonce() {
  const auto bytes = crypto::randomBytes(sizeof(Nonce));
  Nonce n;
  std::copy(bytes.begin(), bytes.end(), n.begin());
  return n;
}

namespace {

awaitable<std::expected<Response, std::string>> receiveMatching(ip::udp::socket& socket, std::uint8_t opcode,
                                                                Nonce nonce) {
  std::array<std::uint8_t, 1100> buf;
  // Has no time limit of its own; it ends on a match or a socket error, and the caller bounds it.
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    auto r = decode(std::span<const std::uint8_t>(buf.data(), n));
    if (!r || r->opcode != opcode) continue;
    // Only a successful version 2 MAP answer is compared by nonce; errors and other versions'
    // answers pass on the opcode alone.
    if (r->version == 2 && opcode == kMap && r->result == kSuccess && r->nonce != nonce) continue;
    co_return r;
  }
}

}  // namespace

awaitable<std::expected<Response, std::string>> exchange(ip::address client, ip::address gateway,
                                                         std::vector<std::uint8_t> packet,
                                                         std::uint8_t opcode, Nonce nonce,
                                                         std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  ip::udp::socket socket(ex);
  const ip::udp::endpoint from(client, 0), to(gateway, kPort);
  ErrorCode ec;
  socket.open(from.protocol(), ec);
  // Binding to the client address makes the packet's source agree with the address in the PCP
  // header, which the server compares. Port 0 lets the system choose.
  if (!ec) socket.bind(from, ec);
  // Connecting limits reception to the gateway and lets an ICMP port-unreachable surface as a
  // socket error.
  if (!ec) socket.connect(to, ec);
  if (ec) co_return std::unexpected(ec.message());
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::steady_clock::duration wait = std::chrono::milliseconds(250);
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < end) {
    // Each resend is the same packet with the same nonce, so an answer to any earlier copy still
    // matches.
    auto [sendError, sent] = co_await socket.async_send(asio::buffer(packet), asio::as_tuple(use_awaitable));
    (void)sent;
    if (sendError) co_return std::unexpected(sendError.message());
    const auto left = end - std::chrono::steady_clock::now();
    // The last wait is cut to the time left. With a 1 s limit, packets go out at about 0, 250 and
    // 750 ms, and the third waits 250 ms instead of 1 s.
    auto got = co_await withinLimit(receiveMatching(socket, opcode, nonce), std::min(wait, left));
    if (got) {
      // a refused datagram (nothing listens on 5351) is an answer too
      if (*got || got->error() != "Connection refused") co_return *got;
      co_return std::unexpected(got->error());
    }
    wait *= 2;
  }
  co_return std::unexpected(last);
}

}  // namespace qv::router::pcp
