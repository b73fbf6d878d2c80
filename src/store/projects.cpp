#include "store/projects.hpp"

namespace qv::store::projects {

std::optional<ProjectRef> findVisible(db::Connection& c, std::string_view projectId, std::string_view userId,
                                      bool isOwner) {
  auto row = c.query("SELECT id,user,status FROM projects WHERE id=? AND (user=? OR ?)", projectId, userId,
                     isOwner ? 1 : 0);
  if (!row.step()) return std::nullopt;
  return ProjectRef{row.text(0), row.text(1), row.text(2)};
}

}  // namespace qv::store::projects
