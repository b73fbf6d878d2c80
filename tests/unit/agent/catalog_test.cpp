/*
 * Template listing and request resolution are tested against the built-in catalog, with the
 * machine architecture passed in so that results don't depend on the host. A request body carries
 * a template key, string values and a public port. Resolving it checks the body's shape, then the
 * template and its values, and yields a JSON specification with image, environment, secrets and
 * ports. Refusals are compared by their exact text, since that text reaches the caller. Small
 * helpers build bodies and pull out key lists, so most tests are tables of inputs and expected
 * results.
 */
#include "presets/catalog.hpp"

#include "qv/error.hpp"
#include "support/error_of.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace p = qv::agent::presets;
namespace json = boost::json;
using qv::testing::errorOf;

// Builds a request with all three members present. The port is a JSON value rather than an int so
// that a test can send a string or a fraction in its place.
json::value body(std::string key, json::object values, json::value publicPort = 32000) {
  return json::object{
      {"key", std::move(key)}, {"values", std::move(values)}, {"publicPort", std::move(publicPort)}};
}

json::object resolveOn(std::string key, json::object values, std::string_view arch = "x86_64") {
  return p::resolve(body(std::move(key), std::move(values)), arch);
}

// Returns the error text of a resolve call, or "(no error)" when it succeeds, so accepted and
// refused inputs can be compared in the same way.
std::string refusal(std::string key, json::object values, std::string_view arch = "x86_64") {
  return errorOf([&] { resolveOn(key, values, arch); });
}

// Boost.JSON objects iterate in insertion order, so comparing this list checks the order of the
// keys as well as their names. Comparing two objects with == ignores order.
std::vector<std::string> keysOf(const json::object& obj) {
  std::vector<std::string> keys;
  for (const auto& member : obj) keys.emplace_back(member.key());
  return keys;
}

// The result refers into the given array, so the caller must keep the catalog in a local variable
// while using it.
const json::object& entry(const json::array& catalog, std::string_view key) {
  for (const auto& e : catalog) {
    if (e.at("key").as_string() == key) return e.as_object();
  }
  // An exception here fails the running test with the missing key named, where a null result would
  // need a check at each call.
  throw std::runtime_error("no entry " + std::string(key));
}

TEST(CatalogTest, ListsCompatibleTemplatesInTableOrder) {
  const auto all = p::catalog("x86_64");
  // ASSERT rather than EXPECT, because front and back on an empty array would be undefined.
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.front().at("key").as_string(), "minecraft");
  EXPECT_EQ(all.back().at("key").as_string(), "custom");

  const std::set<std::string> x86Only{"csgo",         "valheim",  "palworld",
                                      "satisfactory", "factorio", "minecraft-bedrock"};
  const auto arm = p::catalog("aarch64");
  std::vector<std::string> expected;
  // The expected ARM list is the x86_64 list with the six names removed, so this checks that
  // filtering keeps the table order. The count of 24 = 30 - 6 also shows that all six names exist
  // in the full list.
  for (const auto& e : all) {
    std::string key(e.at("key").as_string());
    if (!x86Only.count(key)) expected.push_back(key);
  }
  std::vector<std::string> got;
  for (const auto& e : arm) got.emplace_back(e.at("key").as_string());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.size(), 24u);
  // The real host can be of any architecture, so the test asks just for a non-empty answer.
  EXPECT_FALSE(p::hostArch().empty());
}

