// The texts of the Windows data directory protection, kept free of Windows calls so that every
// build checks them.
#include "platform/platform.hpp"

namespace qv::platform {

std::optional<std::string> parseWhoamiSid(std::string_view output) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = output.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  output = output.substr(first, output.find_last_not_of(kSpace) - first + 1);
  while (!output.empty() && output.front() == '"') output.remove_prefix(1);
  while (!output.empty() && output.back() == '"') output.remove_suffix(1);
  auto separator = output.rfind("\",\"");
  std::string_view sid = separator == std::string_view::npos ? output : output.substr(separator + 3);
  if (!sid.starts_with("S-1-")) return std::nullopt;
  for (char c : sid) {
    if (c != 'S' && c != '-' && (c < '0' || c > '9')) return std::nullopt;
  }
  return std::string(sid);
}

// Drops inherited entries and gives full control, passed on to files and subfolders, to the user,
// Local System (S-1-5-18) and the Administrators group (S-1-5-32-544). The star marks a SID
// instead of a name, since account names vary with the Windows language.
std::vector<std::string> icaclsArguments(const std::string& dir, const std::string& sid) {
  return {dir,
          "/inheritance:r",
          "/grant:r",
          "*" + sid + ":(OI)(CI)F",
          "*S-1-5-18:(OI)(CI)F",
          "*S-1-5-32-544:(OI)(CI)F"};
}

}  // namespace qv::platform
