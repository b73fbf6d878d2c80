// Creation, budgets, deployment and reconciliation against a stand-in on the workload port
// whose catalog and resolve give the figures each case needs. Needs the suite's network
// namespace (scripts/test-services run), where 127.0.0.1:18742 is ours alone.
#include "integration/projects/projects_harness.hpp"
#include "integration/runtime/engine_standin.hpp"
#include "support/large_upload.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

namespace qv::test {
namespace {

namespace json = boost::json;

// The fixed start of a budget refusal. Cases append the "Left:" sentence with the figures they
// worked out, or match the start alone.
constexpr std::string_view kOverBudget =
    "This project exceeds the machine\u2019s available memory or storage budget.";

// The agent's side of projects, as figures the test chooses: resolve takes the template's memory
// from the value "mem", and sets `ownerOnly` and `git` from the values of the same names.
class StandInAgent {
 public:
  // Members are initialised in declaration order, so the flags and the credential are in place
  // before standIn_ exists and can call answer. On destruction standIn_ goes first, while what its
  // handler reads is still alive. Keep standIn_ the last member.
  explicit StandInAgent(std::string credential)
      : credential_(std::move(credential)),
        standIn_([this](const SeenRequest& req) { return answer(req); }, 18742) {}

  // The switches are atomic because a test flips them from its own thread while requests are
  // answered on another one.
  std::atomic<bool> failDeploys{false};
  std::atomic<bool> failBackups{false};
  std::atomic<bool> catalogOwnerOnly{false};
  // The size the next successful backup reports, whatever limit the controller sent with the
  // request.
  std::atomic<long long> backupSize{1000};
  // While set, POST /projects is held until the controller with this pid has gone.
  std::atomic<int> holdDeploysOf{0};
  // The same for DELETE /projects/<id>: the agent has removed the project when the controller dies.
  std::atomic<int> holdDeletesOf{0};

  std::vector<SeenRequest> seen() const { return standIn_.seen(); }
  // Matches by prefix, so "/projects" also returns requests such as "/projects/<id>/git-deploy". A
  // case that wants the plain route alone compares the target itself. The result is a copy in the
  // order the requests are held.
  std::vector<SeenRequest> seen(const std::string& method, const std::string& prefix) const {
    std::vector<SeenRequest> out;
    for (auto& req : standIn_.seen()) {
      if (req.method == method && req.target.starts_with(prefix)) out.push_back(req);
    }
    return out;
  }

 private:
  // The branches are tried from the top, and the ones that hold or fail a request come before the
  // general reply at the end. A new route has to go above that last line to get an answer of its
  // own.
  std::string answer(const SeenRequest& req) {
    if (req.target.starts_with("/local/identity/") || req.target == "/local/transport")
      return agentReply(req, credential_, "none");
    if (req.target == "/local/catalog") {
      json::array catalog{
          json::object{
              {"key", "static-site"}, {"name", "Static website"}, {"ownerOnly", catalogOwnerOnly.load()}},
          json::object{{"key", "csgo"}, {"name", "CS:GO"}, {"ownerOnly", true}},
          json::object{{"key", "app"}, {"name", "App"}, {"ownerOnly", false}}};
      return replyWithLength(200, json::serialize(catalog));
    }
    if (req.target == "/local/resolve") return replyWithLength(200, json::serialize(resolve(req.body)));
    if (req.method == "POST" && req.target == "/projects") {
      // Signal 0 delivers nothing and only tests whether the process exists. A killed process
      // still counts as existing until its parent has reaped it. The loop gives up after 1000
      // waits of 10 ms, about ten seconds, so a controller that survives cannot hang the test.
      if (const int pid = holdDeploysOf.load()) {
        for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holdDeploysOf = 0;  // once: the next start's deployment goes through
        return "";
      }
      if (failDeploys) return replyWithLength(500, R"({"error":"image pull failed"})");
      return replyWithLength(201, R"({"containerId":"c1"})");
    }
    // Removing a backup is also a DELETE below /projects/. It is left out here so that a held
    // deletion catches the project's own request and nothing else.
    if (req.method == "DELETE" && req.target.starts_with("/projects/") &&
        req.target.find("/backups/") == std::string::npos) {
      if (const int pid = holdDeletesOf.load()) {
        for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Cleared after one use, so the deletion repeated by the restarted controller falls
        // through to the ok reply at the end.
        holdDeletesOf = 0;
        return "";
      }
    }
    // The file's path travels in the query, so a test picks this refusal just by writing to a path
    // that contains "refused".
    if (req.method == "POST" && req.target.find("/files/content?") != std::string::npos &&
        req.target.find("refused") != std::string::npos)
      return replyWithLength(413, R"({"error":"file too large"})");
    if (req.method == "POST" && req.target.ends_with("/backups")) {
      if (failBackups) return replyWithLength(500, R"({"error":"disk full"})");
      return replyWithLength(200, R"({"sizeBytes":)" + std::to_string(backupSize.load()) + "}");
    }
    // Requests without a branch above are accepted: file writes, Git deployments, stops and
    // deletions that are not held all end here.
    return replyWithLength(200, R"({"ok":true})");
  }

