/*
 * Keeps publications as text rows under their ids, without parsing the text, and answers whether a
 * project holds a given port.
 */
#include "store/publications.hpp"

namespace qv::store {

namespace publications {

std::vector<PublicationRow> all(db::Connection& c) {
  std::vector<PublicationRow> rows;
  auto row = c.query("SELECT id,spec FROM publications ORDER BY rowid");
  while (row.step()) rows.push_back({row.text(0), row.text(1)});
  return rows;
}

void put(db::Connection& c, std::string_view id, std::string_view spec) {
  // The update keeps the row's rowid, so a replaced publication stays at its place in the order
  // all() returns.
  c.run("INSERT INTO publications VALUES(?,?) ON CONFLICT(id) DO UPDATE SET spec=excluded.spec", id, spec);
}

void remove(db::Connection& c, std::string_view id) {
  c.run("DELETE FROM publications WHERE id=?", id);
}

}  // namespace publications

namespace projects {

bool hasPort(db::Connection& c, std::string_view projectId, std::int64_t port, std::string_view proto) {
  // One row must match all three values.
  return c.scalar("SELECT EXISTS(SELECT 1 FROM ports WHERE project=? AND port=? AND proto=?)", projectId,
                  port, proto)
             .value_or(0) != 0;
}

}  // namespace projects

}  // namespace qv::store
