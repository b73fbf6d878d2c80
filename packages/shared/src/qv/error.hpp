// The control plane's one failure type: a message written for the user, an optional wrapped
// cause, and the HTTP status an API handler answers with. Messages pass up unchanged.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <system_error>

namespace qv {

class Error : public std::exception {
 public:
  explicit Error(std::string message, int status = 400);
  Error(std::string message, const Error& cause, int status = 400);

  // "<system text> (os error N)", the form the command line shows for a system failure.
  static Error fromSystem(const std::error_code& ec);
  static Error fromErrno(int err);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  int status() const noexcept { return status_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // The message followed by the text of every cause, each after ": ".
  std::string chain() const;

 private:
  std::string message_;
  int status_;
  std::shared_ptr<const Error> cause_;
};

// "Error: <message>", and for a wrapped cause an empty line, "Caused by:" and the cause
// indented; ends with a line feed.
std::string consoleText(const Error& error);

// The API errors every dashboard route shares.
namespace api {
Error unauthorised();
Error forbidden();
Error notFound();
Error tooManyRequests();
}  // namespace api

}  // namespace qv