TEST(CatalogTest, EntryShape) {
  const auto all = p::catalog("x86_64");
  const auto& mc = entry(all, "minecraft");
  EXPECT_EQ(keysOf(mc), (std::vector<std::string>{"key", "name", "category", "description", "fields",
                                                  "cpuLimit", "memLimitMb", "ownerOnly"}));
  EXPECT_EQ(mc.at("name").as_string(), "Minecraft (Java)");
  EXPECT_EQ(mc.at("category").as_string(), "Game servers");
  EXPECT_EQ(mc.at("description").as_string(), "Host a shared Minecraft Java world.");
  // Boost.JSON does not treat an integer and a double as equal, so this requires an integer 2 and
  // would fail on 2.0. The static site's 0.5 below has to be a double.
  EXPECT_EQ(mc.at("cpuLimit"), json::value(2));
  EXPECT_EQ(mc.at("memLimitMb"), json::value(2048));
  EXPECT_EQ(mc.at("ownerOnly"), json::value(false));
  EXPECT_EQ(entry(all, "csgo").at("ownerOnly"), json::value(true));
  EXPECT_EQ(entry(all, "static-site").at("cpuLimit"), json::value(0.5));
  EXPECT_TRUE(entry(all, "static-site").at("fields").as_array().empty());

  const auto& fields = mc.at("fields").as_array();
  const auto& pvp = fields.at(6).as_object();
  // Whole-object equality also fails on extra members, so a checkbox must not carry flags such as
  // required or secret when they don't apply. The label is taken from the entry itself: it has to
  // exist, but its wording is left open.
  EXPECT_EQ(pvp, (json::object{{"key", "MC_PVP"},
                               {"label", pvp.at("label")},
                               {"type", "checkbox"},
                               {"defaultValue", "on"},
                               {"advanced", true},
                               {"group", "Gameplay"}}));
  const auto& type = fields.at(0).as_object();
  EXPECT_EQ(type.at("options").as_array().at(0), (json::object{{"value", "VANILLA"}, {"label", "Vanilla"}}));
  // The EULA field comes last and is marked createOnly.
  EXPECT_EQ(fields.back().at("key").as_string(), "MC_EULA");
  EXPECT_EQ(fields.back().at("createOnly"), json::value(true));

  const auto& gslt = entry(all, "csgo").at("fields").as_array().at(4).as_object();
  EXPECT_EQ(gslt.at("key").as_string(), "CSGO_GSLT");
  EXPECT_EQ(gslt.at("secret"), json::value(true));
  EXPECT_EQ(gslt.at("required"), json::value(true));
  EXPECT_EQ(gslt.at("group").as_string(), "Steam");
}

TEST(CatalogTest, GitTemplatesAskForTheRepositoryFirst) {
  const auto all = p::catalog("x86_64");
  // Lists the field keys of one template in form order; it captures the catalog by reference and
  // so must not outlive it.
  auto fieldKeys = [&](std::string_view key) {
    std::vector<std::string> keys;
    for (const auto& f : entry(all, key).at("fields").as_array()) keys.emplace_back(f.at("key").as_string());
    return keys;
  };
  EXPECT_EQ(fieldKeys("github-public"), (std::vector<std::string>{"LOCAL_REPO", "LOCAL_BRANCH", "RUNTIME",
                                                                  "START_COMMAND", "HTTP_PORT"}));
  EXPECT_EQ(fieldKeys("github-private"),
            (std::vector<std::string>{"LOCAL_REPO", "LOCAL_BRANCH", "LOCAL_GIT_TOKEN", "RUNTIME",
                                      "START_COMMAND", "HTTP_PORT"}));
  // The app template ends in the same three fields as the GitHub ones, just without the repository
  // part.
  EXPECT_EQ(fieldKeys("app"), (std::vector<std::string>{"RUNTIME", "START_COMMAND", "HTTP_PORT"}));
  for (const char* key : {"github-public", "github-private"}) {
    const auto& e = entry(all, key);
    EXPECT_EQ(e.at("description").as_string(), "Deploy a branch from a GitHub repository to this machine.");
    const auto& fields = e.at("fields").as_array();
    EXPECT_EQ(fields.at(0).at("label").as_string(), "GitHub repository URL");
    EXPECT_EQ(fields.at(0).at("required"), json::value(true));
    EXPECT_TRUE(fields.at(0).at("placeholder").as_string().starts_with("https://github.com/"));
    EXPECT_EQ(fields.at(1).at("label").as_string(), "Branch");
    EXPECT_EQ(fields.at(1).at("defaultValue").as_string(), "main");
  }
  // The private template inserts its token after the branch, at index 2, which moves RUNTIME to
  // index 3.
  const auto& token = entry(all, "github-private").at("fields").as_array().at(2);
  EXPECT_EQ(token.at("label").as_string(), "Read-only repository token");
  EXPECT_EQ(token.at("type").as_string(), "password");
}

