/*
 * Turns the argument list into an Options value and works out the base URL that the relay is
 * reached under. parseOptions walks the arguments once: takeOption consumes each option with its
 * value, wherever it stands, and the words left over select the command. Only `serve` then goes
 * through checkServe, which tests the options against each other after all of them are known. Bad
 * input at any step is thrown as an Error, so a returned Options has passed the checks for its
 * mode.
 */
#include "cli/options.hpp"

#include "qv/error.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url.hpp>

#include <unistd.h>

#include <charconv>

namespace qv::relay {

const char* const kUsage = R"(Usage:
  quorvelin-relay serve [options]
  quorvelin-relay account add NAME [--data-dir DIR]
  quorvelin-relay account pair NAME CODE [--data-dir DIR]
  quorvelin-relay --help | --version

The relay gateway and account service that Quorvelin Local installations link to
(QUORVELIN_PROXY_ORIGIN=<the relay's origin>). Installations pair with an account, then publish
ports through it: each slot of an installation gets a public TCP or UDP port that it keeps.

serve options:
  --data-dir DIR         where accounts, links and kept ports live (default $QUORVELIN_RELAY_DATA,
                         else /var/lib/quorvelin-relay as root, else ~/.local/share/quorvelin-relay)
  --listen ADDRESS:PORT  the account service, site and gateway (default 127.0.0.1:18760);
                         without TLS only a loopback address is allowed (a TLS proxy in front)
  --tls-cert FILE        certificate chain (PEM) to serve HTTPS with; reread on SIGHUP
  --tls-key FILE         its private key (PEM)
  --origin URL           the relay's address as installations and browsers reach it, ending in
                         "/" (default https://PUBLIC-HOST:PORT/ with TLS, else
                         http://ADDRESS:PORT/); set it behind a TLS proxy
  --public-host HOST     the host name or address of the public ports, as shown to
                         installations (default: the origin's host)
  --public-bind ADDRESS  the address the public ports listen on (default 0.0.0.0)
  --ports FIRST-LAST     the range public ports come from (default 40000-40999)
  --udp-idle SECONDS     a UDP peer that sends and receives nothing this long loses its flow
                         (default 60)
  --flow-claim SECONDS   an announced flow that the installation does not open this soon is
                         dropped with its public connection (default 10)
  --flow-idle SECONDS    a TCP flow that carried nothing this long is ended when its slot is
                         full and a public connection waits for a place (default 60)
  --threads N            I/O threads (default 1: handing work between threads cost more than a
                         flow's own work in the benchmark; more pays only with many busy flows)

account add NAME         adds an account and prints its generated password once
account pair NAME CODE   links the installation that showed CODE to the account NAME

Signals: SIGTERM and SIGINT stop the relay cleanly; SIGHUP rereads the TLS files.
)";

namespace {

// The whole text must be digits in range: "80x" stops before the end, an empty text fails to
// parse, and "0" or "70000" fails the bounds. The options counted in seconds and --threads are
// read here too, so they share the range 1 to 65535.
int parsePort(std::string_view text, const std::string& what) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
    throw Error(what + " must be a port number from 1 to 65535.");
  }
  return value;
}

// Splitting at the last colon keeps IPv6 addresses whole: "[::1]:18760" gives "[::1]" and 18760,
// and the brackets are then removed because make_address does not take them. The parsed address is
// discarded; the call only proves that the host is a literal address, so "localhost" is refused.
void parseListen(Options& o, const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw Error("--listen takes ADDRESS:PORT, for example 127.0.0.1:18760.");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) throw Error("--listen needs an IP address, not " + host + ".");
  o.listenHost = host;
  o.listenPort = parsePort(std::string_view(text).substr(colon + 1), "The --listen port");
}

// Equal ends are allowed and give a range of one port. A missing end, as in "40000-", is refused
// by parsePort.
void parseRange(Options& o, const std::string& text) {
  const auto dash = text.find('-');
  if (dash == std::string::npos) throw Error("--ports takes FIRST-LAST, for example 40000-40999.");
  o.firstPort = parsePort(std::string_view(text).substr(0, dash), "The first port");
  o.lastPort = parsePort(std::string_view(text).substr(dash + 1), "The last port");
  if (o.firstPort > o.lastPort) throw Error("--ports: the first port must not be above the last.");
}

// The first match wins: the relay's own variable, the fixed path for root, XDG_DATA_HOME, then
// HOME. A variable set to an empty text counts as unset.
std::filesystem::path defaultDataDir(const char* (*env)(const char*)) {
  if (const char* dir = env("QUORVELIN_RELAY_DATA"); dir && *dir) return dir;
  if (::geteuid() == 0) return "/var/lib/quorvelin-relay";
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "quorvelin-relay";
  const char* home = env("HOME");
  if (!home || !*home) throw Error("Choose a data directory with --data-dir.");
  return std::filesystem::path(home) / ".local/share/quorvelin-relay";
}

// Takes the option at args[i] (and its value); false when it is not one.
bool takeOption(Options& o, const std::vector<std::string>& args, std::size_t& i) {
  // The reference stays on the option's name when i moves on to the value below. The caller's loop
  // then steps past the value, so "--ports 1-2" uses up two arguments.
  const std::string& flag = args[i];
  static const std::vector<std::string> kValued = {
      "--data-dir", "--listen", "--public-host", "--public-bind", "--ports",   "--tls-cert",
      "--tls-key",  "--origin", "--udp-idle",    "--flow-claim",  "--threads", "--flow-idle"};
  // A new option needs an entry in this list and an assignment below; with the entry alone, its
  // value would be consumed and dropped.
  if (std::find(kValued.begin(), kValued.end(), flag) == kValued.end()) return false;
  if (i + 1 >= args.size()) throw Error(flag + " needs a value.");
  const std::string& value = args[++i];
  if (flag == "--data-dir") o.dataDir = value;
  if (flag == "--listen") parseListen(o, value);
  if (flag == "--public-host") o.publicHost = value;
  if (flag == "--public-bind") o.publicBind = value;
  if (flag == "--ports") parseRange(o, value);
  if (flag == "--tls-cert") o.tlsCert = value;
  if (flag == "--tls-key") o.tlsKey = value;
  if (flag == "--origin") o.origin = value;
  if (flag == "--udp-idle") o.udpIdleSeconds = parsePort(value, "--udp-idle");
  if (flag == "--flow-claim") o.flowClaimSeconds = parsePort(value, "--flow-claim");
  if (flag == "--flow-idle") o.flowIdleSeconds = parsePort(value, "--flow-idle");
  if (flag == "--threads") o.threads = parsePort(value, "--threads");
  return true;
}

// The closing call to originOf is made only for its exceptions, so that a relay without a usable
// address fails while the command line is read.
void checkServe(const Options& o) {
  if (o.tlsCert.empty() != o.tlsKey.empty()) throw Error("--tls-cert and --tls-key go together.");
  if (o.tlsCert.empty() && !isLoopbackHost(o.listenHost)) {
    throw Error(
        "Without --tls-cert and --tls-key the relay listens on a loopback address only; put a TLS "
        "proxy in front of it or give it a certificate.");
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(o.publicBind, ec);
  if (ec) throw Error("--public-bind needs an IP address, not " + o.publicBind + ".");
  (void)originOf(o);
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

std::string originOf(const Options& o) {
  if (!o.origin.empty()) {
    auto url = boost::urls::parse_absolute_uri(o.origin);
    if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->encoded_path() != "/" ||
        url->has_query() || url->has_fragment() || url->has_userinfo()) {
      throw Error(
          "--origin must be an http or https address whose path is \"/\", like https://relay.example.com/.");
    }
    return o.origin;
  }
  const bool tls = !o.tlsCert.empty();
  // Without TLS the listening address itself is used, which checkServe has limited to loopback.
  std::string host = tls ? o.publicHost : o.listenHost;
  if (host.empty()) throw Error("With TLS, name the relay's host with --public-host or --origin.");
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // Port 443 is left out under https only; over http the port is always written.
  const bool defaultPort = tls && o.listenPort == 443;
  return std::string(tls ? "https://" : "http://") + host +
         (defaultPort ? "" : ":" + std::to_string(o.listenPort)) + "/";
}

Options parseOptions(const std::vector<std::string>& args, const char* (*env)(const char*)) {
  Options o;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Returns a fresh Options, whose mode is help, whatever was read before. An invalid option
    // earlier in the list has already thrown by then.
    if (args[i] == "--help" || args[i] == "-h") return Options{};
    if (args[i] == "--version") {
      o.mode = Options::Mode::version;
      return o;
    }
    if (takeOption(o, args, i)) continue;
    if (args[i].starts_with("-")) throw Error("Unknown option " + args[i] + ". See quorvelin-relay --help.");
    words.push_back(args[i]);
  }
  // The environment is consulted only when --data-dir is absent, so a given directory works
  // without HOME.
  if (o.dataDir.empty()) o.dataDir = defaultDataDir(env);
  if (words.size() == 1 && words[0] == "serve") {
    o.mode = Options::Mode::serve;
    // This has to wait until the loop is done, since --tls-key may follow --listen.
    checkServe(o);
  } else if (words.size() == 3 && words[0] == "account" && words[1] == "add") {
    o.mode = Options::Mode::accountAdd;
    o.name = words[2];
  } else if (words.size() == 4 && words[0] == "account" && words[1] == "pair") {
    o.mode = Options::Mode::accountPair;
    o.name = words[2];
    // The code is kept as typed, without a check of its form here.
    o.code = words[3];
  } else {
    throw Error(words.empty() ? "Choose a command. See quorvelin-relay --help."
                              : "Unknown command. See quorvelin-relay --help.");
  }
  return o;
}

}  // namespace qv::relay