  // Builds the specification from the request's string values; one that is missing reads as an
  // empty string and leaves the default. Apart from the public port, the memory, the owner-only
  // mark and git, the answer is the same for each template key, presetKey included.
  static json::object resolve(const std::string& body) {
    const json::object request = json::parse(body).as_object();
    const json::object& values = request.at("values").as_object();
    auto value = [&values](const char* key) -> std::string {
      const auto* v = values.if_contains(key);
      return v ? std::string(v->as_string()) : std::string();
    };
    json::object spec;
    // Git comes in three shapes: "1" gives a repository, "null" gives a member that is present but
    // null, and anything else leaves the member out. The controller has to treat the last two
    // alike.
    if (value("git") == "1")
      spec["git"] =
          json::object{{"repoUrl", "https://github.com/a/b"}, {"branch", "main"}, {"volumePath", "/data"}};
    if (value("git") == "null") spec["git"] = nullptr;
    spec["presetKey"] = "static-site";
    spec["image"] = "nginx:alpine";
    // Echoes the port the controller offered, so the specification depends on a port chosen before
    // the project is recorded.
    spec["env"] = json::object{
        {"PUBLIC_URL", "http://127.0.0.1:" + std::to_string(request.at("publicPort").as_int64())}};
    spec["secrets"] = json::object{{"TOKEN", "hidden"}};
    spec["volumePath"] = "/usr/share/nginx/html";
    spec["cpuLimit"] = 0.5;
    const std::string mem = value("mem");
    // The figure is parsed as JSON, so "1024" becomes a number and "-1" reaches the controller as
    // a negative one. Without it a project takes 256 MiB, so a budget of 2048 would hold eight of
    // them.
    spec["memLimitMb"] = mem.empty() ? json::value(256) : json::parse(mem);
    // 80 twice and 81 in both lists: each internal port is recorded once, the first time.
    spec["httpPort"] = 80;
    spec["tcpPorts"] = json::array{80, 81};
    spec["udpPorts"] = json::array{81, 82};
    spec["ownerOnly"] = value("ownerOnly") == "true";
    return spec;
  }

  std::string credential_;
  EngineStandIn standIn_;
};

// The order of the members is the order of setup: the controller starts, the owner is created on
// it, and the agent reads the key file from its directory. The constructor's body comes last,
// since the install it runs needs the agent to be answering. Moving a member would use the
// controller before it exists.
struct StandInRun {
  Controller c;
  std::string owner = c.createOwner();
  // Held by pointer so that a case can reset it in the middle of a test and leave the controller
  // without an engine.
  std::unique_ptr<StandInAgent> agent = std::make_unique<StandInAgent>(readFile(c.dir() / "agent.key"));
  StandInRun(int memory, int disk, Headers env = {}) : c(withTransient(std::move(env))) {
    configureRuntime(c, owner, memory, disk);
  }
  // Adds the setting to whatever environment the case passes, so a case with variables of its own
  // still gets it.
  static Headers withTransient(Headers env) {
    env.emplace_back("QUORVELIN_LOCAL_TRANSIENT", "1");
    return env;
  }
};

bool inNamespace() {
  return std::getenv("QV_NETNS") != nullptr;
}

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper it would
// leave the helper and the test would go on. It stands first in each test, before anything binds
// the fixed port 18742.
#define NEEDS_NAMESPACE()                                                              \
  if (!inNamespace()) {                                                                \
    GTEST_SKIP() << "needs the suite's network namespace (scripts/test-services run)"; \
  }

// The figure is a string because the controller refuses project values of any other type, as the
// body checks below show with {"a", 1}.
json::object mem(const std::string& figure) {
  return json::object{{"mem", figure}};
}

// No agent and no install here. A body that passes the checks therefore stops at "Finish machine
// setup first.", and that message is the proof that it was accepted.
TEST(ProjectsStandIn, BodyChecksInOrderAndTheSetupComesFirst) {
  NEEDS_NAMESPACE();
  Controller c(Headers{{"QUORVELIN_LOCAL_TRANSIENT", "1"}});
  const std::string owner = c.createOwner();
  const std::string staticOnly = "The preview supports the Static website template.";
  const std::string checkForm = "Check the project name, template and storage allowance.";
  // 101 values are one too many. Erasing one entry gives the 100 that the valid case further down
  // sends.
  json::object hundredOne;
  for (int i = 0; i < 101; ++i) hundredOne["k" + std::to_string(i)] = "v";
  json::object hundred = hundredOne;
  hundred.erase("k0");
  // The cases sit on both sides of each limit: names of 64 and 65 characters, storage of 0 and 501
  // against 1 and 500. A space followed by 64 letters is refused although trimming would leave 64,
  // so the length is taken before trimming, while " a " passes.
  const struct {
    json::object body;
    std::string message;
  } cases[] = {
      {{{"name", "a"}, {"key", "app"}, {"storage", 1}}, staticOnly},
      {{{"name", ""}, {"storage", 0}}, staticOnly},  // the key is checked first
      {{{"name", "   "}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", std::string(65, 'a')}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", " " + std::string(64, 'a')}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      // Unicode spaces are spaces; controls and invisible format characters are refused.
      {{{"name", "\u00a0\u3000\u2003"}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", "\u200b"}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", std::string("a\0b", 3)}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", "a\x1b[31mb"}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", "a\tb"}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", "invoice\u202egpj.exe"}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", "a\u2066b\u2069"}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", "\ufeffsite"}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", "a\u00adb"}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", "a\u0085b"}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", "a\u2028b"}, {"key", "static-site"}, {"storage", 1}}, checkForm},
      {{{"name", "a"}, {"key", "static-site"}, {"storage", 0}}, checkForm},
      {{{"name", "a"}, {"key", "static-site"}, {"storage", 501}}, checkForm},
      {{{"name", "a"}, {"key", "static-site"}, {"storage", "5"}}, checkForm},
      {{{"name", "a"}, {"key", "static-site"}, {"storage", 1}, {"values", hundredOne}}, checkForm},
      {{{"name", "a"}, {"key", "static-site"}, {"storage", 1}, {"values", {{"a", 1}}}}, checkForm},
      // Valid bodies reach the next step: without a runtime configuration there is none.
      {{{"name", std::string(64, 'a')}, {"key", "static-site"}, {"storage", 500}, {"values", hundred}},
       "Finish machine setup first."},
      {{{"name", " a "}, {"key", "static-site"}, {"storage", 1}}, "Finish machine setup first."},
      {{{"name", "\u00a0Caf\u00e9 \u65e5\u672c \U0001f600\u3000"}, {"key", "static-site"}, {"storage", 1}},
       "Finish machine setup first."},
  };
  for (const auto& k : cases) {
    const Reply reply = c.postJson("/api/projects", k.body, bearer(owner));
    EXPECT_EQ(reply.status, 400u) << k.body;
    EXPECT_EQ(reply.error(), k.message) << k.body;
  }
  // With a token this empty body would get the 400 for its missing key. The 401 shows that the
  // session is checked before the body.
  EXPECT_EQ(c.postJson("/api/projects", json::object{}, {}).status, 401u);
}

