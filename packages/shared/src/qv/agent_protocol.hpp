// What the program and the project agent must compute alike: the identity proof that the
// service on the workload port is our agent, the bridge key, and the stream tokens the program
// mints for the agent's WebSocket streams.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent_protocol {

inline constexpr std::string_view kIdentityLabel = "quorvelin-agent:";
static_assert(kIdentityLabel.size() == 16 && kIdentityLabel.back() == ':');
inline constexpr std::string_view kBridgeKeySuffix = ":brg";
static_assert(kBridgeKeySuffix.size() == 4);

// 64 lower-case hexadecimal characters, the shape of nonces and credentials.
bool isLowerHex64(std::string_view text);

// Lower-case hex HMAC-SHA256 of the identity label and the nonce, keyed with the credential.
std::string identityProof(std::string_view credential, std::string_view nonce);

// Lower-case hex SHA-256 of the credential followed by the bridge key suffix.
std::string bridgeKey(std::string_view credential);

struct StreamClaims {
  std::string scope;                // "terminal", "logs" or "stats"
  std::string project;              // the project identifier
  std::string sub;                  // the user identifier
  std::optional<std::int64_t> exp;  // seconds since the epoch
};

// An HS256 JSON Web Token: the fixed header, the claims text as given, and the signature over
// both, keyed with the credential; each part base64url without padding.
std::string signToken(std::string_view credential, std::string_view claimsJson);

// An HS256 JSON Web Token over the claims, keyed with the credential.
std::string mintStreamToken(std::string_view credential, const StreamClaims& claims);

// The claims of a token whose signature, scope, project, subject and expiry check out.
std::optional<StreamClaims> verifyStreamToken(std::string_view credential, std::string_view token,
                                              std::string_view scope, std::int64_t nowSeconds);

}  // namespace qv::agent_protocol
