// Texts handed to Windows PowerShell: values embedded as single-quoted literals, and scripts
// passed as -EncodedCommand.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The value as a single-quoted PowerShell literal. PowerShell also ends such a literal at the
// typographic single quotes (U+2018-U+201B), so every one of them is doubled as well.
std::string powerShellLiteral(std::string_view value);

// UTF-16LE, then standard Base64 with padding, as -EncodedCommand expects. Invalid UTF-8 becomes
// U+FFFD.
std::string encodePowerShellCommand(std::string_view script);

}  // namespace qv
