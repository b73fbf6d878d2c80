// JSON text written straight into a string, for large replies where building a value tree and
// serialising it costs more than the text itself. Escapes as Boost.JSON's serializer does, so a
// reply reads the same whichever way it was made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::jsonw {

// `text` (UTF-8) as a quoted JSON string.
void appendString(std::string& out, std::string_view text);
void appendNumber(std::string& out, std::int64_t value);

}  // namespace qv::jsonw
