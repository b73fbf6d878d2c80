#include "qv/error.hpp"

#include <cstring>
#include <vector>

namespace qv {

Error::Error(std::string message, int status) : message_(std::move(message)), status_(status) {}

Error::Error(std::string message, const Error& cause, int status)
    : message_(std::move(message)), status_(status), cause_(std::make_shared<const Error>(cause)) {}

Error Error::fromSystem(const std::error_code& ec) {
  // Only operating-system codes carry a number the user can look up; library codes (TLS,
  // resolver, end of stream) read better as their text alone.
  const std::string_view category = ec.category().name();
#ifdef _WIN32
  // Windows' system category holds Win32 and Winsock codes, whose texts come from the system.
  if (category == "system") return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
#endif
  if (category == "system" || category == "generic") return fromErrno(ec.value());
  return Error(ec.message());
}

Error Error::fromErrno(int err) {
  char buffer[256];
#ifdef _WIN32
  const char* text = strerror_s(buffer, sizeof buffer, err) == 0 ? buffer : "unknown error";
#else
  // GNU strerror_r returns the text, which may not be in buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
#endif
  return Error(std::string(text) + " (os error " + std::to_string(err) + ")");
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c; c = c->cause()) out += ": " + c->message();
  return out;
}

std::string consoleText(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  std::vector<const Error*> causes;
  for (const Error* c = error.cause(); c; c = c->cause()) causes.push_back(c);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) return out + "    " + causes[0]->message() + "\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += "    " + std::to_string(i) + ": " + causes[i]->message() + "\n";
  }
  return out;
}

namespace api {
Error unauthorised() {
  return Error("Please sign in with your local username and password.", 401);
}
Error forbidden() {
  return Error("You do not have access to this operation.", 403);
}
Error notFound() {
  return Error("This resource does not exist.", 404);
}
Error tooManyRequests() {
  return Error("Too many requests. Try again in a minute.", 429);
}
}  // namespace api

}  // namespace qv