// Once a run has ended ready the reservation is fixed; only the start mode may change.
TEST(ProjectsStandIn, AReadyRuntimeKeepsItsReservation) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 10);
  // The case means nothing unless the first run ended ready, because configureRuntime also returns
  // when a run ends in another state.
  ASSERT_EQ(s.c.get("/api/overview", bearer(s.owner)).json().at("runtime"), "ready");
  const std::string fixed =
      "The runtime storage and memory reservation are fixed after initial provisioning.";
  // Each pair changes one figure and keeps the other, so disk and memory are each shown to be
  // fixed on their own.
  for (const auto& [memory, disk] : {std::pair{2048, 11}, std::pair{3072, 10}}) {
    const json::object body{{"mode", "desktop"}, {"memory", memory}, {"disk", disk}, {"location", ""}};
    EXPECT_EQ(s.c.postJson("/api/install", body, bearer(s.owner)).error(), fixed) << body;
  }
  // The same 2048 MiB and 10 GiB with another mode, which is the one change still accepted.
  const json::object server{{"mode", "server"}, {"memory", 2048}, {"disk", 10}, {"location", ""}};
  EXPECT_EQ(s.c.postJson("/api/install", server, bearer(s.owner)).status, 200u);
}

TEST(ProjectsStandIn, MemoryBudgetPortsAndTheSealedSpecification) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 10);
  // The name is wrapped in Unicode spaces, which have to be gone when the project is listed below
  // as "My site".
  const std::string first = mustCreate(s.c, s.owner, "\u00a0 My site \u3000", 1, mem("1024"));
  ASSERT_FALSE(first.empty());

  // One MiB over what is left: 2048 - 1024 = 1024. On disk the first project takes its 1 GiB and 2
  // more, leaving 7, and a new project needs 2 beside its allowance, so the message offers up to
  // 5.
  const Reply over = createProject(s.c, s.owner, "b", 1, mem("1025"));
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.error(), std::string(kOverBudget) +
                              " Left: 1024 MiB of memory and room for a storage allowance of up to 5 GiB.");
  // A negative figure has to be refused outright; taken into the sum it would add to the budget.
  const Reply invalid = createProject(s.c, s.owner, "b", 1, mem("-1"));
  EXPECT_EQ(invalid.error(), "Invalid template memory");
  // Exactly the 1024 MiB that remain, so a project may use the budget up to its last MiB.
  const std::string second = mustCreate(s.c, s.owner, "b", 1, mem("1024"));
  EXPECT_EQ(createProject(s.c, s.owner, "c", 1, mem("0")).status, 200u);  // no memory left, but none asked
  // Three projects of 1 + 2 GiB have taken 9 of the 10. The 1 GiB left is less than the 3 the
  // smallest project needs, so the message offers no storage either.
  EXPECT_EQ(createProject(s.c, s.owner, "d", 1, mem("1")).error(),
            std::string(kOverBudget) + " Left: 0 MiB of memory and no room for another storage allowance.");

  const json::object project = listed(s.c, s.owner, first);
  EXPECT_EQ(project.at("name"), "My site");
  EXPECT_EQ(project.at("preset"), "static-site");
  EXPECT_EQ(project.at("status"), "running");
  EXPECT_EQ(project.at("error"), "");
  EXPECT_EQ(project.at("memory"), 1024);
  EXPECT_EQ(project.at("storage"), 1);
  const json::array expectedPorts{
      json::object{{"internal", 80}, {"port", 32000}, {"proto", "tcp"}, {"http", true}},
      json::object{{"internal", 81}, {"port", 32001}, {"proto", "tcp"}, {"http", false}},
      json::object{{"internal", 82}, {"port", 32002}, {"proto", "udp"}, {"http", false}}};
  // The agent names 80 twice and 81 under both protocols, so five entries become three ports. 81
  // keeps tcp, the protocol it was first listed with, and host ports are handed out from 32000 in
  // that order.
  EXPECT_EQ(project.at("ports"), expectedPorts);
  // Newest first.
  const json::array all = listProjects(s.c, s.owner);
  // The two refused creations left no record; the three are "c", "b" and "My site".
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].at("id"), second.c_str());
  EXPECT_EQ(all[2].at("id"), first.c_str());
  // Follows directly on the first project's 32000 to 32002, so the refusals in between kept no
  // ports.
  EXPECT_EQ(all[1].at("ports").as_array()[0].at("port"), 32003);

  // The engine got the resolved specification completed with the id, allowance and ports, and
  // the second resolve was offered the first free port.
  const auto deploys = s.agent->seen("POST", "/projects");
  // A failed ASSERT ends the test here, before the index below would run past the end.
  ASSERT_GE(deploys.size(), 1u);
  const json::object spec = json::parse(deploys[0].body).as_object();
  EXPECT_EQ(spec.at("id"), first.c_str());
  EXPECT_EQ(spec.at("storageGb"), 1);
  // The engine gets a map from internal port, as text, to host port, without the protocol that the
  // listing shows.
  EXPECT_EQ(spec.at("ports"), (json::object{{"80", 32000}, {"81", 32001}, {"82", 32002}}));
  EXPECT_EQ(spec.at("secrets"), (json::object{{"TOKEN", "hidden"}}));
  const auto resolves = s.agent->seen("POST", "/local/resolve");
  ASSERT_GE(resolves.size(), 4u);
  EXPECT_EQ(json::parse(resolves[0].body).at("publicPort"), 32000);
  // Index 3 is the second project that was created: the refused 1025 and -1 were resolved as well,
  // at 1 and 2, since the memory is known only from the resolve.
  EXPECT_EQ(json::parse(resolves[3].body).at("publicPort"), 32003);
  // The stored specification is sealed: neither the secret nor the image is readable on disk.
  const std::string database =
      readFile(s.c.dir() / "local.sqlite3") + readFile(s.c.dir() / "local.sqlite3-wal");
  // The write-ahead log is searched along with the database, because a recent commit can sit there
  // alone until a checkpoint copies it over.
  EXPECT_EQ(database.find("hidden"), std::string::npos);
  EXPECT_EQ(database.find("nginx:alpine"), std::string::npos);
}

