// One line per event on standard error: time, module, message. Never pass secrets here.
#pragma once

#include <string_view>

namespace qv::log {
void line(std::string_view module, std::string_view message);
}
