/*
 * Accepts header text made of printable ASCII and tabs, an empty value included.
 */
#include "qv/header_text.hpp"

namespace qv::http {

bool isVisibleText(std::string_view value) {
  for (unsigned char ch : value)
    if (ch != '\t' && (ch < 0x20 || ch > 0x7e)) return false;
  return true;
}

}  // namespace qv::http