TEST(ProjectsStandIn, DiskBudgetCountsTwoGigabytesPerProject) {
  NEEDS_NAMESPACE();
  StandInRun s(1024, 10);
  // 9 + 2 = 11 GiB do not fit in 10. The largest allowance that does is 8, which the next creation
  // takes.
  EXPECT_EQ(createProject(s.c, s.owner, "a", 9, mem("1")).error(),
            std::string(kOverBudget) +
                " Left: 1024 MiB of memory and room for a storage allowance of up to 8 GiB.");
  mustCreate(s.c, s.owner, "a", 8, mem("1"));
  // 8 + 2 used the disk up exactly, while memory went down by a single MiB to 1023. The disk alone
  // causes this refusal.
  EXPECT_EQ(
      createProject(s.c, s.owner, "b", 1, mem("1")).error(),
      std::string(kOverBudget) + " Left: 1023 MiB of memory and no room for another storage allowance.");
}

// Seven creations of 512 MiB race for 2048, so four fit and three do not, whichever come first. If
// the check and the record were not one step, two threads could both take the last 512. The 100
// GiB disk is large enough to play no part.
TEST(ProjectsStandIn, BudgetsHoldUnderConcurrentCreations) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 100);
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, refused{0};
  for (int i = 0; i < 7; ++i) {
    // i is captured by value because the loop changes it while the threads run. The replies are
    // only counted here and compared after the join.
    threads.emplace_back([&, i] {
      const Reply reply = createProject(s.c, s.owner, "p" + std::to_string(i), 1, mem("512"));
      if (reply.status == 200) ++created;
      if (reply.status == 400 && reply.error().starts_with(kOverBudget)) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 4);
  EXPECT_EQ(refused.load(), 3);
  std::set<std::int64_t> ports;
  for (const auto& p : listProjects(s.c, s.owner)) {
    for (const auto& port : p.at("ports").as_array()) ports.insert(port.at("port").as_int64());
  }
  // Four projects with three ports each make 12. A smaller set would mean that two projects were
  // given the same port.
  EXPECT_EQ(ports.size(), 12u);  // three ports each, none shared
}

TEST(ProjectsStandIn, CatalogAndOwnerOnlyTemplates) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 100);
  const std::string member = s.c.join(s.c.invite(s.owner), "member", "correct horse battery");
  for (const auto& token : {s.owner, member}) {
    // The agent offers three templates, yet owner and member both see just the static site while
    // the whole catalog is off.
    const json::value catalog = s.c.get("/api/catalog", bearer(token)).json();
    ASSERT_EQ(catalog.as_array().size(), 1u) << catalog;
    EXPECT_EQ(catalog.at(0).at("key"), "static-site");
  }
  s.agent->catalogOwnerOnly = true;
  // Marked owner-only by the agent, even the static site disappears for a member and stays for the
  // owner.
  EXPECT_EQ(s.c.get("/api/catalog", bearer(member)).json().as_array().size(), 0u);
  EXPECT_EQ(s.c.get("/api/catalog", bearer(s.owner)).json().as_array().size(), 1u);

  const Reply refused = createProject(s.c, member, "m", 1, {{"ownerOnly", "true"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), "You do not have access to this operation.");
  // Looked up as the owner: the refused creation has left no record behind.
  EXPECT_TRUE(listProjects(s.c, s.owner).empty());
  // The same values go through for the owner, so it was the member's role that was refused and not
  // the body.
  mustCreate(s.c, s.owner, "o", 1, {{"ownerOnly", "true"}});
}