TEST(ResolveTest, RefusesMalformedBodies) {
  const std::string port = "invalid body: publicPort must be an integer between 1024 and 65535";
  // Each body has one defect and is otherwise valid, so the expected message can come from that
  // defect alone. Lengths sit one past the limit, 81 against 80 and 8193 against 8192, and ports
  // sit just outside 1024 to 65535. A port sent as a string, as a fraction or not at all gets the
  // same message as one out of range.
  const std::vector<std::pair<json::value, std::string>> cases{
      {json::array{}, "invalid body: must be an object"},
      {json::object{{"values", json::object{}}, {"publicPort", 32000}}, "invalid body: key must be a string"},
      {json::object{{"key", 7}, {"values", json::object{}}, {"publicPort", 32000}},
       "invalid body: key must be a string"},
      {json::object{{"key", "static-site"}, {"publicPort", 32000}}, "invalid body: values must be an object"},
      {body("static-site", {{"A", 1}}), "invalid body: values.A must be a string"},
      {body("static-site", {{std::string(81, 'k'), "x"}}),
       "invalid body: values keys must be at most 80 characters"},
      {body("static-site", {{"A", std::string(8193, 'x')}}),
       "invalid body: values.A must be at most 8192 characters"},
      {body("static-site", {}, 80), port},
      {body("static-site", {}, 1023), port},
      {body("static-site", {}, 65536), port},
      {body("static-site", {}, "32000"), port},
      {body("static-site", {}, 32000.5), port},
      {json::object{{"key", "static-site"}, {"values", json::object{}}}, port},
  };
  for (const auto& [request, message] : cases) {
    // The trace is cut to 120 characters because one of the bodies holds a value of more than
    // 8000.
    SCOPED_TRACE(json::serialize(request).substr(0, 120));
    // Caught by hand instead of through errorOf because the status has to be checked along with
    // the text.
    try {
      p::resolve(request, "x86_64");
      ADD_FAILURE() << "accepted";
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.message(), message);
      EXPECT_EQ(e.status(), 400);
    }
  }
  // The bounds themselves are allowed.
  for (int port : {1024, 65535}) EXPECT_NO_THROW(p::resolve(body("static-site", {}, port), "x86_64"));
  // The static site has no fields, so this also shows that an unknown value name is accepted when
  // its lengths are within bounds.
  EXPECT_NO_THROW(resolveOn("static-site", {{std::string(80, 'k'), std::string(8192, 'x')}}));
}

TEST(ResolveTest, RefusesUnknownAndIncompatibleTemplates) {
  // An unknown key and a template for another architecture share one message, so the caller cannot
  // tell the two apart.
  const std::string unavailable = "This template is unavailable on this machine.";
  EXPECT_EQ(refusal("nope", {}), unavailable);
  // The same values pass on x86_64 in the next line, which leaves the architecture as the sole
  // reason for this refusal.
  EXPECT_EQ(refusal("valheim", {{"SERVER_PASS", "secret"}}, "aarch64"), unavailable);
  EXPECT_EQ(refusal("valheim", {{"SERVER_PASS", "secret"}}, "x86_64"), "(no error)");
  EXPECT_EQ(refusal("redis", {{"REDIS_PASSWORD", "long enough pw"}}, "aarch64"), "(no error)");
}

