// Where and in which form the one logger (qv/log.hpp) writes: the controller keeps one text line
// per event on standard error; the agent chooses JSON lines on standard output at start-up.
#pragma once

#include <boost/json/object.hpp>

namespace qv::log {

enum class Format {
  text,       // "<time> <module> <message>" on standard error (the default)
  jsonLines,  // {"time": ..., "level": "info", "module": ..., "msg": ...} on standard output
};

// Chosen once at start-up, before other threads log.
void setFormat(Format format);

// An event given as fields: in JSON lines the fields after "time"; as text, module "event" and
// the fields serialised. Never pass secrets here.
void fields(const boost::json::object& fields);

}  // namespace qv::log
