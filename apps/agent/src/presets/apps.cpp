/*
 * Supplies the app-specific parts of the presets: form fields, image, command, environment and
 * validation. Each fill function stores captureless callbacks in the Preset it is given, so what
 * they return depends on the entered values and the address context passed in when they are
 * called. Password fields are declared for the form but left out of the env results, which hold
 * ordinary settings only. A validate callback returns a message to refuse the values and nullopt
 * to accept them.
 */
#include "presets/preset_util.hpp"

#include <algorithm>

namespace qv::agent::presets {

namespace {

using namespace detail;

// Pinned so a moving upstream tag cannot change a running backend under its data.
constexpr const char* kConvexImage =
    "ghcr.io/get-convex/"
    "convex-backend@sha256:d4e012c68640830310139632481f8d1c1915bdf66de5c3a594a99799eab51679";

constexpr const char* kPasswordTooShort = "Use a password of at least 12 characters.";
constexpr const char* kRootPasswordTooShort = "Use a root password of at least 12 characters.";

// The plain password never reaches the server's argument list, where any process could read it.
constexpr const char* kRedisScript =
    "if [ -z \"$REDIS_PASSWORD\" ]; then echo 'Redis password missing' >&2; exit 1; fi\n"
    "digest=$(printf '%s' \"$REDIS_PASSWORD\" | sha256sum | cut -d ' ' -f 1)\n"
    "unset REDIS_PASSWORD\n"
    "exec docker-entrypoint.sh redis-server --appendonly yes --user default on \"#$digest\" \"~*\" \"&*\" "
    "\"+@all\"\n";

// Checks the characters, not the structure of a reference. all_of is true for empty text, so the
// caller has to rule that out first.
bool validImageReference(std::string_view image) {
  return std::all_of(image.begin(), image.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '/' || c == ':' || c == '@';
  });
}

std::optional<std::string> customCheck(const Values& v) {
  // Trimmed the same way as in fillCustom's image callback, so the text checked here is the text
  // that is used.
  auto image = trim(get(v, "IMAGE"));
  if (image.empty()) return "An image is required — e.g. nginx:alpine.";
  if (!validImageReference(image)) return "Enter a valid Docker image reference.";
  return std::nullopt;
}

// Adds name=value only when the value is known.
void addIfSet(Env& env, const char* name, const std::string& value) {
  if (!value.empty()) env.emplace_back(name, value);
}

}  // namespace

