#include "broker/policy.hpp"
#include "broker/schema_util.hpp"

namespace qv::broker {

using namespace schema;

// Only the limits creation sets: an update body can also carry devices, device rules and
// restart policies, which creation refuses.
Checked<json::object> checkUpdate(const json::value& value) {
  const json::object* body = value.if_object();
  if (!body) return std::unexpected(Refusal{"body"});
  if (auto f = onlyKeys(*body, {"Memory", "MemorySwap", "NanoCpus", "PidsLimit"}, ""))
    return std::unexpected(*f);
  json::object out;
  for (const ResourceLimit& l : kResourceLimits) {
    const json::value* v = body->if_contains(l.key);
    std::int64_t n = 0;
    if (!v) continue;
    if (!integerIn(*v, l.lo, l.hi, n)) return std::unexpected(Refusal{std::string(l.key)});
    out[l.key] = n;
  }
  // No swap: the memory-plus-swap limit is the memory limit, never set on its own.
  if (const json::value* memory = out.if_contains("Memory")) {
    out["MemorySwap"] = *memory;
  } else if (body->contains("MemorySwap")) {
    return std::unexpected(Refusal{"MemorySwap"});
  }
  return out;
}

}  // namespace qv::broker