// The owner's choice of the whole catalog: off by default, owner only, and creation takes the
// keys it allows and refuses the rest with the Static website message.
TEST(ProjectsStandIn, TheWholeCatalogIsTheOwnersChoice) {
  NEEDS_NAMESPACE();
  StandInRun s(8192, 100);
  const std::string member = s.c.join(s.c.invite(s.owner), "member", "correct horse battery");
  const std::string staticOnly = "The preview supports the Static website template.";
  // Keeps the order of the catalog, so the comparisons below check the order as well as the keys.
  auto keys = [&s](const std::string& token) {
    std::vector<std::string> out;
    const json::value catalog = s.c.get("/api/catalog", bearer(token)).json();
    for (const auto& entry : catalog.as_array()) out.emplace_back(entry.at("key").as_string());
    return out;
  };
  // Takes a JSON value and not a bool, so that a case can also send the wrong type, such as "yes".
  auto setFull = [&s](const std::string& token, const json::value& enabled) {
    return s.c.postJson("/api/catalog/full", json::object{{"enabled", enabled}}, bearer(token));
  };
  EXPECT_EQ(s.c.get("/api/catalog/full", bearer(s.owner)).json(), json::parse(R"({"enabled":false})"));
  EXPECT_EQ(createProject(s.c, s.owner, "a", 1).status, 200u);  // static-site, as always
  const json::object app{{"name", "a"}, {"key", "app"}, {"storage", 1}};
  // Checked before the switch is turned on, so the later success of the same body can only come
  // from the switch.
  EXPECT_EQ(s.c.postJson("/api/projects", app, bearer(s.owner)).error(), staticOnly);

  // Only the owner reads or changes it; a body of the wrong shape changes nothing.
  EXPECT_EQ(s.c.get("/api/catalog/full", bearer(member)).status, 403u);
  EXPECT_EQ(setFull(member, true).status, 403u);
  EXPECT_EQ(setFull(s.owner, "yes").status, 422u);
  // Neither the member's attempt nor the malformed body has changed the setting.
  EXPECT_EQ(keys(s.owner), std::vector<std::string>{"static-site"});

  const Reply on = setFull(s.owner, true);
  ASSERT_EQ(on.status, 200u) << on.body;
  EXPECT_EQ(on.json(), json::parse(R"({"enabled":true})"));
  EXPECT_EQ(keys(s.owner), (std::vector<std::string>{"static-site", "csgo", "app"}));
  EXPECT_EQ(keys(member), (std::vector<std::string>{"static-site", "app"}));  // csgo is owner-only
  const Reply created = s.c.postJson("/api/projects", app, bearer(member));
  ASSERT_EQ(created.status, 200u) << created.body;
  const auto resolves = s.agent->seen("POST", "/local/resolve");
  ASSERT_FALSE(resolves.empty());
  // The last resolve is the one to look at, because the static site created earlier was resolved
  // too.
  EXPECT_EQ(json::parse(resolves.back().body).at("key"), "app");
  EXPECT_EQ(listed(s.c, member, std::string(created.json().at("id").as_string())).at("preset"), "app");
  for (const char* refused : {"nope", ""}) {
    const json::object body{{"name", "a"}, {"key", refused}, {"storage", 1}};
    EXPECT_EQ(s.c.postJson("/api/projects", body, bearer(s.owner)).error(), staticOnly) << refused;
  }

  // Turning it off takes effect at once for listing and creation, even though a project of the
  // "app" template already exists.
  ASSERT_EQ(setFull(s.owner, false).status, 200u);
  EXPECT_EQ(keys(member), std::vector<std::string>{"static-site"});
  EXPECT_EQ(s.c.postJson("/api/projects", app, bearer(s.owner)).error(), staticOnly);
}

