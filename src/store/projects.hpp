// The project tables: projects, their ports and backups. Callers pass the connection of their
// operation; a project a user may not see is, to every caller, a project that does not exist.
#pragma once

#include "qv/sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::store {

struct ProjectRef {
  std::string id;
  std::string user;
  std::string status;
};

struct PortRecord {
  std::int64_t port = 0;  // public, on 127.0.0.1
  std::int64_t internal = 0;
  std::string proto;  // "tcp" or "udp"
  bool http = false;
};

struct ProjectRecord {
  std::string id;
  std::string user;
  std::string name;
  std::string preset;
  std::string root;
  std::int64_t memory = 0;   // MiB
  std::int64_t storage = 0;  // GiB
  std::string status;
  std::string error;
  std::vector<PortRecord> ports;  // the HTTP port first, then by public port
  std::string ownerName;          // the creator's account name; filled by listVisible only
};

struct BackupRecord {
  std::string id;
  std::string project;
  std::int64_t created = 0;
  std::optional<std::int64_t> size;  // unset while unfinished
};

namespace projects {

// The project when `userId` created it or the account is the owner; nothing otherwise.
std::optional<ProjectRef> findVisible(db::Connection& c, std::string_view projectId, std::string_view userId,
                                      bool isOwner);

// The projects `userId` created (every project for the owner), newest first, with their ports
// and their creators' names.
std::vector<ProjectRecord> listVisible(db::Connection& c, std::string_view userId, bool isOwner);
// One project with its ports, whoever created it.
std::optional<ProjectRecord> find(db::Connection& c, std::string_view projectId);

// Every public port in use, ascending.
std::vector<std::int64_t> usedPorts(db::Connection& c);
// The port records of every project (what the loopback bridges and publications follow).
std::vector<PortRecord> allPorts(db::Connection& c);

struct Usage {
  std::int64_t memory = 0;   // MiB over all projects
  std::int64_t storage = 0;  // GiB over all projects, each counting 2 beyond its allowance
};
Usage budgetUsage(db::Connection& c);

// Inserts the project (status "creating") and its ports; `record.ports` are written as given.
void insert(db::Connection& c, const ProjectRecord& record, const db::Blob& sealedSpec);
std::optional<db::Blob> sealedSpec(db::Connection& c, std::string_view projectId);
void setStatus(db::Connection& c, std::string_view projectId, std::string_view status,
               std::string_view error);
// Ids of the projects whose creation was interrupted, oldest first.
std::vector<std::string> creating(db::Connection& c);
// Ids of the projects whose deletion was interrupted (status "deleting"), oldest first.
std::vector<std::string> deleting(db::Connection& c);
// Deletes the project with its ports and backups; false when it was gone already.
bool remove(db::Connection& c, std::string_view projectId);

}  // namespace projects

namespace backups {

// Finished backups of the project, newest first.
std::vector<BackupRecord> finished(db::Connection& c, std::string_view projectId);
// Every backup of the project, finished or not.
std::vector<BackupRecord> all(db::Connection& c, std::string_view projectId);
// The finished backup `backupId` of this project.
std::optional<BackupRecord> findFinished(db::Connection& c, std::string_view projectId,
                                         std::string_view backupId);
// Bytes held by the project's backups, unfinished ones counting 0.
std::int64_t bytesUsed(db::Connection& c, std::string_view projectId);
void insert(db::Connection& c, const BackupRecord& backup);
void setSize(db::Connection& c, std::string_view backupId, std::int64_t size);
void remove(db::Connection& c, std::string_view backupId);
// Backups never finished, of every project.
std::vector<BackupRecord> unfinished(db::Connection& c);

}  // namespace backups

}  // namespace qv::store
