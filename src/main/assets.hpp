// The dashboard's files, carried inside the executable at build time.
#pragma once

#include <string_view>

namespace qv::assets {
// The bytes of "index.html", "app.js", "style.css", "icon.svg", "xterm.js" or "xterm.css";
// empty for any other name.
std::string_view find(std::string_view name);
}  // namespace qv::assets
