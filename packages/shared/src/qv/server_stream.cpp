/*
 * Upgrades a TCP stream to TLS and supplies the context for it from a certificate and key on disk.
 * A context is fully loaded before it replaces the shared pointer under the mutex, so a reload
 * never exposes a half-built one.
 */
#include "qv/server_stream.hpp"

#include "qv/deadline.hpp"
#include "qv/error.hpp"
#include "qv/log.hpp"

namespace qv::http {

awaitable<bool> ServerStream::handshake(std::shared_ptr<asio::ssl::context> context,
                                        std::chrono::seconds limit) {
  context_ = std::move(context);
  // Set before the outcome is known, so tls() is true even after a failed handshake.
  tls_ = std::make_unique<Tls>(*tcp_, *context_);
  // TLS reads and writes pass through this stream, so its expiry ends a stalled handshake with an
  // error, returned as false.
  tcp_->expires_after(limit);
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
  tcp_->expires_never();
  co_return !ec;
}

// load() reads both paths, so context_ must stay declared after them.
TlsFiles::TlsFiles(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), context_(load()) {}

std::shared_ptr<asio::ssl::context> TlsFiles::load() const {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  context->use_certificate_chain_file(certFile_, ec);
  if (ec) throw Error("Could not read the certificate " + certFile_ + ": " + ec.message());
  context->use_private_key_file(keyFile_, asio::ssl::context::pem, ec);
  if (ec) throw Error("Could not read the private key " + keyFile_ + ": " + ec.message());
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    throw Error("The private key " + keyFile_ + " does not belong to the certificate " + certFile_ + ".");
  }
  return context;
}

std::shared_ptr<asio::ssl::context> TlsFiles::current() const {
  std::lock_guard lock(m_);
  return context_;
}

bool TlsFiles::reload() {
  try {
    // Loaded outside the lock, so file reads don't hold up current(); a throw leaves context_
    // untouched.
    auto fresh = load();
    std::lock_guard lock(m_);
    context_ = std::move(fresh);
  } catch (const Error& e) {
    log::line("tls", e.message() + "; keeping the previous certificate");
    return false;
  }
  log::line("tls", "certificate reloaded from " + certFile_);
  return true;
}

}  // namespace qv::http
