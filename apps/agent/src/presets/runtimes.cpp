/*
 * Defines the templates that run the user's own code: web apps and Discord bots. The fill
 * functions declare the form and attach builders, which later read the chosen runtime from the
 * values to pick an image and a start command. Web apps run inside a shell loop that starts them
 * again after they end, whereas a bot replaces its shell and becomes the process itself. Image and
 * command are built separately, so both must resolve the runtime in the same way.
 */
#include "presets/preset_util.hpp"

namespace qv::agent::presets {

namespace {

using namespace detail;

// Must agree with the "3000" that the form offers as the default for HTTP_PORT.
constexpr int kDefaultAppPort = 3000;

std::string appImage(std::string_view runtime) {
  if (runtime == "bun") return "oven/bun:1-alpine";
  if (runtime == "python") return "python:3.12-alpine";
  if (runtime == "go") return "golang:1-alpine";
  return "node:22";
}

// The failed-install clean-up runs once per container start, so a broken lock file cannot loop forever.
constexpr const char* kNodeStart =
    "if npm install && npm run build --if-present; then npm start || node index.js; "
    "elif [ -z \"$QV_CLEANED\" ]; then QV_CLEANED=1; "
    "echo \"[quorvelin] install or build failed — retrying once with a clean node_modules\"; "
    "rm -rf node_modules; fi";

std::string appDefaultStart(std::string_view runtime) {
  if (runtime == "node") return kNodeStart;
  // The build may fail or be missing without stopping the start, but a failed install ends this
  // round.
  if (runtime == "bun") return "bun install && (bun run build || true) && (bun start || bun run index.ts)";
  // The semicolon runs main.py even if pip fails, so a project without requirements.txt still
  // starts.
  if (runtime == "python") return "pip install -r requirements.txt 2>/dev/null; python main.py";
  if (runtime == "go") return "go mod download 2>/dev/null; go run .";
  return "true";
}

// The start command travels as $1 and runs through eval, so the user's text can never break out of
// the restart loop around it, while shell variables such as QV_CLEANED survive between rounds.
constexpr const char* kAppLoop =
    "cd /data\n"
    "if [ \"$QUORVELIN_SECRETS_REQUIRED\" = \"1\" ]; then\n"
    "  while [ ! -f /run/secrets/.env ]; do sleep 1; done\n"
    "fi\n"
    "while true; do\n"
    "  if [ -f /run/secrets/.env ]; then set -a; . /run/secrets/.env; set +a; fi\n"
    "  eval \"$1\"\n"
    "  sleep 5\n"
    "done\n";

std::vector<std::string> appCommand(const Values& v) {
  auto start = trim(get(v, "START_COMMAND"));
  if (start.empty()) start = appDefaultStart(valueOr(v, "RUNTIME", "node"));
  // With sh -c, the first argument after the script is $0, so "quorvelin" fills that place and the
  // start command lands in $1, where the loop's eval expects it.
  return {"/bin/sh", "-c", kAppLoop, "quorvelin", start};
}

int appPort(const Values& v) {
  // Empty, non-numeric and out-of-range input all fall back: "8080" gives 8080, while "0" and
  // "70000" give 3000.
  return parseIntIn(trim(get(v, "HTTP_PORT")), 1, 65535).value_or(kDefaultAppPort);
}

struct BotRuntime {
  const char* image;
  const char* entry;
  const char* install;  // run from /data before the bot
  const char* run;      // followed by the quoted entry file
};

BotRuntime botRuntime(std::string_view runtime) {
  if (runtime == "ts")
    return {"node:22", "index.ts", "if [ -f package.json ]; then npm install; fi", "npx tsx"};
  if (runtime == "py") {
    return {"python:3.12-alpine", "main.py",
            "if [ -f requirements.txt ]; then pip install -r requirements.txt; fi", "python"};
  }
  if (runtime == "py3") {
    return {"python:3.13-alpine", "main.py",
            "if [ -f requirements.txt ]; then pip3 install -r requirements.txt; fi", "python3"};
  }
  return {"node:22", "index.js", "if [ -f package.json ]; then npm install; fi", "node"};
}

// The pid file is written only after installation: the health check reads it, so the bot turns
// ready once it actually runs. The start command arrives as $1 and becomes the process itself.
std::vector<std::string> botCommand(const Values& v) {
  const auto rt = botRuntime(valueOr(v, "RUNTIME", "js"));
  auto custom = trim(get(v, "START_COMMAND"));
  std::string script = "cd /data; ";
  std::string start = custom;
  if (custom.empty()) {
    auto entry = trim(get(v, "ENTRY_FILE"));
    // Quoting keeps a file name with spaces as one argument: "my bot.js" becomes node 'my bot.js'.
    start = std::string(rt.run) + " " + shellQuote(entry.empty() ? rt.entry : entry);
    // A custom start command skips this step and has to install its own dependencies. Under -e a
    // failed install ends the script before the pid file is written.
    script += std::string(rt.install) + "; ";
  }
  // exec keeps the process id, so the number written from $$ still belongs to the bot's shell
  // afterwards.
  script += "echo $$ > /run/quorvelin-worker/pid; exec /bin/sh -ec \"$1\"";
  return {"/bin/sh", "-ec", script, "quorvelin", start};
}

Env botEnv(const Values& v, const EnvContext&) {
  Env env{{"PYTHONUNBUFFERED", "1"}, {"NODE_ENV", "production"}};
  // Blank optional values are left out rather than passed as empty variables. The token is a
  // secret field and is not added here.
  for (const char* key : {"DISCORD_APPLICATION_ID", "DISCORD_GUILD_ID", "SHARD_COUNT"}) {
    auto value = trim(get(v, key));
    if (!value.empty()) env.emplace_back(key, value);
  }
  return env;
}

bool snowflake(std::string_view id) {
  // Checked by length because IDs this long don't fit the int that parseIntIn returns.
  return allDigits(id) && id.size() >= 17 && id.size() <= 20;
}

std::optional<std::string> botCheck(const Values& v) {
  // Trimming first means a line break pasted after the token is accepted, and only whitespace
  // inside it is reported.
  if (hasWhitespace(trim(get(v, "DISCORD_TOKEN")))) {
    return "The token contains whitespace. Copy the complete token from the Developer Portal.";
  }
  auto app = trim(get(v, "DISCORD_APPLICATION_ID"));
  if (!app.empty() && !snowflake(app)) return "The Application ID should be a 17–20 digit number.";
  auto guild = trim(get(v, "DISCORD_GUILD_ID"));
  if (!guild.empty() && !snowflake(guild)) return "The dev server ID should be a 17–20 digit number.";
  auto shards = trim(get(v, "SHARD_COUNT"));
  // Rejects "0", "513" and "2.5"; an empty field is allowed.
  if (!shards.empty() && !parseIntIn(shards, 1, 512))
    return "Shard count must be a whole number between 1 and 512.";
  return std::nullopt;
}

}  // namespace

namespace detail {

void fillAppRuntime(Preset& p) {
  p.fields = {
      select("RUNTIME", "Runtime")
          .options({{"node", "Node.js 22"}, {"bun", "Bun 1"}, {"python", "Python 3.12"}, {"go", "Go 1"}})
          .def("node"),
      text("START_COMMAND", "Start command")
          .help("Leave empty to use the runtime's usual build and start steps."),
      text("HTTP_PORT", "HTTP port").advanced().def("3000").help("The port your app listens on."),
  };
  // The "node" fallback must match the one in appCommand, or an unset runtime would get an image
  // that doesn't fit its start command.
  p.image = [](const Values& v) { return appImage(valueOr(v, "RUNTIME", "node")); };
  p.httpPort = [](const Values& v) -> std::optional<int> { return appPort(v); };
  p.env = [](const Values& v, const EnvContext&) {
    return Env{{"PORT", std::to_string(appPort(v))}, {"HOST", "0.0.0.0"}};
  };
  p.command = appCommand;
}

void fillDiscordBot(Preset& p) {
  p.fields = {
      select("RUNTIME", "Runtime")
          .options({{"js", "JavaScript · Node 22"},
                    {"ts", "TypeScript · Node 22 (tsx)"},
                    {"py", "Python · 3.12"},
                    {"py3", "Python 3 · 3.13"}})
          .def("js"),
      text("ENTRY_FILE", "Entry file").placeholder("index.js"),
      text("START_COMMAND", "Start command").advanced().help("Replaces the install and run steps."),
      password("DISCORD_TOKEN", "Bot token").createOnly().group("Discord"),
      text("DISCORD_APPLICATION_ID", "Application ID"),
      text("DISCORD_GUILD_ID", "Dev server ID").advanced(),
      number("SHARD_COUNT", "Shard count").advanced(),
  };
  // Shares botRuntime and the "js" fallback with botCommand, which keeps the image and the run
  // command in step.
  p.image = [](const Values& v) { return std::string(botRuntime(valueOr(v, "RUNTIME", "js")).image); };
  p.env = botEnv;
  p.command = botCommand;
  p.validate = botCheck;
}

}  // namespace detail

}  // namespace qv::agent::presets
