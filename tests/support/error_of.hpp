// The message of the qv::Error an action throws, or "(no error)".
#pragma once

#include "qv/error.hpp"

#include <string>

namespace qv::testing {

std::string errorOf(auto&& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

}  // namespace qv::testing
