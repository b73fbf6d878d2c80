// Routes every edition serves without the engine (/health) and the local edition's routes:
// the identity proof, the transport report, the template catalog and resolve.
#pragma once

#include "api/pipeline.hpp"

namespace qv::agent {

struct LocalSettings {
  std::string credential;
  std::string transport;  // reported verbatim
  std::string arch;       // the processor, as uname -m names it
};

void addHealthRoute(Api& api);
void addLocalRoutes(Api& api, LocalSettings settings);

}  // namespace qv::agent
