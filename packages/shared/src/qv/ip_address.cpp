#include "qv/ip_address.hpp"

#include <array>
#include <cstdint>

namespace qv::net {

namespace {

struct Block {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Unspecified, private, shared (carrier NAT), loopback, link-local, documentation, multicast
// and reserved (with broadcast) blocks.
constexpr std::array<Block, 12> kNonPublicV4 = {{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},
    {v4(240, 0, 0, 0), 4},
}};

bool isPublicV4(const boost::asio::ip::address_v4& address) {
  std::uint32_t bits = address.to_uint();
  for (const Block& block : kNonPublicV4) {
    std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
    if ((bits & mask) == block.base) return false;
  }
  return true;
}

// Global unicast (2000::/3) except the documentation block 2001:db8::/32. A zone index ties the
// address to a local interface, so a scoped address is never public.
bool isPublicV6(const boost::asio::ip::address_v6& address) {
  if (address.scope_id() != 0) return false;
  auto b = address.to_bytes();
  if ((b[0] & 0xe0) != 0x20) return false;
  return !(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8);
}

}  // namespace

bool isPublicAddress(const boost::asio::ip::address& address) {
  return address.is_v4() ? isPublicV4(address.to_v4()) : isPublicV6(address.to_v6());
}

}  // namespace qv::net
