// The `--manage-firewall` helper against real ufw and nftables, and against a recording stand-in
// for firewall-cmd, each run inside network and mount namespaces of its own so the host's
// firewall and ufw's configuration stay untouched.
#include "network/firewall.hpp"

#include "qv/process.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace qv::network {
namespace {

namespace ip = boost::asio::ip;
// Rules are named after the publication they belong to, so the tests look for this exact text in a
// firewall's listing to tell the helper's rules from those the setup made.
const std::string kId = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
const std::string kName = "QuorvelinLocal-" + kId;

// A second publication, so that its rule can be counted apart from a repeated request for the
// first.
const std::string kOtherId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
// Builds the helper's standard input with the same encoder the controller side uses; the tests
// that need malformed input write it out by hand instead.
std::string request(const std::string& address, std::uint16_t port, bool udp, bool add,
                    const std::string& id = kId) {
  return encodeFirewallRequest({.publicationId = id,
                                .localAddress = ip::make_address(address),
                                .localPort = port,
                                .udp = udp,
                                .add = add});
}

// Runs `setup`, then the helper once per request (printing its output and "exit=<code>"), then
// `inspect` after a "---" line, all in fresh namespaces with a private copy of /etc/ufw.
std::string runInNamespaces(const std::string& setup, const std::vector<std::string>& requests,
                            const std::string& inspect, const std::string& path = "") {
  // The copy of /etc/ufw is bound over the real directory inside the new mount namespace, so edits
  // end with the script. ENABLED=no gives every run the same starting point: ufw is inactive
  // unless `setup` turns it on.
  std::string script =
      "set -u\nT=$(mktemp -d)\ntrap 'rm -rf \"$T\"' EXIT\ncp -a /etc/ufw \"$T/ufw\"\n"
      "sed -i 's/^ENABLED=.*/ENABLED=no/' \"$T/ufw/ufw.conf\"\nmount --bind \"$T/ufw\" /etc/ufw\n" +
      setup + "\n";
  // The requests travel as environment variables R0, R1 and so on, because their text has several
  // lines and would need quoting if it were pasted into the script.
  std::vector<std::pair<std::string, std::string>> env{{"QV", QV_BINARY}};
  if (!path.empty()) env.emplace_back("PATH", path + ":" + std::getenv("PATH"));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    env.emplace_back("R" + std::to_string(i), requests[i]);
    // `printf '%s'` hands over the request byte for byte, without an added newline. `$?` after the
    // pipeline is the status of its last command, which is the helper, and 2>&1 keeps its messages
    // in front of the matching "exit=" line.
    script +=
        "printf '%s' \"$R" + std::to_string(i) + "\" | \"$QV\" --manage-firewall 2>&1; echo \"exit=$?\"\n";
  }
  script += "echo ---\n" + inspect + "\n";
  // Standard error of the script itself is appended after all of its output, so a complaint from
  // `inspect` ends up in the last section and breaks a test that compares that section exactly.
  auto r = process::run(
      {.program = "unshare", .args = {"--net", "--mount", "--", "bash", "-c", script}, .env = env});
  return r.out + r.err;
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Takes the text after the last marker, so a script that prints several "---" lines yields its
// final section. Without any marker the result is empty.
std::string after(const std::string& text, const std::string& marker) {
  const auto at = text.rfind(marker);
  return at == std::string::npos ? "" : text.substr(at + marker.size());
}

// Of the three chains only `inet filter input` both sees incoming traffic and drops it by default,
// so it is the one place where a rule belongs. The port 22 rule is a bystander that must survive.
// The quoted 'EOF' keeps the shell from expanding anything in the ruleset.
constexpr const char* kDroppingRuleset =
    "nft -f - <<'EOF'\n"
    "table inet filter {\n"
    "  chain input { type filter hook input priority 0; policy drop; ct state established accept; tcp dport "
    "22 accept; }\n"
    "  chain forward { type filter hook forward priority 0; policy drop; }\n"
    "}\n"
    "table ip other {\n"
    "  chain input { type filter hook input priority 10; policy accept; }\n"
    "}\n"
    "EOF";

// The same addition is sent twice and must succeed both times yet leave one rule; the third
// request covers IPv6 and UDP under another id. Three requests therefore end in two named rules.
TEST(LinuxFirewall, NftablesGetsOneNamedRuleInTheDroppingInputChain) {
  const auto added = request("192.168.1.20", 443, false, true);
  const auto out = runInNamespaces(
      kDroppingRuleset, {added, added, request("2001:db8::7", 53, true, true, kOtherId)}, "nft list ruleset");
  EXPECT_EQ(count(out, "exit=0"), 3) << out;
  const auto ruleset = after(out, "---\n");
  // This is the form in which nft prints the rule back. The table is `inet`, which holds both
  // address families, so the match has to say `ip` here and `ip6` for the second address.
  EXPECT_EQ(count(ruleset, "ip daddr 192.168.1.20 tcp dport 443 accept comment \"" + kName + "\""), 1)
      << ruleset;
  EXPECT_EQ(
      count(ruleset, "ip6 daddr 2001:db8::7 udp dport 53 accept comment \"QuorvelinLocal-" + kOtherId + "\""),
      1)
      << ruleset;
  EXPECT_EQ(count(ruleset, "QuorvelinLocal"), 2)
      << ruleset;  // nothing in the forward chain or the accepting table
  EXPECT_EQ(count(ruleset, "tcp dport 22 accept"), 1) << ruleset;
}

// Add, remove, remove: the second removal finds no rule and must still exit with 0, so a removal
// can be repeated without harm.
TEST(LinuxFirewall, NftablesRemovesOnlyItsOwnRuleAndAnAbsentOneSucceeds) {
  const auto out =
      runInNamespaces(kDroppingRuleset,
                      {request("192.168.1.20", 443, false, true), request("192.168.1.20", 443, false, false),
                       request("192.168.1.20", 443, false, false)},
                      "nft list ruleset");
  EXPECT_EQ(count(out, "exit=0"), 3) << out;
  const auto ruleset = after(out, "---\n");
  EXPECT_EQ(count(ruleset, "QuorvelinLocal"), 0) << ruleset;
  EXPECT_EQ(count(ruleset, "tcp dport 22 accept"), 1) << ruleset;
  // One policy each for the input and the forward chain, which shows that removing the rule left
  // the chains as they were.
  EXPECT_EQ(count(ruleset, "policy drop"), 2) << ruleset;
}

// With an empty ruleset nothing blocks the port, so the helper has no rule to add and reports
// success.
TEST(LinuxFirewall, NoFilteringFirewallMeansSuccessWithoutChange) {
  const auto out = runInNamespaces("nft flush ruleset", {request("192.168.1.20", 443, false, true)},
                                   "nft list ruleset | wc -l");
  // The expected text runs across the line break into "exit=0", which ties the message and the
  // exit code to the same run.
  EXPECT_NE(out.find("No firewall filters incoming connections; nothing to change.\nexit=0"),
            std::string::npos)
      << out;
  // No lines at all: the helper did not create a table or chain of its own.
  EXPECT_EQ(after(out, "---\n"), "0\n");
}

// After the additions the rule is deleted with ufw itself, and only then is the helper asked twice
// to remove it, so both removals meet a rule that is already gone. The sed command turns the
// request's last line from "add" into "remove".
TEST(LinuxFirewall, UfwWhenActiveWithTheNameAsComment) {
  const auto add = request("192.168.1.20", 443, false, true);
  const auto out = runInNamespaces(
      "ufw --force enable >/dev/null", {add, add, request("2001:db8::7", 53, true, true, kOtherId)},
      "ufw status; echo ---; ufw delete allow proto tcp to 192.168.1.20 port 443 >/dev/null;"
      "printf '%s' \"$R0\" | sed 's/add$/remove/' | \"$QV\" --manage-firewall; "
      "printf '%s' \"$R0\" | sed 's/add$/remove/' | \"$QV\" --manage-firewall; echo ---; "
      "ufw status");
  // Only the three additions print an "exit=" line; the removals in the inspection part do not.
  EXPECT_EQ(count(out, "exit=0"), 3) << out;
  // Starts at the first separator, unlike `after`, because the listing with the rules still in
  // place comes before the second one.
  const auto status = out.substr(out.find("---\n"));
  EXPECT_TRUE(
      std::regex_search(status, std::regex("192\\.168\\.1\\.20 443/tcp +ALLOW +Anywhere +# " + kName)))
      << status;
  EXPECT_TRUE(std::regex_search(
      status, std::regex("2001:db8::7 53/udp +ALLOW +Anywhere \\(v6\\) +# QuorvelinLocal-" + kOtherId)))
      << status;
  EXPECT_EQ(count(after(out, "---\n"), "192.168.1.20"), 0) << out;
}

TEST(LinuxFirewall, FirewalldThroughFirewallCmd) {
  const std::string standIn =
      "mkdir -p \"$T/bin\" \"$T/services\"\n"
      "cat >\"$T/bin/firewall-cmd\" <<'EOF'\n"
      "#!/bin/bash\n"
      "echo \"$*\" >>\"$STATE/calls\"\n"
      "case \"$*\" in\n"
      "  --state) echo running ;;\n"
      "  *--info-service=*) [[ -e \"$STATE/services/${2#--info-service=}\" ]] || exit 101 ;;\n"
      "  *--new-service=*) touch \"$STATE/services/${2#--new-service=}\" ;;\n"
      "  *--delete-service=*) rm \"$STATE/services/${2#--delete-service=}\" ;;\n"
      "esac\n"
      "EOF\n"
      "chmod +x \"$T/bin/firewall-cmd\"\nexport STATE=$T PATH=$T/bin:$PATH\n" +
      std::string(kDroppingRuleset);
  const auto add = request("192.168.1.20", 443, false, true);
  const auto remove = request("192.168.1.20", 443, false, false);
  const auto out =
      runInNamespaces(standIn, {add, add, remove}, "cat \"$T/calls\"; ls \"$T/services\"; nft list ruleset");
  EXPECT_EQ(count(out, "exit=0"), 3) << out;
  // The rich rule refers to a service instead of a port; the port and protocol are attached to
  // that service by --add-port.
  const std::string rich =
      "rule family=\"ipv4\" destination address=\"192.168.1.20\" service name=\"" + kName + "\" accept";
  // The text up to "table" holds the call log and then the listing of the services directory, so a
  // service left behind would show as an extra line at the end. The first add creates the service,
  // the second finds it and only repeats the rich rule, and the removal drops the rule before the
  // service it names. Each change ends in one --reload, since --permanent alone does not alter the
  // running firewall.
  EXPECT_EQ(after(out, "---\n").substr(0, after(out, "---\n").find("table")),
            "--state\n--permanent --info-service=" + kName + "\n--permanent --new-service=" + kName +
                "\n--permanent --service=" + kName +
                " --add-port=443/tcp\n--permanent --add-rich-rule=" + rich +
                "\n--reload\n"
                "--state\n--permanent --info-service=" +
                kName + "\n--permanent --add-rich-rule=" + rich +
                "\n--reload\n"
                "--state\n--permanent --info-service=" +
                kName + "\n--permanent --remove-rich-rule=" + rich +
                "\n--permanent --delete-service=" + kName + "\n--reload\n");
  EXPECT_EQ(count(after(out, "table inet filter"), "QuorvelinLocal"), 0) << out;  // nftables left alone
}

TEST(LinuxFirewall, HelperRefusesNonRootAndBadRequests) {
  // The request is a valid one, so the refusal can only come from the user id.
  auto asNobody = process::run(
      {.program = "setpriv",
       .args = {"--reuid=65534", "--regid=65534", "--clear-groups", QV_BINARY, "--manage-firewall"},
       .stdinData = request("192.168.1.20", 443, false, true)});
  EXPECT_EQ(asNobody.exitCode, 1);
  EXPECT_EQ(asNobody.err, "Error: The firewall helper must run as root.\n");
  // The id field closes a quote and carries a command of its own. The parser has to reject it as a
  // whole, because this run takes place outside the namespaces.
  auto bad = process::run({.program = QV_BINARY,
                           .args = {"--manage-firewall"},
                           .stdinData = "x'; nft flush ruleset; '\n10.0.0.1\n80\ntcp\nadd\n"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err, "Error: Invalid firewall change request\n");
}

// Runs the controller's side of a change as user 65534 in a child process whose PATH is `path`
// alone; returns "done" or the error it failed with.
std::string changeAsUnprivileged(const FirewallChange& change, const std::string& path) {
  // A child process is used because dropping all three user ids cannot be undone, and the
  // remaining tests still need root. The outcome comes back as text through the pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string outcome;
    // Groups go first and the user id last: once the process is no longer root it may not change
    // its groups. Setting the real, effective and saved ids together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      outcome = "(could not leave root)";
    } else {
      ::setenv("PATH", path.c_str(), 1);
      try {
        // Created after the fork and the change of user, so whatever it starts runs as 65534 with
        // the replaced PATH.
        Runtime runtime;
        runtime.run([&change]() -> awaitable<int> {
          co_await changeFirewall(change);
          co_return 0;
        });
        outcome = "done";
      } catch (const std::exception& e) {
        // The exception's text is what the controller would report, and the test compares it word
        // for word.
        outcome = e.what();
      }
    }
    (void)!::write(fds[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string outcome;
  char buf[4096];
  // Reads until end of file, which arrives only because the parent has closed its own write end
  // above; the child's copy closes when it exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    outcome.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return outcome;
}

// A missing file reads as empty text, so a record that was not written fails the comparison
// instead of throwing.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LinuxFirewall, WithoutRootTheChangeGoesThroughPkexecAndAFailureSaysHowToProceed) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-pkexec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  // records its arguments and standard input, writes `$PKEXEC_ERR` to stderr, exits `$PKEXEC_EXIT`
  {
    // The inner scope closes the file before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream standIn(dir / "bin" / "pkexec");
    standIn << "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"" << dir.string() << "/args\"\ncat >\"" << dir.string()
            << "/stdin\"\nprintf '%s' \"$PKEXEC_ERR\" >&2\nexit \"$PKEXEC_EXIT\"\n";
  }
  // User 65534 falls under "others" and needs read as well as execute permission, because the
  // shell opens the script to read it.
  std::filesystem::permissions(dir / "bin" / "pkexec",
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  const FirewallChange change{.publicationId = kId,
                              .localAddress = ip::make_address("192.168.1.20"),
                              .localPort = 443,
                              .udp = false,
                              .add = true};
  // Port, protocol and address are taken from the change, so the user can open the port by hand
  // from the message alone.
  const std::string noAgent =
      "The firewall change needs administrator rights and no authentication agent could ask for them. Run "
      "Quorvelin Local as root, or allow 443/tcp on 192.168.1.20 in the host firewall yourself and publish "
      "without the firewall option.";
  struct Case {
    std::string what, exitCode, stderrText, path, outcome;
  };
  const auto bin = (dir / "bin").string() + ":/usr/bin:/bin";
  // Exit codes 126 and 127 get messages of their own, while another failure passes on the helper's
  // error text without its final newline. In the fourth case the PATH holds an empty directory, so
  // the "0" is not used and the result equals that of a missing agent.
  for (const auto& c : std::vector<Case>{
           {"elevated", "0", "", bin, "done"},
           {"declined", "126", "", bin, "The firewall change was not authorised."},
           {"no authentication agent", "127", "", bin, noAgent},
           {"no pkexec at all", "0", "", (dir / "empty").string(), noAgent},
           {"the helper failed", "1", "Error: nft failed: no such table\n", bin,
            "Error: nft failed: no such table"},
       }) {
    SCOPED_TRACE(c.what);
    // Records of the previous case would otherwise satisfy the checks below.
    std::filesystem::remove(dir / "args");
    std::filesystem::remove(dir / "stdin");
    ::setenv("PKEXEC_EXIT", c.exitCode.c_str(), 1);
    ::setenv("PKEXEC_ERR", c.stderrText.c_str(), 1);
    EXPECT_EQ(changeAsUnprivileged(change, c.path), c.outcome);
    if (c.path == bin) {
      // the helper is this very program, handed the request on standard input
      EXPECT_EQ(fileText(dir / "args"),
                std::filesystem::read_symlink("/proc/self/exe").string() + "\n--manage-firewall\n");
      EXPECT_EQ(fileText(dir / "stdin"), encodeFirewallRequest(change));
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "args"));
    }
  }
  ::unsetenv("PKEXEC_EXIT");
  ::unsetenv("PKEXEC_ERR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::network