TEST(ProjectsStandIn, GitGoesToItsOwnDeploymentAndAFailedDeploymentCanBeRetried) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 100);
  const std::string withGit = mustCreate(s.c, s.owner, "g", 1, {{"git", "1"}});
  const std::string nullGit = mustCreate(s.c, s.owner, "n", 1, {{"git", "null"}});
  for (const auto& req : s.agent->seen("POST", "/projects")) {
    // The prefix also brings in the git-deploy requests, which do carry the repository, so the
    // plain route is picked out by its exact target.
    if (req.target == "/projects") {
      EXPECT_FALSE(json::parse(req.body).as_object().contains("git")) << req.body;
    }
  }
  const auto gitDeploys = s.agent->seen("POST", "/projects/" + withGit + "/git-deploy");
  // The repository is sent once, to a route of its own, and its body is the git object itself.
  ASSERT_EQ(gitDeploys.size(), 1u);
  EXPECT_EQ(json::parse(gitDeploys[0].body).at("repoUrl"), "https://github.com/a/b");
  // A git member that is null counts as no repository, so no Git deployment follows.
  EXPECT_TRUE(s.agent->seen("POST", "/projects/" + nullGit + "/git-deploy").empty());

  s.agent->failDeploys = true;
  // The creation still answers 200 when the deployment fails: the project is recorded, and the
  // failure shows in its status and error.
  const std::string failed = mustCreate(s.c, s.owner, "f", 1);
  json::object project = listed(s.c, s.owner, failed);
  EXPECT_EQ(project.at("status"), "error");
  EXPECT_EQ(project.at("error"), "image pull failed");
  // A retry answers 200 even though the deployment fails again, so the outcome has to be read from
  // the listing and not from the reply.
  EXPECT_EQ(act(s.c, s.owner, failed, "retry").status, 200u);
  EXPECT_EQ(listed(s.c, s.owner, failed).at("status"), "error");
  s.agent->failDeploys = false;
  EXPECT_EQ(act(s.c, s.owner, failed, "retry").status, 200u);
  project = listed(s.c, s.owner, failed);
  EXPECT_EQ(project.at("status"), "running");
  // A successful retry also clears the message left by the earlier failure.
  EXPECT_EQ(project.at("error"), "");
}

TEST(ProjectsStandIn, WritesSendRawTextAndARefusalIsNotSaved) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 100);
  const std::string id = mustCreate(s.c, s.owner, "w", 1);
  // The text looks like JSON and like HTML with an entity in it, so parsing, quoting or escaping
  // it on the way would change it and show up in the comparison of the body.
  const std::string text = "{\"not\": \"json to the engine\"}\n<p>&amp;</p>";
  ASSERT_EQ(act(s.c, s.owner, id, "write", {{"path", "docs/a b.html"}, {"content", text}}).status, 200u);
  const auto writes = s.agent->seen("POST", "/projects/" + id + "/files/content");
  ASSERT_EQ(writes.size(), 1u);
  // The root is the volume path from the resolved specification, and the path is encoded as a form
  // value: a slash becomes %2F and a space becomes a plus.
  EXPECT_EQ(writes[0].target,
            "/projects/" + id + "/files/content?root=%2Fusr%2Fshare%2Fnginx%2Fhtml&path=docs%2Fa+b.html");
  EXPECT_EQ(writes[0].body, text);
  EXPECT_NE(writes[0].head.find("Content-Type: text/plain"), std::string::npos) << writes[0].head;
  EXPECT_TRUE(writes[0].hasAuthorization());
  // No content writes an empty file.
  ASSERT_EQ(act(s.c, s.owner, id, "write", {{"path", "empty"}}).status, 200u);
  EXPECT_EQ(s.agent->seen("POST", "/projects/" + id + "/files/content").back().body, "");

  const Reply refused = act(s.c, s.owner, id, "write", {{"path", "refused"}, {"content", "x"}});
  // The agent answers 413 with a text of its own; the caller gets 400 and the controller's message
  // in its place.
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.error(), "Could not save this file.");
  // A body member of the wrong type is refused before anything is sent.
  EXPECT_EQ(act(s.c, s.owner, id, "write", {{"path", 5}}).status, 422u);
  // Three writes reached the agent: the page, the empty file and the refused one. The body with a
  // number for its path did not.
  EXPECT_EQ(s.agent->seen("POST", "/projects/" + id + "/files/content").size(), 3u);
}

