/*
 * Talks to a controller over its HTTP API for the project tests. configureRuntime has to run
 * before anything is created, because creation is refused until the machine setup is done; the
 * other helpers then post to the project routes and read the list back, with the caller's token as
 * bearer. mustCreate and listed record a failure and return an empty value instead of stopping the
 * test, so the caller checks the result before using it.
 */
#include "integration/projects/projects_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv::test {

namespace json = boost::json;

std::string sitePage(std::uint16_t port, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    try {
      const Reply reply = request(port, boost::beast::http::verb::get, "/");
      if (reply.status == 200) return reply.body;
    } catch (const std::exception&) {
      // not answering yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

void configureRuntime(const Controller& c, const std::string& owner, int memory, int disk) {
  const json::object form{{"mode", "desktop"}, {"memory", memory}, {"disk", disk}, {"location", ""}};
  const Reply started = c.postJson("/api/install", form, bearer(owner));
  ASSERT_EQ(started.status, 200u) << started.body;
  // 800 polls with 25 ms between them give the run at least 20 seconds. Any state other than
  // installing ends the wait, so a caller that needs a ready runtime checks for that itself.
  for (int i = 0; i < 800; ++i) {
    const json::value overview = c.get("/api/overview", bearer(owner)).json();
    if (overview.at("runtime") != "installing") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  FAIL() << "the runtime stayed installing";
}

Reply createProject(const Controller& c, const std::string& token, const std::string& name, int storage,
                    const json::object& values) {
  const json::object body{{"name", name}, {"key", "static-site"}, {"storage", storage}, {"values", values}};
  return c.postJson("/api/projects", body, bearer(token));
}

std::string mustCreate(const Controller& c, const std::string& token, const std::string& name, int storage,
                       const json::object& values) {
  const Reply reply = createProject(c, token, name, storage, values);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  // An ASSERT cannot be used in a function that returns a value, hence the EXPECT and this early
  // return.
  if (reply.status != 200) return "";
  return std::string(reply.json().at("id").as_string());
}

Reply act(const Controller& c, const std::string& token, const std::string& id, const std::string& action,
          const json::object& body) {
  return c.postJson("/api/projects/" + id + "/" + action, body, bearer(token));
}

json::array listProjects(const Controller& c, const std::string& token) {
  const Reply reply = c.get("/api/projects", bearer(token));
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return reply.json().as_array();
}

json::object listed(const Controller& c, const std::string& token, const std::string& id) {
  for (const auto& project : listProjects(c, token)) {
    if (project.at("id") == id.c_str()) return project.as_object();
  }
  ADD_FAILURE() << "project " << id << " is not listed";
  return {};
}

}  // namespace qv::test
