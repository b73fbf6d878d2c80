// Helpers of the project tests: a controller whose runtime configuration is set through the
// install route (against whatever answers on the workload port), and the project routes.
#pragma once

#include "integration/harness.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <string>

namespace qv::test {

// Installs with this memory budget (MiB) and disk (GiB), waiting until the run has ended.
void configureRuntime(const Controller& c, const std::string& owner, int memory, int disk);

// POST /api/projects with a static-site body; the reply as it came.
Reply createProject(const Controller& c, const std::string& token, const std::string& name, int storage,
                    const boost::json::object& values = {});
// The id of a project that must be created.
std::string mustCreate(const Controller& c, const std::string& token, const std::string& name, int storage,
                       const boost::json::object& values = {});

// The page at 127.0.0.1:<port>, asked every 50 ms up to `attempts` times; "" when it never answers.
std::string sitePage(std::uint16_t port, int attempts = 200);

Reply act(const Controller& c, const std::string& token, const std::string& id, const std::string& action,
          const boost::json::object& body = {});

boost::json::array listProjects(const Controller& c, const std::string& token);
// The listed project of this id; fails the test when it is missing.
boost::json::object listed(const Controller& c, const std::string& token, const std::string& id);

}  // namespace qv::test
