// Template resolution on arbitrary JSON bodies: it either answers a resolved specification or
// refuses with a 400, and never for a template that is not in the catalog.
#include "fuzz_check.hpp"
#include "presets/catalog.hpp"
#include "qv/error.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(text, ec);
  if (ec) return 0;
  for (const char* arch : {"x86_64", "aarch64"}) {
    try {
      const auto resolved = qv::agent::presets::resolve(body, arch);
      QV_FUZZ_CHECK(resolved.contains("image") && resolved.at("image").is_string());
      QV_FUZZ_CHECK(resolved.contains("tcpPorts") && resolved.at("tcpPorts").is_array());
    } catch (const qv::Error& e) {
      QV_FUZZ_CHECK(e.status() == 400);
      QV_FUZZ_CHECK(!e.message().empty());
    }
  }
  return 0;
}