TEST(ProjectsStandIn, BackupAllowanceAndUnfinishedBackups) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 100);
  const std::string id = mustCreate(s.c, s.owner, "b", 1);
  const std::string other = mustCreate(s.c, s.owner, "o", 1);
  // Ten bytes short of 1 GiB, so the second backup, of exactly 10 bytes, fills the allowance to
  // the last byte.
  s.agent->backupSize = 1073741824 - 10;
  ASSERT_EQ(act(s.c, s.owner, id, "backup").status, 200u);
  s.agent->backupSize = 10;
  ASSERT_EQ(act(s.c, s.owner, id, "backup").status, 200u);
  const auto posted = s.agent->seen("POST", "/projects/" + id + "/backups");
  ASSERT_EQ(posted.size(), 2u);
  // The limit sent along is what the project still has free: all 1073741824 bytes at first, then
  // 10.
  EXPECT_EQ(json::parse(posted[0].body).at("maxBytes"), 1073741824);
  EXPECT_EQ(json::parse(posted[1].body).at("maxBytes"), 10);
  const Reply full = act(s.c, s.owner, id, "backup");
  EXPECT_EQ(full.status, 400u);
  EXPECT_EQ(full.error(), "Backup storage is full.");
  EXPECT_EQ(s.agent->seen("POST", "/projects/" + id + "/backups").size(), 2u);  // the engine was not asked

  const json::array backups = act(s.c, s.owner, id, "backups").json().as_array();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[0].at("size"), 10);  // newest first
  const std::string finished(backups[0].at("id").as_string());
  // Another project's backup, or an unknown one, does not exist for this project.
  EXPECT_EQ(act(s.c, s.owner, other, "remove-backup", {{"backup", finished}}).status, 404u);
  EXPECT_EQ(act(s.c, s.owner, other, "restore", {{"backup", finished}}).status, 404u);
  EXPECT_EQ(act(s.c, s.owner, id, "restore", {{"backup", "nope"}}).status, 404u);

  // A failed backup stays unfinished: not listed, not restorable, removed at the next start.
  s.agent->failBackups = true;
  const Reply failed = act(s.c, s.owner, other, "backup");
  EXPECT_EQ(failed.error(), "disk full");
  // The id is taken from the request the agent received, since the unfinished backup appears in no
  // listing.
  const std::string unfinished(
      json::parse(s.agent->seen("POST", "/projects/" + other + "/backups").back().body)
          .at("backupId")
          .as_string());
  EXPECT_TRUE(act(s.c, s.owner, other, "backups").json().as_array().empty());
  EXPECT_EQ(act(s.c, s.owner, other, "remove-backup", {{"backup", unfinished}}).status, 404u);
  s.c.restart();
  const std::string removal = "/projects/" + other + "/backups/" + unfinished;
  // The removal happens some time after the restart, so it is awaited for up to 400 waits of 25
  // ms, about ten seconds.
  for (int i = 0; i < 400 && s.agent->seen("DELETE", removal).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(s.agent->seen("DELETE", removal).size(), 1u);

  // Removing a finished backup deletes it at the engine and in the records.
  ASSERT_EQ(act(s.c, s.owner, id, "remove-backup", {{"backup", finished}}).status, 200u);
  EXPECT_EQ(s.agent->seen("DELETE", "/projects/" + id + "/backups/" + finished).size(), 1u);
  // Two finished backups less the removed one. The listing comes from the records, so the record
  // went along with the file.
  EXPECT_EQ(act(s.c, s.owner, id, "backups").json().as_array().size(), 1u);
}

TEST(ProjectsStandIn, AProjectInterruptedWhileCreatingIsDeployedAtTheNextStart) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 100);
  // Set before the creation starts, with the pid of the controller that is about to be killed; the
  // restarted one has another.
  s.agent->holdDeploysOf = s.c.pid();
  // The request blocks for as long as the agent holds the deployment, so it needs a thread of its
  // own while the test restarts the controller.
  std::thread creation([&] {
    try {
      createProject(s.c, s.owner, "interrupted", 1);
    } catch (const std::exception&) {
      // the controller was killed under it
    }
  });
  // The restart has to wait until the agent has the deployment in hand. Any earlier and the
  // project might not be recorded yet.
  for (int i = 0; i < 400 && s.agent->seen("POST", "/projects").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(s.agent->seen("POST", "/projects").size(), 1u);
  s.c.restart();
  // Joined after the restart, because the request ends only once the old controller and its
  // connection are gone.
  creation.join();
  // The interrupted creation never returned an id, so it is read from the deployment that the
  // agent was holding.
  const std::string id(json::parse(s.agent->seen("POST", "/projects")[0].body).at("id").as_string());
  std::string status;
  for (int i = 0; i < 400 && status != "running"; ++i) {
    status = listed(s.c, s.owner, id).at("status").as_string();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(status, "running");
  const auto deploys = s.agent->seen("POST", "/projects");
  // One held deployment and one from the next start, both with the same id: the recorded project
  // is taken up again and no second one is made.
  ASSERT_EQ(deploys.size(), 2u);
  EXPECT_EQ(json::parse(deploys[1].body).at("id"), id.c_str());
}

// A controller killed while the agent deletes leaves no ghost: the next start finishes the
// deletion, records and budget included.
TEST(ProjectsStandIn, ADeletionInterruptedByAKillIsFinishedAtTheNextStart) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 10);
  const std::string kept = mustCreate(s.c, s.owner, "kept", 1);
  // With the 2 GiB added for each project, 1 + 2 and 5 + 2 use up the 10 GiB disk. The creation at
  // the end therefore fits only if this project's share has been given back.
  const std::string doomed = mustCreate(s.c, s.owner, "doomed", 5);
  ASSERT_FALSE(doomed.empty());
  s.agent->holdDeletesOf = s.c.pid();
  std::thread deletion([&] {
    try {
      act(s.c, s.owner, doomed, "delete");
    } catch (const std::exception&) {
      // the controller was killed under it
    }
  });
  const auto deletes = [&] { return s.agent->seen("DELETE", "/projects/" + doomed).size(); };
  for (int i = 0; i < 400 && deletes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(deletes(), 1u);
  // The restart ends the process the agent is waiting for, which releases the held deletion
  // without a reply. The controller thus never learns that the project was removed.
  s.c.restart();
  deletion.join();
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = listProjects(s.c, s.owner).size() == 1;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone) << json::serialize(listProjects(s.c, s.owner));
  // The restarted controller asks the agent a second time, so a deletion has to be repeatable for
  // a project that the agent has already removed.
  EXPECT_EQ(deletes(), 2u);
  // The project beside it has come through the same restart unharmed.
  EXPECT_EQ(listed(s.c, s.owner, kept).at("status"), "running");
  // Its storage counts no more: 5 GiB (+2) fit again beside the kept project's 1 (+2) in 10.
  EXPECT_EQ(createProject(s.c, s.owner, "again", 5).status, 200u);
}

