/*
 * Packs a stream's project, user, scope and lifetime into JSON claims and has them signed with the
 * agent credential.
 */
#include "qv/agent_protocol.hpp"
#include "stream/stream.hpp"

#include <boost/json.hpp>

namespace qv::stream {

std::string streamToken(std::string_view credential, std::string_view project, std::string_view user,
                        std::string_view scope, std::int64_t issuedAt) {
  // boost::json keeps insertion order, which fixes the claim order.
  boost::json::object claims;
  claims["project"] = project;
  claims["sub"] = user;
  claims["scope"] = scope;
  claims["iat"] = issuedAt;
  // The caller supplies the clock: a token issued at 1000 expires at 1030.
  claims["exp"] = issuedAt + kTokenSeconds;
  return agent_protocol::signToken(credential, boost::json::serialize(claims));
}

}  // namespace qv::stream
