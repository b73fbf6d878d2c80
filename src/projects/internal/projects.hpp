// Inside the projects module: the form's limits and messages, the creation checks and the
// catalog choice. Tests reach it; other modules go through projects/projects.hpp.
#pragma once

#include "projects/projects.hpp"
#include "qv/sqlite.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::projects {

inline constexpr std::int64_t kFirstPort = 32000;
inline constexpr std::int64_t kLastPort = 32999;
inline constexpr std::size_t kNameBytes = 64;
inline constexpr std::int64_t kMaxStorageGb = 500;
inline constexpr std::size_t kMaxValues = 100;
inline constexpr std::int64_t kExtraStorageGb = 2;  // every project counts this beyond its allowance
inline constexpr std::size_t kUploadBytes = 512 * 1024 * 1024;
inline constexpr std::size_t kPathBytes = 4096;  // the workload host's own limit

inline constexpr std::string_view kTemplateKey = "static-site";
inline constexpr std::string_view kDeleting = "deleting";  // the status while a deletion runs
inline constexpr std::string_view kOnlyStaticSite = "The preview supports the Static website template.";
inline constexpr std::string_view kCheckForm = "Check the project name, template and storage allowance.";
inline constexpr std::string_view kNoSetup = "Finish machine setup first.";
inline constexpr std::string_view kNoFreePort = "All local project ports are in use.";
inline constexpr std::string_view kInvalidMemory = "Invalid template memory";
inline constexpr std::string_view kOverBudget =
    "This project exceeds the machine\u2019s available memory or storage budget.";
inline constexpr std::string_view kPortsExhausted = "Project ports exhausted.";
inline constexpr std::string_view kBackupsFull = "Backup storage is full.";
inline constexpr std::string_view kNotSaved = "Could not save this file.";
inline constexpr std::string_view kPathTooLong = "This path is too long (4,096 bytes at most).";
inline constexpr std::string_view kBusy =
    "Another change to projects is still running. Try again when it has finished.";
// A checked creation request.
struct NewProject {
  std::string key;   // the template's
  std::string name;  // trimmed
  std::int64_t storage = 0;
  boost::json::object values;
};

// The body checks of creation after the template key's, in order; throws Error with the form's
// message.
NewProject checkNewProject(const boost::json::value& body);

// Whether the owner has chosen to offer the engine's whole catalog (setting `fullCatalog`);
// otherwise only the Static website template is offered and created.
bool fullCatalog(db::Connection& c);
// The first check of creation: the body's `key` is the Static website template's, or, with the
// whole catalog chosen, a template of the engine's catalog. Else throws Error kOnlyStaticSite.
// `full` is fullCatalog's answer.
awaitable<void> checkTemplateKey(const Projects& projects, const boost::json::value& body, bool full);
// GET /api/catalog; GET and POST /api/catalog/full ({"enabled": bool}, owner only).
void addCatalogRoutes(http::Router& router, std::shared_ptr<Projects> projects);

}  // namespace qv::projects
