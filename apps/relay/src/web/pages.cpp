/*
 * Builds the relay's HTML pages as strings, without I/O or shared state. Each public page function
 * assembles a body from small helpers and hands it to document, which adds the head and the inline
 * style. Text values go through escape at the point where they enter markup, while helper results
 * are finished markup and must not be escaped again. The csrf value is supplied by the caller and
 * travels back as a hidden field in the forms of signed-in pages.
 */
#include "web/pages.hpp"

namespace qv::relay::pages {

namespace {

constexpr std::string_view kStyle =
    "body{font-family:system-ui,sans-serif;max-width:44rem;margin:2rem auto;padding:0 1rem;color:#1d2330}"
    "h1{font-size:1.4rem}table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:.3rem .5rem;"
    "border-bottom:1px solid #dde}input{font:inherit;padding:.3rem}button{font:inherit;padding:.3rem .8rem}"
    ".message{background:#fff3d6;padding:.5rem .8rem;border-radius:4px}.muted{color:#667}"
    "header{display:flex;justify-content:space-between;align-items:center}";

// The title is plain text and is escaped here; the body is inserted as it stands, so callers must
// have escaped every value in it.
std::string document(const std::string& title, const std::string& body) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width\"><title>" +
         escape(title) + " · Quorvelin relay</title><style>" + std::string(kStyle) + "</style></head><body>" +
         body + "</body></html>";
}

std::string messageBlock(const std::string& message) {
  // An empty message yields no element, so pages can add this block unconditionally.
  return message.empty() ? "" : "<p class=\"message\" role=\"alert\">" + escape(message) + "</p>";
}

// Only the value is escaped. The name goes in unchanged, so pass a literal, as the callers here
// do.
std::string hidden(std::string_view name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + escape(value) + "\">";
}

// Signing out is a POST form rather than a link, so that it can carry the csrf field.
std::string header(const Account& account, const std::string& csrf) {
  return "<header><p><a href=\"/\">Quorvelin relay</a></p><form method=\"post\" action=\"/logout\">" +
         hidden("csrf", csrf) + "<span class=\"muted\">" + escape(account.name) +
         "</span> <button>Sign out</button></form></header>";
}

std::string slotTable(const InstallationView& view) {
  if (view.slots.empty())
    return "<p class=\"muted\">No rule of this installation has reached the relay yet.</p>";
  std::string out =
      "<table><tr><th>Slot</th><th>Protocol</th><th>Public address</th><th>State</th><th>Flows</th></tr>";
  for (const auto& s : view.slots) {
    // Numbers need no escaping, and the protocol is only compared, never printed: anything other
    // than "tcp" shows as UDP.
    out += "<tr><td>" + std::to_string(s.slot) + "</td><td>" + (s.protocol == "tcp" ? "TCP" : "UDP") +
           "</td><td>" + escape(view.publicHost) + ":" + std::to_string(s.port) + "</td><td>" +
           (s.connected ? "Connected" : "Waiting for the installation") + "</td><td>" +
           std::to_string(s.flows) + "</td></tr>";
  }
  return out + "</table>";
}

}  // namespace

// A single pass over the input, so the ampersands it produces are not escaped again: a<b&c becomes
// a&lt;b&amp;c. Both quote characters are covered, which lets the result stand inside a quoted
// attribute. Other bytes, including those of UTF-8 sequences, pass through unchanged.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The next value rides in a hidden field so that it returns with the login request.
std::string signIn(const std::string& next, const std::string& message) {
  return document("Sign in", "<h1>Sign in to the Quorvelin relay</h1>" + messageBlock(message) +
                                 "<form method=\"post\" action=\"/login\">" + hidden("next", next) +
                                 "<p><label>Username<br><input name=\"username\" autocomplete=\"username\" "
                                 "required></label></p><p><label>Password<br><input name=\"password\" "
                                 "type=\"password\" autocomplete=\"current-password\" required></label></p>"
                                 "<p><button>Sign in</button></p></form>");
}

std::string home(const Account& account, const std::vector<Link>& links, const std::string& csrf) {
  std::string body = header(account, csrf) + "<h1>Linked installations</h1>";
  if (links.empty()) {
    body +=
        "<p class=\"muted\">No installation is linked to this account. Open the relay page from an "
        "installation's dashboard to pair it.</p>";
  }
  for (const auto& link : links) {
    // The address carries the whole identifier, the label just its first 12 characters. Cutting
    // before escaping matters: the other way round could split an entity such as &amp; in the
    // middle. A shorter identifier is shown whole.
    body += "<p><a href=\"/local/proxy?installation=" + escape(link.installation) + "\">Installation " +
            escape(link.installation.substr(0, 12)) + "…</a></p>";
  }
  return document("Installations", body);
}

std::string installation(const Account& account, const InstallationView& view, const std::string& csrf) {
  std::string body = header(account, csrf) + "<h1>Installation " + escape(view.installation.substr(0, 12)) +
                     "…</h1>" + messageBlock(view.message);
  // A set link ends the page here with the slot table and disconnect form; the pairing form below
  // is for the remaining cases.
  if (view.link) {
    body += "<p>Linked to your account. Connection <code>" + escape(view.link->connection) + "</code>.</p>" +
            slotTable(view) + "<form method=\"post\" action=\"/local/proxy/disconnect\">" +
            hidden("csrf", csrf) + hidden("installation", view.installation) +
            "<p><button>Disconnect this installation</button></p></form>";
    return document("Installation", body);
  }
  // This only adds a sentence; the pairing form still follows.
  if (view.otherAccount) body += "<p>This installation is linked to another account.</p>";
  body += "<form method=\"post\" action=\"/local/proxy/pair\">" + hidden("csrf", csrf) +
          hidden("installation", view.installation) +
          "<p><label>Pairing code shown by the installation<br><input name=\"code\" autocomplete=\"off\" "
          "required maxlength=\"16\"></label></p><p><button>Link to my account</button></p></form>";
  return document("Installation", body);
}

// Takes plain text for both arguments. The title is passed on unescaped because document escapes
// it itself; doing so beforehand would show entities in the browser's title.
std::string notice(const std::string& title, const std::string& text) {
  return document(title,
                  "<h1>" + escape(title) + "</h1><p>" + escape(text) + "</p><p><a href=\"/\">Back</a></p>");
}

}  // namespace qv::relay::pages
