// One line per event: time, module, message; text on standard error, or JSON lines on standard
// output once the program chose that format (log_output.hpp). Never pass secrets here.
#pragma once

#include <string_view>

namespace qv::log {
void line(std::string_view module, std::string_view message);
}
