/*
 * Decides whether a client address falls within a list of address blocks, and writes the text line
 * that names both ends of a connection. Cidr::parse makes the blocks and returns bad input as an
 * error value; sourceAllowed then tries them in turn through contains. No state is kept between
 * calls.
 */
#include "relay/relay.hpp"

#include <charconv>

namespace qv::relay {

namespace ip = boost::asio::ip;

std::expected<Cidr, std::string> Cidr::parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string addressText(text.substr(0, slash));
  boost::system::error_code ec;
  const auto network = ip::make_address(addressText, ec);
  if (ec) return std::unexpected("Invalid address block: " + std::string(text));
  const unsigned width = network.is_v4() ? 32 : 128;
  // Without a slash the block is a single address, 32 or 128 bits wide.
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const auto digits = text.substr(slash + 1);
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // The digits must be used up to the end, so "/", "/24x" and an IPv4 "/33" are all refused.
    if (digits.empty() || err != std::errc{} || end != digits.data() + digits.size() || prefix > width)
      return std::unexpected("Invalid address block: " + std::string(text));
  }
  return Cidr{network, prefix};
}

namespace {

// Compares the first `bits` bits of two equally long byte arrays.
template <class Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, unsigned bits) {
  std::size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i)
    if (a[i] != b[i]) return false;
  // At full width i is already past the last byte, so the comparison must stop here.
  if (bits == 0) return true;
  // For a /12 block, 4 bits remain after the first byte and the mask is 0xf0: with 16 as the
  // block's second byte, 31 matches and 32 does not.
  const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

bool Cidr::contains(const ip::address& address) const {
  if (network.is_v4() && address.is_v4())
    return samePrefix(network.to_v4().to_bytes(), address.to_v4().to_bytes(), prefix);
  if (network.is_v6() && address.is_v6())
    return samePrefix(network.to_v6().to_bytes(), address.to_v6().to_bytes(), prefix);
  return false;
}

bool sourceAllowed(const std::vector<Cidr>& sources, const ip::address& client) {
  if (sources.empty()) return true;
  // a dual-stack listener sees IPv4 clients as mapped IPv6 addresses
  const auto plain = client.is_v6() && client.to_v6().is_v4_mapped()
                         ? ip::address(ip::make_address_v4(ip::v4_mapped, client.to_v6()))
                         : client;
  for (const auto& block : sources)
    if (block.contains(plain)) return true;
  return false;
}

std::string proxyLine(const ip::tcp::endpoint& client, const ip::tcp::endpoint& local) {
  const char* family = client.address().is_v6() ? "TCP6" : "TCP4";
  return std::string("PROXY ") + family + " " + client.address().to_string() + " " +
         local.address().to_string() + " " + std::to_string(client.port()) + " " +
         std::to_string(local.port()) + "\r\n";
}

}  // namespace qv::relay
