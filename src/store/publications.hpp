// The publications table: each publication's record as JSON text, in insertion order.
#pragma once

#include "qv/sqlite.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qv::store {

struct PublicationRow {
  std::string id;
  std::string spec;  // the record's JSON text
};

namespace publications {

std::vector<PublicationRow> all(db::Connection& c);
// Inserts the row, or replaces the record of the same id.
void put(db::Connection& c, std::string_view id, std::string_view spec);
void remove(db::Connection& c, std::string_view id);

}  // namespace publications

namespace projects {
// Whether the project has this public port with this protocol.
bool hasPort(db::Connection& c, std::string_view projectId, std::int64_t port, std::string_view proto);
}  // namespace projects

}  // namespace qv::store
