#include "addr/addr.hpp"

#include "qv/ip_address.hpp"

#include <string>

namespace qv::addr {

namespace {

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isLabelChar(c)) return false;
  }
  return true;
}

}  // namespace

bool isPublicAddress(const boost::asio::ip::address& address) {
  return net::isPublicAddress(address);
}

bool isPublicHostName(std::string_view text) {
  // The address parser stops at a NUL, so "1.2.3.4\0junk" would read as an address; it also takes
  // a zone index ("2a00::1%eth0"), which is no part of a host name.
  if (text.find_first_of(std::string_view("\0%", 2)) != std::string_view::npos) return false;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (!ec) return isPublicAddress(address);
  if (text.size() > 253 || text.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (!isLabel(text.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace qv::addr