namespace detail {

void fillGhost(Preset& p) {
  p.env = [](const Values&, const EnvContext& c) {
    // Ghost builds its links from this address, so without a public one it falls back to the local
    // port 2368.
    return Env{{"url", c.publicUrl.empty() ? "http://127.0.0.1:2368" : c.publicUrl},
               {"NODE_ENV", "development"},
               {"database__client", "sqlite3"},
               {"database__connection__filename", "/var/lib/ghost/content/data/ghost.db"},
               {"database__useNullAsDefault", "true"}};
  };
}

void fillVaultwarden(Preset& p) {
  // Not required and without a validate callback, so an empty token is accepted.
  p.fields = {password("ADMIN_TOKEN", "Admin token").help("Leave empty to keep the admin page disabled.")};
  p.env = [](const Values&, const EnvContext& c) {
    Env env;
    // Without a public address the variable is left out altogether rather than set to an empty
    // string.
    addIfSet(env, "DOMAIN", c.publicUrl);
    env.emplace_back("SIGNUPS_ALLOWED", "true");
    return env;
  };
}

void fillGitea(Preset& p) {
  p.env = [](const Values&, const EnvContext& c) {
    Env env{{"USER_UID", "1000"}, {"USER_GID", "1000"}, {"GITEA__database__DB_TYPE", "sqlite3"}};
    // The two are tested separately, so one may be set without the other.
    addIfSet(env, "GITEA__server__ROOT_URL", c.publicUrl);
    addIfSet(env, "GITEA__server__DOMAIN", c.publicHost);
    return env;
  };
}

void fillN8n(Preset& p) {
  p.env = [](const Values&, const EnvContext& c) {
    // Here a missing address still yields entries: the host becomes "localhost" and WEBHOOK_URL is
    // set to an empty value. A slash is appended to publicUrl, so that must come without one.
    return Env{{"N8N_HOST", c.publicHost.empty() ? "localhost" : c.publicHost},
               {"N8N_PROTOCOL", "https"},
               {"N8N_PORT", "5678"},
               {"WEBHOOK_URL", c.publicUrl.empty() ? "" : c.publicUrl + "/"},
               {"GENERIC_TIMEZONE", "UTC"}};
  };
}

void fillNextcloud(Preset& p) {
  p.fields = {
      text("NC_ADMIN_USER", "Admin user").def("admin").locked(),
      password("NC_ADMIN_PASSWORD", "Admin password").required().locked().help("At least 10 characters."),
  };
  p.env = [](const Values& v, const EnvContext& c) {
    // The fallback "admin" repeats the field's default and has to change with it. Nextcloud
    // refuses requests for hosts outside its trusted domains, so the public host has to be listed.
    return Env{{"SQLITE_DATABASE", "nextcloud"},
               {"NEXTCLOUD_ADMIN_USER", valueOr(v, "NC_ADMIN_USER", "admin")},
               {"NEXTCLOUD_TRUSTED_DOMAINS", c.publicHost.empty() ? "localhost" : c.publicHost}};
  };
  p.validate = [](const Values& v) {
    // The number is stated three times, in the help text, the limit and the message; keep them
    // equal.
    return minLength(v, "NC_ADMIN_PASSWORD", 10, "Set an admin password of at least 10 characters.");
  };
}

void fillGrafana(Preset& p) {
  p.fields = {password("GF_ADMIN_PASSWORD", "Admin password").required().help("At least 8 characters.")};
  p.env = [](const Values&, const EnvContext& c) {
    Env env;
    addIfSet(env, "GF_SERVER_ROOT_URL", c.publicUrl);
    return env;
  };
  p.validate = [](const Values& v) {
    return minLength(v, "GF_ADMIN_PASSWORD", 8, "Set an admin password of at least 8 characters.");
  };
}

void fillCodeServer(Preset& p) {
  p.fields = {password("PASSWORD", "Password").required().help("At least 8 characters.")};
  p.validate = [](const Values& v) {
    return minLength(v, "PASSWORD", 8, "Set a password of at least 8 characters.");
  };
}

void fillPostgres(Preset& p) {
  p.fields = {
      select("PG_VERSION", "PostgreSQL version").choices({"17", "16", "15"}).def("17").locked(),
      password("POSTGRES_PASSWORD", "Password").required().locked().help("At least 12 characters."),
      text("POSTGRES_DB", "Database name").def("app").locked(),
      text("POSTGRES_USER", "User").def("postgres").advanced().locked(),
  };
  // Version "16" gives "postgres:16-alpine". Data files belong to one PostgreSQL major version, so
  // another tag over existing data would not start.
  p.image = [](const Values& v) { return "postgres:" + valueOr(v, "PG_VERSION", "17") + "-alpine"; };
  p.env = [](const Values& v, const EnvContext&) {
    // PGDATA is a subdirectory because initdb refuses a directory that isn't empty, as the root of
    // a mounted volume can be.
    return Env{{"POSTGRES_DB", valueOr(v, "POSTGRES_DB", "app")},
               {"POSTGRES_USER", valueOr(v, "POSTGRES_USER", "postgres")},
               {"PGDATA", "/var/lib/postgresql/data/pgdata"}};
  };
  p.validate = [](const Values& v) { return minLength(v, "POSTGRES_PASSWORD", 12, kPasswordTooShort); };
}

void fillRedis(Preset& p) {
  p.fields = {password("REDIS_PASSWORD", "Password").required().help("At least 12 characters.")};
  // With -e the shell stops at a failing command. The script hashes the password without a
  // trailing newline, since one would change the digest, and passes "#" plus the SHA-256 as the
  // Redis user's credential. REDIS_PASSWORD is unset before exec, so the server doesn't inherit
  // it.
  p.command = [](const Values&) { return std::vector<std::string>{"sh", "-ec", kRedisScript}; };
  p.validate = [](const Values& v) { return minLength(v, "REDIS_PASSWORD", 12, kPasswordTooShort); };
}

void fillMariadb(Preset& p) {
  // The MariaDB image applies these when it initialises an empty data directory; changing them
  // later would not alter the existing database or root account.
  p.fields = {
      password("MARIADB_ROOT_PASSWORD", "Root password").required().locked().help("At least 12 characters."),
      text("MARIADB_DATABASE", "Database name").def("app").locked(),
  };
  p.env = [](const Values& v, const EnvContext&) {
    return Env{{"MARIADB_DATABASE", valueOr(v, "MARIADB_DATABASE", "app")}};
  };
  p.validate = [](const Values& v) {
    return minLength(v, "MARIADB_ROOT_PASSWORD", 12, kRootPasswordTooShort);
  };
}

void fillMongodb(Preset& p) {
  // As with MariaDB, the root account is created on the first start with empty data, so later
  // values would no longer match the stored account.
  p.fields = {
      text("MONGO_INITDB_ROOT_USERNAME", "Root user").def("root").locked(),
      password("MONGO_INITDB_ROOT_PASSWORD", "Root password")
          .required()
          .locked()
          .help("At least 12 characters."),
  };
  p.env = [](const Values& v, const EnvContext&) {
    return Env{{"MONGO_INITDB_ROOT_USERNAME", valueOr(v, "MONGO_INITDB_ROOT_USERNAME", "root")}};
  };
  p.validate = [](const Values& v) {
    return minLength(v, "MONGO_INITDB_ROOT_PASSWORD", 12, kRootPasswordTooShort);
  };
}

void fillConvex(Preset& p) {
  // The entered values are ignored: the image is the pinned digest in every case.
  p.image = [](const Values&) { return std::string(kConvexImage); };
  p.env = [](const Values&, const EnvContext& c) {
    Env env;
    addIfSet(env, "CONVEX_CLOUD_ORIGIN", c.publicUrl);
    env.emplace_back("DISABLE_BEACON", "true");
    return env;
  };
}

void fillVps(Preset& p) {
  p.fields = {
      select("OS", "Operating system")
          .options(
              {{"ubuntu:24.04", "Ubuntu 24.04"}, {"debian:12", "Debian 12"}, {"alpine:3.20", "Alpine 3.20"}})
          .def("ubuntu:24.04")};
  // The option's value is itself the image reference, so a new system needs only another entry in
  // the list above.
  p.image = [](const Values& v) { return valueOr(v, "OS", "ubuntu:24.04"); };
  // The default shell of these base images exits without a terminal; sleeping forever keeps the
  // container running.
  p.command = [](const Values&) { return std::vector<std::string>{"sleep", "infinity"}; };
}

void fillCustom(Preset& p) {
  p.fields = {
      text("IMAGE", "Image").required().placeholder("nginx:alpine"),
      text("HTTP_PORT", "HTTP port").advanced().help("The container port that serves HTTP, if any."),
  };
  p.image = [](const Values& v) { return trim(get(v, "IMAGE")); };
  // The range equals the one parseProjectSpec accepts for httpPort, so the two should change
  // together.
  p.httpPort = [](const Values& v) { return parseIntIn(trim(get(v, "HTTP_PORT")), 1, 65535); };
  p.validate = customCheck;
}

}  // namespace detail

}  // namespace qv::agent::presets
