/*
 * Reads and writes the projects, ports and backups tables over the connection the caller passes
 * in. Small mappers turn a statement's current row into a record by column position, so a query's
 * column order and its mapper must change together. A project goes in as 'creating', moves on
 * through setStatus and leaves through remove; a backup whose size is NULL counts as unfinished
 * until setSize fills it. Only the removal of a project opens a transaction of its own, so a
 * caller that needs several other calls to hold together must open one around them.
 */
#include "store/projects.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace qv::store {

namespace projects {

namespace {

// projectOf reads these by position, so a new column goes at the end or shifts its indexes. The
// spec blob is left out and read by sealedSpec alone.
constexpr std::string_view kColumns = "id,user,name,preset,root,memory,storage,status,error";

ProjectRecord projectOf(const db::Statement& row) {
  return ProjectRecord{row.text(0),    row.text(1),    row.text(2), row.text(3), row.text(4),
                       row.integer(5), row.integer(6), row.text(7), row.text(8), {}};
}

// `first` is the column holding the public port: 0 where the query starts with it, 1 in
// listVisible, whose rows begin with the project id.
PortRecord portOf(const db::Statement& row, int first) {
  return PortRecord{row.integer(first), row.integer(first + 1), row.text(first + 2),
                    row.integer(first + 3) != 0};
}

// http is stored as 0 or 1, so DESC puts the HTTP port first: 8001 (0) and 8005 (1) come out as
// 8005, 8001.
constexpr std::string_view kPortOrder = "ORDER BY http DESC,port";

}  // namespace

std::optional<ProjectRef> findVisible(db::Connection& c, std::string_view projectId, std::string_view userId,
                                      bool isOwner) {
  // For the owner the last parameter is 1, which makes the bracket true whatever the user column
  // holds; with 0 only the creator matches.
  auto row = c.query("SELECT id,user,status FROM projects WHERE id=? AND (user=? OR ?)", projectId, userId,
                     isOwner ? 1 : 0);
  if (!row.step()) return std::nullopt;
  return ProjectRef{row.text(0), row.text(1), row.text(2)};
}

std::vector<ProjectRecord> listVisible(db::Connection& c, std::string_view userId, bool isOwner) {
  // Two plain scans, grouped here: a join on ports.project, which has no index, would build a
  // temporary index and sort the rows at every request.
  std::vector<ProjectRecord> list;
  // Project id to position in `list`. A position stays valid when push_back moves the records to a
  // larger buffer; a pointer would not.
  std::unordered_map<std::string, std::size_t> index;
  {
    auto row =
        c.query("SELECT " + std::string(kColumns) + " FROM projects WHERE user=? OR ? ORDER BY rowid DESC",
                userId, isOwner ? 1 : 0);
    while (row.step()) {
      list.push_back(projectOf(row));
      index.emplace(list.back().id, list.size() - 1);
    }
  }
  if (list.empty()) return list;
  {
    auto row = c.query("SELECT project,port,internal,proto,http FROM ports");  // in port order
    while (row.step()) {
      // The scan also returns ports of projects this user may not see; they have no entry in the
      // index and are dropped here.
      const auto found = index.find(row.text(0));
      if (found != index.end()) list[found->second].ports.push_back(portOf(row, 1));
    }
  }
  std::unordered_map<std::string, std::string> names;
  for (auto row = c.query("SELECT id,name FROM users"); row.step();) names.emplace(row.text(0), row.text(1));
  for (auto& project : list) {
    if (const auto found = names.find(project.user); found != names.end()) project.ownerName = found->second;
  }
  // The single lookup's order (kPortOrder); ports are unique, so a plain sort gives it.
  for (auto& project : list)
    std::ranges::sort(project.ports, {},
                      [](const PortRecord& port) { return std::pair(!port.http, port.port); });
  return list;
}

std::optional<ProjectRecord> find(db::Connection& c, std::string_view projectId) {
  std::optional<ProjectRecord> record;
  {
    // An unknown id returns before the ports are queried, so a project without ports still comes
    // back, with an empty list.
    auto row = c.query("SELECT " + std::string(kColumns) + " FROM projects WHERE id=?", projectId);
    if (!row.step()) return std::nullopt;
    record = projectOf(row);
  }
  auto row = c.query("SELECT port,internal,proto,http FROM ports WHERE project=? " + std::string(kPortOrder),
                     projectId);
  while (row.step()) record->ports.push_back(portOf(row, 0));
  return record;
}

std::vector<std::int64_t> usedPorts(db::Connection& c) {
  std::vector<std::int64_t> ports;
  auto row = c.query("SELECT port FROM ports ORDER BY port");
  while (row.step()) ports.push_back(row.integer(0));
  return ports;
}

std::vector<PortRecord> allPorts(db::Connection& c) {
  std::vector<PortRecord> ports;
  auto row = c.query("SELECT port,internal,proto,http FROM ports ORDER BY port");
  while (row.step()) ports.push_back(portOf(row, 0));
  return ports;
}

Usage budgetUsage(db::Connection& c) {
  // The 2 is added per project: allowances of 10 and 20 give 12 + 22 = 34. Over an empty table
  // sum() is NULL, which coalesce turns into 0.
  auto row = c.query("SELECT coalesce(sum(memory),0),coalesce(sum(storage+2),0) FROM projects");
  // An aggregate without GROUP BY yields exactly one row, even for an empty table, so there is no
  // missing row to handle.
  row.step();
  return Usage{row.integer(0), row.integer(1)};
}

void insert(db::Connection& c, const ProjectRecord& record, const db::Blob& sealedSpec) {
  // Status and error are fixed in the statement; whatever the record holds in those fields is
  // ignored. The project row precedes its ports because they refer to it.
  c.run(
      "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status,error) "
      "VALUES(?,?,?,?,?,?,?,?,'creating','')",
      record.id, record.user, record.name, record.preset, sealedSpec, record.root, record.memory,
      record.storage);
  // The port number is the table's primary key, so one already held by another project cannot be
  // inserted again, not even with a different protocol.
  for (const PortRecord& port : record.ports) {
    c.run("INSERT INTO ports(port,project,internal,proto,http) VALUES(?,?,?,?,?)", port.port, record.id,
          port.internal, port.proto, port.http ? 1 : 0);
  }
}

std::optional<db::Blob> sealedSpec(db::Connection& c, std::string_view projectId) {
  auto row = c.query("SELECT spec FROM projects WHERE id=?", projectId);
  if (!row.step()) return std::nullopt;
  return row.blob(0);
}

void setStatus(db::Connection& c, std::string_view projectId, std::string_view status,
               std::string_view error) {
  // Both columns are overwritten together, so passing an empty error clears the previous one.
  c.run("UPDATE projects SET status=?,error=? WHERE id=?", status, error, projectId);
}

std::vector<std::string> creating(db::Connection& c) {
  std::vector<std::string> ids;
  auto row = c.query("SELECT id FROM projects WHERE status='creating' ORDER BY rowid");
  while (row.step()) ids.push_back(row.text(0));
  return ids;
}

std::vector<std::string> deleting(db::Connection& c) {
  std::vector<std::string> ids;
  auto row = c.query("SELECT id FROM projects WHERE status='deleting' ORDER BY rowid");
  while (row.step()) ids.push_back(row.text(0));
  return ids;
}

bool remove(db::Connection& c, std::string_view projectId) {
  // Ports and backups go before the project they refer to, and the one commit keeps a half-removed
  // project from being seen.
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  c.run("DELETE FROM ports WHERE project=?", projectId);
  c.run("DELETE FROM backups WHERE project=?", projectId);
  // Only this count decides the result; the ports and backups deleted above do not affect it.
  const bool removed = c.run("DELETE FROM projects WHERE id=?", projectId) != 0;
  tx.commit();
  return removed;
}

}  // namespace projects

