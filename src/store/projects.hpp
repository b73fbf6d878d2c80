// The project tables: projects, their ports and backups. Callers pass the connection of their
// operation; a project a user may not see is, to every caller, a project that does not exist.
#pragma once

#include "qv/sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv::store {

struct ProjectRef {
  std::string id;
  std::string user;
  std::string status;
};

namespace projects {

// The project when `userId` created it or the account is the owner; nothing otherwise.
std::optional<ProjectRef> findVisible(db::Connection& c, std::string_view projectId, std::string_view userId,
                                      bool isOwner);

}  // namespace projects

}  // namespace qv::store
