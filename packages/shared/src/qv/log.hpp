// One line per event: time, module, message; text on standard error, or JSON lines on standard
// output once the program chose that format (log_output.hpp). Never pass secrets here.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace qv::log {
void line(std::string_view module, std::string_view message);

// The completion of a detached task (co_spawn): nothing awaits it, so an escaped exception is
// logged here as "<what>: <reason>" under the module, or as "<what>" when it has no text.
struct TaskEnd {
  std::string module;
  std::string what;
  void operator()(std::exception_ptr failure) const;
};
}  // namespace qv::log
