// Checks the broker makes against what the engine holds.
#pragma once

#include "broker/handlers.hpp"

namespace qv::broker {

const json::object& objectAt(const json::object& o, std::string_view key);
std::string textAt(const json::object& o, std::string_view key);

// Throws Refused unless `ref` names a managed container; Error 404 when there is none.
awaitable<json::object> managedContainer(Context& ctx, const std::string& ref);
// Throws Refused unless `name` is a project volume; Error 404 when there is none.
awaitable<void> checkVolume(Context& ctx, const std::string& name);
awaitable<void> checkAnonymousVolume(Context& ctx, const MountSource& mount);
// The body sent on for a forwarded request, checked where the request has one.
awaitable<std::string> forwardedBody(Context& ctx, const Request& r, const std::string& body);
// The whole reply of a request the broker answers itself; nullopt for the forwarded ones.
awaitable<std::optional<std::string>> wholeReply(Context& ctx, const Request& r, const std::string& body,
                                                 unsigned& status);
// Escapes the characters of a JSON query value that a request target cannot carry.
std::string encodeTarget(std::string_view target);

}  // namespace qv::broker
