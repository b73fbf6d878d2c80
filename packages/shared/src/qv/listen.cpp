/*
 * Takes a TCP listener from open to listening, one error code running through the steps so that
 * the first failure skips the rest and reaches the caller.
 */
#include "qv/listen.hpp"

namespace qv {

namespace asio = boost::asio;

std::expected<asio::ip::tcp::acceptor, boost::system::error_code> listenTcp(const asio::any_io_executor& ex,
                                                                            const asio::ip::tcp::endpoint& at,
                                                                            ListenOptions options) {
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // Both options must precede bind, which consults them when checking for address conflicts.
  if (!ec && options.v6Only) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(options.backlog, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

}  // namespace qv