// Runs the value check on a made-up field list, so its rules are tested apart from the real
// templates.
TEST(ResolveTest, FieldRules) {
  std::vector<p::Field> fields(5);
  fields[0] = {.key = "NAME", .label = "Name", .type = "text", .required = true};
  fields[1] = {.key = "SIZE",
               .label = "Size",
               .type = "select",
               .options = {{"s", "Small"}, {"l", "Large"}},
               .defaultValue = "s"};
  // A required checkbox is satisfied by the exact text "true"; the cases below show that "on" and
  // "TRUE" are refused.
  fields[2] = {.key = "AGREE", .label = "I agree", .type = "checkbox", .required = true};
  fields[3] = {.key = "EXTRA", .label = "Extra", .type = "checkbox", .defaultValue = "on"};
  fields[4] = {.key = "NOTE", .label = "Note", .type = "text"};
  struct Case {
    // What the caller sends, the error expected, and the values kept when there is none.
    p::Values sent;
    std::string error;  // or "" with the stored values
    p::Values stored;
  };
  // The first two cases show how missing and empty differ. A missing SIZE takes its default "s",
  // while an empty SIZE is kept as empty and is not held against the options. Text keeps its
  // surrounding spaces when stored, although a required text of spaces alone counts as missing.
  // JUNK belongs to no field and is dropped.
  const std::vector<Case> cases{
      {{{"NAME", "x"}, {"AGREE", "true"}},
       "",
       {{"NAME", "x"}, {"SIZE", "s"}, {"AGREE", "on"}, {"EXTRA", "on"}, {"NOTE", ""}}},
      {{{"NAME", " x "}, {"SIZE", ""}, {"AGREE", "true"}, {"EXTRA", "false"}, {"NOTE", " n "}, {"JUNK", "1"}},
       "",
       {{"NAME", " x "}, {"SIZE", ""}, {"AGREE", "on"}, {"EXTRA", "off"}, {"NOTE", " n "}}},
      {{{"NAME", "  "}, {"AGREE", "true"}}, "Complete the field \u201CName\u201D.", {}},
      {{{"AGREE", "true"}}, "Complete the field \u201CName\u201D.", {}},
      {{{"NAME", "x"}, {"AGREE", "on"}}, "Complete the field \u201CI agree\u201D.", {}},
      {{{"NAME", "x"}, {"AGREE", "TRUE"}}, "Complete the field \u201CI agree\u201D.", {}},
      {{{"NAME", "x"}, {"AGREE", "true"}, {"SIZE", "m"}},
       "Choose an available value for \u201CSize\u201D.",
       {}},
      // Fields are checked in order: the first problem wins.
      {{{"SIZE", "m"}}, "Complete the field \u201CName\u201D.", {}},
  };
  for (const auto& c : cases) {
    std::string error;
    p::Values stored;
    try {
      stored = p::storeValues(fields, c.sent);
    } catch (const qv::Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error);
    // Refused cases list no stored values, so there is nothing to compare for them.
    if (!c.stored.empty()) {
      EXPECT_EQ(stored, c.stored);
    }
  }
  // An optional checkbox reads "on" as ticked, unlike the required one above. Another text such as
  // "yes" is stored as "off" and does not fall back to the default "on".
  EXPECT_EQ(p::storeValues(fields, {{"NAME", "x"}, {"AGREE", "true"}, {"EXTRA", "on"}}).at("EXTRA"), "on");
  EXPECT_EQ(p::storeValues(fields, {{"NAME", "x"}, {"AGREE", "true"}, {"EXTRA", "yes"}}).at("EXTRA"), "off");
}

