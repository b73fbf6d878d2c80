// Whether a text names a place on the public internet; pure, never touches the network.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string_view>

namespace qv::addr {

bool isPublicAddress(const boost::asio::ip::address& address);
// A public IP address, or a domain name of at least two well-formed labels.
bool isPublicHostName(std::string_view text);

}  // namespace qv::addr
