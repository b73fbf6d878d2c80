// The template catalog as the program sees it, and resolution of a filled-in template into a
// project specification.
#pragma once

#include "presets/presets.hpp"

#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace qv::agent::presets {

// The processor name as uname reports it ("x86_64", "aarch64").
std::string hostArch();

// Every template that runs on this processor, in picker order.
boost::json::array catalog(std::string_view arch);

// The form rules over one field list: defaults, required fields, offered options, checkboxes
// stored as "on"/"off". Values of keys that are not fields are dropped.
Values storeValues(const std::vector<Field>& fields, const Values& sent);

// Body {key, values, publicPort}; throws qv::Error with status 400 on any refusal.
boost::json::object resolve(const boost::json::value& body, std::string_view arch);

}  // namespace qv::agent::presets