namespace backups {

namespace {

BackupRecord backupOf(const db::Statement& row) {
  BackupRecord backup{row.text(0), row.text(1), row.integer(2), std::nullopt};
  // NULL stays an unset size rather than becoming 0, which would read as a finished backup of no
  // bytes.
  if (!row.isNull(3)) backup.size = row.integer(3);
  return backup;
}

std::vector<BackupRecord> collect(db::Statement row) {
  std::vector<BackupRecord> list;
  while (row.step()) list.push_back(backupOf(row));
  return list;
}

}  // namespace

// rowid settles equal creation times: of two backups created at 100, the one with rowid 7 comes
// before the one with rowid 4.
std::vector<BackupRecord> finished(db::Connection& c, std::string_view projectId) {
  return collect(
      c.query("SELECT id,project,created,size FROM backups WHERE project=? AND size IS NOT NULL ORDER BY "
              "created DESC,"
              "rowid DESC",
              projectId));
}

std::vector<BackupRecord> all(db::Connection& c, std::string_view projectId) {
  return collect(
      c.query("SELECT id,project,created,size FROM backups WHERE project=? ORDER BY rowid", projectId));
}

// The project is part of the condition, so a backup id belonging to another project finds nothing.
std::optional<BackupRecord> findFinished(db::Connection& c, std::string_view projectId,
                                         std::string_view backupId) {
  auto row =
      c.query("SELECT id,project,created,size FROM backups WHERE id=? AND project=? AND size IS NOT NULL",
              backupId, projectId);
  if (!row.step()) return std::nullopt;
  return backupOf(row);
}

std::int64_t bytesUsed(db::Connection& c, std::string_view projectId) {
  // sum() skips NULL sizes: 300, NULL and 200 give 500. With no sized row at all it is NULL, hence
  // the coalesce.
  return c.scalar("SELECT coalesce(sum(size),0) FROM backups WHERE project=?", projectId).value_or(0);
}

void insert(db::Connection& c, const BackupRecord& backup) {
  c.run("INSERT INTO backups(id,project,created,size) VALUES(?,?,?,?)", backup.id, backup.project,
        backup.created, backup.size);
}

// Setting the size is what finishes a backup: from then on finished and findFinished return it and
// unfinished does not.
void setSize(db::Connection& c, std::string_view backupId, std::int64_t size) {
  c.run("UPDATE backups SET size=? WHERE id=?", size, backupId);
}

void remove(db::Connection& c, std::string_view backupId) {
  c.run("DELETE FROM backups WHERE id=?", backupId);
}

std::vector<BackupRecord> unfinished(db::Connection& c) {
  return collect(c.query("SELECT id,project,created,size FROM backups WHERE size IS NULL ORDER BY rowid"));
}

}  // namespace backups

}  // namespace qv::store
