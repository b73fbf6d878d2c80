/*
 * Derives keyed proofs and signs and checks three-part tokens, all from one credential string.
 * Minting serialises the claims to JSON, and signing joins the encoded header, claims and MAC with
 * dots. Verification splits at the same dots, checks the MAC first, and parses JSON after it
 * holds; a rejected token comes back as nullopt. No state is kept between calls.
 */
#include "qv/agent_protocol.hpp"

#include "qv/crypto.hpp"

namespace qv::agent_protocol {

namespace json = boost::json;

namespace {

constexpr std::string_view kTokenHeader = R"({"alg":"HS256","typ":"JWT"})";

std::optional<json::object> decodePart(std::string_view part) {
  auto bytes = crypto::fromBase64Url(part);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  json::value value = json::parse(*bytes, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

std::optional<std::int64_t> wholeSeconds(const json::value& value) {
  if (value.is_int64()) return value.as_int64();
  if (value.is_uint64() && value.as_uint64() <= INT64_MAX)
    return static_cast<std::int64_t>(value.as_uint64());
  // The bounds lie just inside the int64 range of about 9.22e18 either way, so the cast is
  // defined, and NaN fails the comparisons. A fraction is dropped: 1700000000.9 gives 1700000000.
  if (value.is_double() && value.as_double() > -9e18 && value.as_double() < 9e18) {
    return static_cast<std::int64_t>(value.as_double());
  }
  return std::nullopt;
}

}  // namespace

bool isLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The label contains a colon, which a token's signing input cannot, so this MAC cannot double as a
// token signature made with the same credential.
std::string identityProof(std::string_view credential, std::string_view nonce) {
  std::string message(kIdentityLabel);
  message += nonce;
  return crypto::hmacSha256Hex(credential, message);
}

std::string bridgeKey(std::string_view credential) {
  std::string input(credential);
  input += kBridgeKeySuffix;
  return crypto::sha256Hex(input);
}

std::string mintStreamToken(std::string_view credential, const StreamClaims& claims) {
  json::object payload{{"scope", claims.scope}, {"project", claims.project}, {"sub", claims.sub}};
  // Without an expiry the member is left out, and verifyStreamToken then applies no time limit.
  if (claims.exp) payload["exp"] = *claims.exp;
  return signToken(credential, json::serialize(payload));
}

std::string signToken(std::string_view credential, std::string_view claimsJson) {
  // The MAC covers the encoded text rather than the raw JSON, so the verifier can check the
  // received characters without serialising anything again.
  std::string signingInput = crypto::base64Url(kTokenHeader) + "." + crypto::base64Url(claimsJson);
  return signingInput + "." + crypto::base64Url(crypto::hmacSha256(credential, signingInput));
}

std::optional<StreamClaims> verifyStreamToken(std::string_view credential, std::string_view token,
                                              std::string_view scope, std::int64_t nowSeconds) {
  const auto firstDot = token.find('.');
  const auto lastDot = token.rfind('.');
  // Two different dots are required: "a.b" finds the same dot from both ends and is refused. A
  // third dot would fall inside the payload slice, where base64url decoding fails.
  if (firstDot == std::string_view::npos || firstDot == lastDot) return std::nullopt;
  const std::string_view signingInput = token.substr(0, lastDot);
  const auto signature = crypto::fromBase64Url(token.substr(lastDot + 1));
  if (!signature || !crypto::constantTimeEqual(*signature, crypto::hmacSha256(credential, signingInput))) {
    return std::nullopt;
  }
  // The signature holds, but the header must still name HS256: no other algorithm is accepted.
  auto header = decodePart(token.substr(0, firstDot));
  auto payload = decodePart(token.substr(firstDot + 1, lastDot - firstDot - 1));
  if (!header || !payload) return std::nullopt;
  const auto* alg = header->if_contains("alg");
  if (!alg || !alg->is_string() || alg->as_string() != "HS256") return std::nullopt;
  const auto* claimScope = payload->if_contains("scope");
  const auto* project = payload->if_contains("project");
  const auto* sub = payload->if_contains("sub");
  // The scope must equal the one the caller asks for, so a "logs" token does not open a "terminal"
  // stream.
  if (!claimScope || !claimScope->is_string() || claimScope->as_string() != scope) return std::nullopt;
  if (!project || !project->is_string()) return std::nullopt;
  if (!sub || !sub->is_string() || sub->as_string().empty()) return std::nullopt;
  StreamClaims claims{
      std::string(scope), std::string(project->as_string()), std::string(sub->as_string()), {}};
  if (const auto* exp = payload->if_contains("exp"); exp && !exp->is_null()) {
    claims.exp = wholeSeconds(*exp);
    // The expiry second itself is already too late: exp 100 passes at 99 and fails at 100. An exp
    // that is not a number also ends here.
    if (!claims.exp || *claims.exp <= nowSeconds) return std::nullopt;
  }
  return claims;
}

}  // namespace qv::agent_protocol
