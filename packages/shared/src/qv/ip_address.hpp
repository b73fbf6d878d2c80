// Whether an IP address belongs to the public internet: shared by the program, which checks
// what its router reports, and the relay, which tests only public addresses from outside.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace qv::net {

bool isPublicAddress(const boost::asio::ip::address& address);

}  // namespace qv::net