// A deletion the engine refuses leaves the project as it was, status included.
TEST(ProjectsStandIn, AFailedDeletionKeepsTheProjectAsItWas) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 10);
  const std::string id = mustCreate(s.c, s.owner, "kept", 1);
  // Stopped first, so that the status to be kept differs from the usual running. A deletion that
  // put back a fixed status would be noticed.
  ASSERT_EQ(act(s.c, s.owner, id, "stop").status, 200u);
  s.agent.reset();  // the engine goes away
  EXPECT_EQ(act(s.c, s.owner, id, "delete").status, 400u);
  EXPECT_EQ(listed(s.c, s.owner, id).at("status"), "stopped");
}

TEST(ProjectsStandIn, AnEngineThatStopsAnsweringLosesNoRecord) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 100);
  const std::string id = mustCreate(s.c, s.owner, "kept", 1);
  s.agent.reset();
  const std::string offline = "Workload engine is offline.";
  // One action that reads and three that change something, all with the same message, so none of
  // them is carried out on the records alone.
  for (const std::string action : {"state", "stop", "delete", "backup"}) {
    const Reply reply = act(s.c, s.owner, id, action);
    EXPECT_EQ(reply.status, 400u) << action;
    EXPECT_EQ(reply.error(), offline) << action;
  }
  EXPECT_EQ(createProject(s.c, s.owner, "new", 1).error(), offline);
  EXPECT_EQ(s.c.get("/api/catalog", bearer(s.owner)).error(), offline);
  const json::array all = listProjects(s.c, s.owner);
  // The creation refused while the engine was away has left no record, and the failed deletion has
  // removed none.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("status"), "running");  // a failed stop leaves the status as it was
}

// The archive streams through to the agent: the controller's memory stays within bounds however
// large the upload. Its memory is measured without the sanitizer's quarantine, which would keep
// every freed piece of the body and count it as the program's own.
TEST(ProjectsStandIn, HalfAGigabyteStreamsThroughToTheAgentInBoundedMemory) {
  NEEDS_NAMESPACE();
  StandInRun s(2048, 10, {{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
  const std::string id = mustCreate(s.c, s.owner, "large upload", 1);
  ASSERT_FALSE(id.empty());
  // The peak so far, taken after the project exists, so that the difference below covers the
  // upload and not the start or the creation.
  const long before = peakMemoryKb(s.c.pid());
  ASSERT_GT(before, 0);
  constexpr std::uint64_t kUpload = 500'000'000;
  const LargeUpload u =
      postLarge(s.c.port(), "/api/projects/" + id + "/upload?mode=replace",
                {{"Content-Type", "application/zip"}, {"Authorization", "Bearer " + s.owner}}, kUpload);
  EXPECT_EQ(u.sent, kUpload);
  EXPECT_EQ(u.status(), 200u) << u.reply;
  const auto imports = s.agent->seen("POST", "/projects/" + id + "/import?");
  ASSERT_EQ(imports.size(), 1u);
  // The agent counted the same number of bytes as were sent, so the body arrived at its full
  // length.
  EXPECT_EQ(imports[0].bodyBytes, kUpload);
  // The caller's mode=replace becomes wipe=1 in the request to the agent.
  EXPECT_NE(imports[0].target.find("&wipe=1"), std::string::npos) << imports[0].target;
  const long growth = peakMemoryKb(s.c.pid()) - before;
  // 32 MiB against a body of about 477 MiB. Holding even a tenth of the archive in memory would go
  // over the limit.
  EXPECT_LT(growth, 32 * 1024) << "the controller grew by " << growth << " KiB";
}

}  // namespace
}  // namespace qv::test
