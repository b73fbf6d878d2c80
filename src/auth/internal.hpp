// Pieces shared by the account routes and the session check.
#pragma once

#include "auth/auth.hpp"
#include "qv/sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv::auth {

// The bearer token of the session header: nullopt without the header, empty when malformed.
std::optional<std::string_view> bearerToken(const http::Context& ctx);

// The signed-in user for a token read by bearerToken, or throws 401.
User requireUser(db::Connection& c, std::optional<std::string_view> token);

// Inside the caller's transaction: a new session for the user; returns its token.
std::string createSession(db::Connection& c, const std::string& userId);

// The string member `key` of a request body; PlainReject 422 when missing or not a string.
std::string requiredString(const boost::json::object& body, std::string_view key);

// Registers the owner's management of accounts and invitations, and the invitation overview.
void addMemberRoutes(http::Router& router, const Services& services);

}  // namespace qv::auth
