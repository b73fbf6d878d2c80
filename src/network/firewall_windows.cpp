// The PowerShell texts of a firewall change and the Linux helper's request format; on Windows
// also the change itself, through an elevated PowerShell.
#include "network/firewall.hpp"

#ifdef _WIN32
#include "qv/error.hpp"
#include "qv/process.hpp"
#endif

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qv::network {

namespace {

constexpr std::string_view kRulePrefix = "QuorvelinLocal-";
// Counted in code points, not bytes, because failureMessage cuts the decoded text.
constexpr std::size_t kMessageLimit = 600;

bool isHex(char c) {
  // isxdigit is undefined for negative values other than EOF, and a plain char above 0x7f can be
  // negative, hence the cast.
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Decodes UTF-8 into code points, each malformed sequence becoming U+FFFD.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many continuation bytes follow; -1 marks a byte that cannot start a
    // sequence, such as a stray 0x82.
    const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1f) : extra == 2 ? (c & 0x0f) : (c & 0x07);
    // The last byte of the sequence must lie inside the text, so input cut off in the middle is
    // rejected without reading past the end.
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (next & 0xc0) == 0x80;
      // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (next & 0x3f);
    }
    // The smallest code point that needs each length. Anything lower is an overlong form: C0 80
    // decodes to 0, below 0x80, and is refused. Surrogates and values above 0x10ffff are refused
    // too.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[std::max(extra, 0)] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    out.push_back(ok ? cp : U'\uFFFD');
    // After a failure only one byte is skipped, so good text right behind it survives: E2 82 41
    // gives two U+FFFD and then "A".
    i += ok ? static_cast<std::size_t>(extra) + 1 : 1;
  }
  return out;
}

std::string encodeUtf8(std::u32string_view text) {
  // The reverse of decodeUtf8, with the length chosen by the size of the code point. 0x20AC falls
  // in the three-byte range and gives E2 82 AC.
  std::string out;
  for (const char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

bool isSpace(char32_t c) {
  // The range from tab to carriage return takes in line feed, vertical tab and form feed; 0x85 is
  // the next-line character and 0xa0 the no-break space.
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xa0;
}

}  // namespace

std::expected<std::string, std::string> firewallRuleName(std::string_view id) {
  std::string canonical;
  if (id.size() == 36) {
    for (std::size_t i = 0; i < id.size(); ++i) {
      // Dashes belong at exactly these four places and hex digits everywhere else, so the name
      // cannot hold a quote, space or line break that a script or rule would misread.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? id[i] != '-' : !isHex(id[i])) return std::unexpected("Invalid publication id: not a UUID");
      // Lower case makes one name of both spellings, so a removal finds the rule whichever case
      // the add was given.
      canonical.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(id[i]))));
    }
  } else {
    return std::unexpected("Invalid publication id: a UUID has 36 characters, found " +
                           std::to_string(id.size()));
  }
  return std::string(kRulePrefix) + canonical;
}

std::expected<std::string, std::string> windowsFirewallScript(const FirewallChange& change) {
  const auto name = firewallRuleName(change.publicationId);
  if (!name) return std::unexpected(name.error());
  const std::string protocol = change.udp ? "udp" : "tcp";
  std::string script = "$ErrorActionPreference='Stop';";
  // Both scripts look for the rule by name first, so adding twice or removing a rule that is gone
  // does nothing and still succeeds.
  if (change.add) {
    script += "if (-not(Get-NetFirewallRule -Name '" + *name +
              "' -ErrorAction SilentlyContinue)) {New-NetFirewallRule -Name '" + *name + "' -DisplayName '" +
              *name + "' -Direction Inbound -Action Allow -Protocol " + protocol + " -LocalAddress '" +
              change.localAddress.to_string() + "' -LocalPort " + std::to_string(change.localPort) +
              " -ErrorAction Stop}";
  } else {
    script += "if(Get-NetFirewallRule -Name '" + *name +
              "' -ErrorAction SilentlyContinue){Remove-NetFirewallRule -Name '" + *name +
              "' -ErrorAction Stop}";
  }
  return script;
}

std::vector<std::string> elevatedPowerShellArguments(std::string_view encoded) {
  // The encoded text is Base64 and so has no single quote that could end the argument list early.
  // -Wait and the final exit hand the elevated script's exit code back to the caller.
  return {
      "-NoProfile", "-Command",
      "$p=Start-Process powershell.exe -Verb RunAs -Wait -PassThru -ArgumentList '-NoProfile -NonInteractive "
      "-EncodedCommand " +
          std::string(encoded) + "';exit $p.ExitCode"};
}

std::string failureMessage(std::string_view capturedStderr) {
  auto text = decodeUtf8(capturedStderr);
  std::u32string_view view(text);
  while (!view.empty() && isSpace(view.front())) view.remove_prefix(1);
  while (!view.empty() && isSpace(view.back())) view.remove_suffix(1);
  // Trimming comes before the cut, so leading blank lines do not use up the limit. Cutting between
  // code points never splits a character.
  return encodeUtf8(view.substr(0, kMessageLimit));
}

std::string encodeFirewallRequest(const FirewallChange& change) {
  return change.publicationId + "\n" + change.localAddress.to_string() + "\n" +
         std::to_string(change.localPort) + "\n" + (change.udp ? "udp" : "tcp") + "\n" +
         (change.add ? "add" : "remove") + "\n";
}

std::expected<FirewallChange, std::string> parseFirewallRequest(std::string_view text) {
  std::vector<std::string_view> lines;
  // The newline after the last field leaves empty text and ends the loop, so it adds no sixth
  // line; a last line without one is accepted as well.
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  const auto invalid = std::unexpected(std::string("Invalid firewall change request"));
  if (lines.size() != 5) return invalid;
  FirewallChange change;
  // The id is checked but kept as it was sent; firewallRuleName puts it in lower case again when
  // the rule is named.
  if (!firewallRuleName(lines[0])) return invalid;
  change.publicationId = std::string(lines[0]);
  boost::system::error_code ec;
  change.localAddress = boost::asio::ip::make_address(std::string(lines[1]), ec);
  // from_chars reports a number too large for 16 bits, such as 65536, as an error. It stops at the
  // first other character, so the end must be compared too, or "80x" would pass as 80.
  const auto [end, err] =
      std::from_chars(lines[2].data(), lines[2].data() + lines[2].size(), change.localPort);
  if (ec || err != std::errc{} || end != lines[2].data() + lines[2].size() || change.localPort == 0)
    return invalid;
  if (lines[3] != "tcp" && lines[3] != "udp") return invalid;
  if (lines[4] != "add" && lines[4] != "remove") return invalid;
  change.udp = lines[3] == "udp";
  change.add = lines[4] == "add";
  return change;
}

#ifdef _WIN32
// Windows makes each change through the elevation prompt, never through this helper.
int runFirewallHelper() {
  throw Error("The firewall helper needs OS administrator privileges.");
}

awaitable<void> changeFirewall(FirewallChange change) {
  const auto script = windowsFirewallScript(change);
  if (!script) throw Error(script.error());
  const std::vector<std::string> args = elevatedPowerShellArguments(encodePowerShellCommand(*script));
  // by reference: GCC 12 destroys the captures of a lambda made inside co_await twice
  const auto result = co_await offload([&args] {
    // An elevation prompt waits for a person, but not forever.
    return process::run({.program = "powershell.exe", .args = args, .timeLimit = std::chrono::minutes(5)});
  });
  if (result.exitCode != 0) throw Error(failureMessage(result.err));
}
#endif

}  // namespace qv::network