TEST(ResolveTest, TemplateRulesReachTheCaller) {
  // An empty required field gets the general message, while the malformed image in the next line
  // passes that check and meets the template's own rule.
  EXPECT_EQ(refusal("custom", {}), "Complete the field \u201CImage\u201D.");
  EXPECT_EQ(refusal("custom", {{"IMAGE", "a b"}}), "Enter a valid Docker image reference.");
  EXPECT_EQ(refusal("vps", {{"OS", "windows:11"}}),
            "Choose an available value for \u201COperating system\u201D.");
  // A missing EULA consent gives the template's own sentence instead of the general "Complete the
  // field" text.
  EXPECT_EQ(refusal("minecraft", {}), "You must accept the Minecraft EULA to run a server.");
  EXPECT_EQ(refusal("minecraft", {{"MC_EULA", "true"}, {"MC_VERSION", "9.9"}}),
            "Choose an available value for \u201CMinecraft version\u201D.");
  // The server type is left at its default here and that is refused for a snapshot; the same
  // request with VANILLA passes below.
  EXPECT_EQ(refusal("minecraft", {{"MC_EULA", "true"}, {"MC_VERSION", "SNAPSHOT"}}),
            "Choose Vanilla or a compatible Fabric build for this experimental version.");
  EXPECT_EQ(refusal("minecraft", {{"MC_EULA", "true"}, {"MC_VERSION", "SNAPSHOT"}, {"MC_TYPE", "VANILLA"}}),
            "(no error)");
  // 0 lies just below the allowed range of 1 to 512.
  EXPECT_EQ(refusal("discord-bot", {{"SHARD_COUNT", "0"}}),
            "Shard count must be a whole number between 1 and 512.");
}

TEST(ResolveTest, SpecificationInKeyOrder) {
  auto spec =
      resolveOn("minecraft", {{"MC_EULA", "true"}, {"MC_VERSION", "1.20.1"}, {"MC_HARDCORE", "true"}});
  // The key order is part of what is tested. There is no command or git member, because this
  // template uses neither.
  EXPECT_EQ(keysOf(spec),
            (std::vector<std::string>{"presetKey", "image", "env", "secrets", "volumePath", "cpuLimit",
                                      "memLimitMb", "httpPort", "tcpPorts", "udpPorts", "ownerOnly"}));
  EXPECT_EQ(spec.at("presetKey").as_string(), "minecraft");
  EXPECT_EQ(spec.at("image").as_string(), "itzg/minecraft-server:java21");
  const auto& env = spec.at("env").as_object();
  EXPECT_EQ(keysOf(env).front(), "EULA");
  // The template's own memory sizes the heap.
  EXPECT_EQ(env.at("MAX_MEMORY").as_string(), "1536M");
  EXPECT_EQ(env.at("USE_AIKAR_FLAGS").as_string(), "true");
  // The tick arrives as "true", is stored as "on", and becomes "true" again in the container's
  // environment.
  EXPECT_EQ(env.at("HARDCORE").as_string(), "true");
  // MC_PVP was not sent, so this value comes from the field's default "on".
  EXPECT_EQ(env.at("PVP").as_string(), "true");
  EXPECT_TRUE(spec.at("secrets").as_object().empty());
  EXPECT_EQ(spec.at("volumePath").as_string(), "/data");
  EXPECT_EQ(spec.at("cpuLimit"), json::value(2));
  EXPECT_EQ(spec.at("memLimitMb"), json::value(2048));
  // A template without a web port keeps the httpPort key with a null value, so readers must expect
  // null and not a missing key. Port lists are likewise present but empty.
  EXPECT_TRUE(spec.at("httpPort").is_null());
  EXPECT_EQ(spec.at("tcpPorts"), (json::array{25565}));
  EXPECT_EQ(spec.at("udpPorts"), json::array{});
  EXPECT_EQ(spec.at("ownerOnly"), json::value(false));

  auto site = resolveOn("static-site", {});
  EXPECT_EQ(site.at("httpPort"), json::value(80));
  // Optional members are left out entirely when a template has no use for them, in contrast to
  // httpPort above.
  EXPECT_FALSE(site.contains("command"));
  EXPECT_FALSE(site.contains("git"));
  EXPECT_EQ(site.at("cpuLimit"), json::value(0.5));

  auto ghost = resolveOn("ghost", {});
  // The port in this address is the request's publicPort, 32000 by default in body, so the request
  // reaches the environment as well as the template.
  EXPECT_EQ(ghost.at("env").at("url").as_string(), "http://127.0.0.1:32000");
  auto vps = resolveOn("vps", {});
  EXPECT_EQ(vps.at("command"), (json::array{"sleep", "infinity"}));
  EXPECT_EQ(vps.at("image").as_string(), "ubuntu:24.04");
  auto satisfactory = resolveOn("satisfactory", {});
  // Port 7777 appears in both lists, so TCP and UDP are kept apart and a shared number is not
  // merged.
  EXPECT_EQ(satisfactory.at("tcpPorts"), (json::array{7777, 8888}));
  EXPECT_EQ(satisfactory.at("udpPorts"), (json::array{7777}));
}

