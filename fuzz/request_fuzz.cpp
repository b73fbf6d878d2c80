// The agent's view of a request on arbitrary bytes: the HTTP parser, then the authentication
// exemptions, the query and the operation key. Nothing may crash, and an exempt target is only
// ever one of the three shapes the exemptions allow.
#include "api/pipeline.hpp"
#include "fuzz_check.hpp"

#include <boost/beast/http.hpp>

#include <cstdint>
#include <string_view>

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.body_limit(1024 * 1024);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& request = parser.get();
  const auto target = request.target();
  const std::string_view whole(target.data(), target.size());
  if (qv::agent::exemptFromAuth(request.method(), whole, true)) {
    QV_FUZZ_CHECK(whole == "/health" || whole.starts_with("/ws/") ||
                  (whole.starts_with("/local/identity/") && whole.size() == 16 + 64));
  }
  qv::http::Context ctx{request, {{"id", "p1"}}, {}};
  qv::agent::AgentRequest req{ctx, nullptr};
  (void)req.query("path");
  boost::json::value body = boost::json::parse(request.body(), ec);
  if (ec) body = nullptr;
  auto key = qv::agent::operationKey(request.method(), whole, ctx, body);
  if (key) QV_FUZZ_CHECK(*key == "project:p1");
  return 0;
}
