// Windows text conversions and system error texts for the Windows edition's platform code;
// empty on other systems.
#pragma once

#ifdef _WIN32

#include "qv/error.hpp"

#include <string>
#include <string_view>

namespace qv::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);  // invalid UTF-16 becomes U+FFFD

// The system's text for a Windows error code (FormatMessageW), without the trailing line break.
std::string systemText(unsigned long code);
// "<system text> (os error N)", the form the command line shows for a system failure.
Error systemError(unsigned long code);
Error lastError();  // systemError(GetLastError())

}  // namespace qv::win32

#endif