// Secret fields must appear under the name the container expects, and their values must appear
// nowhere else in the specification.
TEST(ResolveTest, SecretsTravelUnderTheirCredentialNamesOnly) {
  struct Case {
    const char* key;
    json::object values;
    json::object secrets;
  };
  // The form name and the credential name may differ, as with CSGO_GSLT and SRCDS_TOKEN. An empty
  // optional password leaves no entry instead of an empty one. In the valheim case SRCDS_TOKEN is
  // not a field of that template, so sending it must not add a secret.
  const std::vector<Case> cases{
      {"csgo",
       {{"CSGO_GSLT", "GSLT-VALUE-1"}, {"CSGO_PASSWORD", "join-pass-2"}},
       {{"SRCDS_TOKEN", "GSLT-VALUE-1"}, {"SRCDS_PW", "join-pass-2"}}},
      {"csgo", {{"CSGO_GSLT", "GSLT-VALUE-1"}, {"CSGO_PASSWORD", ""}}, {{"SRCDS_TOKEN", "GSLT-VALUE-1"}}},
      {"nextcloud",
       {{"NC_ADMIN_PASSWORD", "nextcloud-pw-3"}},
       {{"NEXTCLOUD_ADMIN_PASSWORD", "nextcloud-pw-3"}}},
      {"grafana", {{"GF_ADMIN_PASSWORD", "grafana-pw-4"}}, {{"GF_SECURITY_ADMIN_PASSWORD", "grafana-pw-4"}}},
      {"valheim",
       {{"SERVER_PASS", "valheim-pw-5"}, {"SRCDS_TOKEN", "smuggled"}},
       {{"SERVER_PASS", "valheim-pw-5"}}},
      {"redis", {{"REDIS_PASSWORD", "redis-password-6"}}, {{"REDIS_PASSWORD", "redis-password-6"}}},
      {"vaultwarden", {}, {}},
      {"discord-bot", {{"DISCORD_TOKEN", "bot.token-7"}}, {{"DISCORD_TOKEN", "bot.token-7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto spec = resolveOn(c.key, c.values);
    EXPECT_EQ(spec.at("secrets").as_object(), c.secrets);
    // Among the templates in this table, csgo is the one restricted to the owner.
    EXPECT_EQ(spec.at("ownerOnly"), json::value(std::string_view(c.key) == "csgo"));
    // With the secrets member removed, the serialized rest should hold none of the values,
    // whichever member they might have slipped into.
    spec.erase("secrets");
    const auto rest = json::serialize(spec);
    for (const auto& secret : c.secrets) {
      // A plain text search works because the sample values contain no characters that JSON would
      // escape, and they are distinctive enough not to occur by chance.
      EXPECT_EQ(rest.find(std::string(secret.value().as_string())), std::string::npos) << "leaked";
    }
  }
}

TEST(ResolveTest, GitTemplates) {
  // The URL is sent with spaces around it and must come out trimmed in the git member, even though
  // stored text values keep their spaces.
  auto spec = resolveOn("github-private", {{"LOCAL_REPO", " https://github.com/Owner-1/repo.name_x "},
                                           {"LOCAL_BRANCH", "feature/x-1.2_3"},
                                           {"LOCAL_GIT_TOKEN", "ghp_readonly"},
                                           {"RUNTIME", "python"},
                                           {"HTTP_PORT", "8000"}});
  EXPECT_EQ(keysOf(spec), (std::vector<std::string>{"git", "presetKey", "image", "env", "command", "secrets",
                                                    "volumePath", "cpuLimit", "memLimitMb", "httpPort",
                                                    "tcpPorts", "udpPorts", "ownerOnly"}));
  // The repository token travels inside the git member, and the check below requires secrets to
  // stay empty, so whoever handles this specification must treat git as confidential too.
  EXPECT_EQ(spec.at("git"), (json::object{{"repoUrl", "https://github.com/Owner-1/repo.name_x"},
                                          {"branch", "feature/x-1.2_3"},
                                          {"volumePath", "/data"},
                                          {"token", "ghp_readonly"}}));
  EXPECT_TRUE(spec.at("secrets").as_object().empty());
  EXPECT_EQ(spec.at("image").as_string(), "python:3.12-alpine");
  // One field feeds two places: HTTP_PORT "8000" becomes the integer httpPort and stays a string
  // in the PORT variable.
  EXPECT_EQ(spec.at("httpPort"), json::value(8000));
  EXPECT_EQ(spec.at("env").at("PORT").as_string(), "8000");

  // Without a branch the default "main" applies. The .git suffix is kept as typed, and a public
  // repository gets no token member at all.
  auto pub = resolveOn("github-public", {{"LOCAL_REPO", "https://github.com/a/b.git"}});
  EXPECT_EQ(
      pub.at("git"),
      (json::object{{"repoUrl", "https://github.com/a/b.git"}, {"branch", "main"}, {"volumePath", "/data"}}));

  EXPECT_EQ(refusal("github-public", {}), "Complete the field \u201CGitHub repository URL\u201D.");
  EXPECT_EQ(refusal("github-private", {{"LOCAL_REPO", "https://github.com/a/b"}}),
            "Complete the field \u201CRead-only repository token\u201D.");

  const std::string bad = "Enter a GitHub HTTPS repository URL and a valid branch.";
  // Each pair is wrong in just one half: a bad URL goes with the valid branch "main", and a bad
  // branch goes with a valid URL. The URLs cover another scheme or host, too few or too many path
  // parts, a dot-dot owner, a host that merely begins with github.com, a user part and a query. A
  // leading dash is refused in a branch because a command line could read it as an option.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"http://github.com/a/b", "main"},       {"https://gitlab.com/a/b", "main"},
      {"https://github.com/a", "main"},        {"https://github.com/a/b/c", "main"},
      {"https://github.com/a/b/", "main"},     {"https://github.com/a b/c", "main"},
      {"https://github.com/../b", "main"},     {"https://github.com.evil.test/a/b", "main"},
      {"https://user@github.com/a/b", "main"}, {"https://github.com/a/b?x=1", "main"},
      {"https://github.com/a/b", "-x"},        {"https://github.com/a/b", "a b"},
      {"https://github.com/a/b", "a;b"},       {"https://github.com/a/b", std::string(101, 'b')},
  };
  for (const auto& [url, branch] : refused) {
    EXPECT_EQ(refusal("github-public", {{"LOCAL_REPO", url}, {"LOCAL_BRANCH", branch}}), bad)
        << url << " " << branch;
  }
  // Scheme and host are compared without regard to case, and a branch of 100 characters is still
  // allowed, one fewer than the refused one above.
  EXPECT_EQ(refusal("github-public",
                    {{"LOCAL_REPO", "HTTPS://GitHub.com/a/b"}, {"LOCAL_BRANCH", std::string(100, 'b')}}),
            "(no error)");
}

}  // namespace
