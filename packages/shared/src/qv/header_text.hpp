// Rules for reading HTTP header values that both the request gate and the session check apply,
// so that the two never disagree about which values count as readable.
#pragma once

#include <string_view>

namespace qv::http {

// Header text made of visible ASCII (and tab).
bool isVisibleText(std::string_view value);

}  // namespace qv::http
