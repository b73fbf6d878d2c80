// POST /api/install: parse, check, take the install lock, record, start the run, reply.
#include "main/install_route.hpp"

#include "auth/auth.hpp"
#include "qv/error.hpp"
#include "runtime/host_install.hpp"
#include "runtime/provisioning.hpp"
#include "store/database.hpp"
#include "store/runtime_settings.hpp"

namespace qv {

namespace json = boost::json;

namespace {

std::optional<std::int64_t> machineMemory(const json::object& machine) {
  const auto* memory = machine.if_contains("memory");
  if (!memory) return std::nullopt;
  if (memory->is_uint64()) return static_cast<std::int64_t>(memory->as_uint64());
  if (memory->is_int64()) return memory->as_int64();
  return std::nullopt;
}

// Owner check, then the form's checks against the stored configuration.
runtime::RuntimeConfig checkedForm(db::Connection& c, const http::Context& ctx, const json::object& machine,
                                   runtime::Edition edition) {
  auth::requireOwner(c, ctx);
  const json::value body = ctx.body();
  if (!body.is_object()) throw Error(std::string(runtime::kInvalidForm));
  // The reservation is what a run that ended "ready" installed; until then it may change.
  const auto reserved = store::getSetting(c, "reserved");
  std::optional<runtime::RuntimeConfig> reservedConfig;
  if (reserved) reservedConfig = runtime::parseConfig(*reserved);
  auto checked = runtime::checkInstallForm(body.get_object(), machineMemory(machine), reservedConfig);
  if (!checked) throw Error(checked.error());
  // The install script's own rule, so a location it would refuse is never stored.
  if (edition == runtime::Edition::Linux) {
    if (auto refused = runtime::refusedBase(checked->location)) throw Error(*refused);
  }
  return *checked;
}

awaitable<http::Response> install(const InstallServices& s, http::Context& ctx) {
  const json::object& machine = s.machine;
  const runtime::Edition edition = s.provisioning->options().edition;
  runtime::RuntimeConfig config = co_await s.db.run(
      [&ctx, &machine, edition](db::Connection& c) { return checkedForm(c, ctx, machine, edition); });
  auto lock = s.provisioning->installLock().tryLock();
  if (!lock) throw Error(std::string(runtime::kAlreadyRunning));
  const std::string text = runtime::toJson(config);
  co_await s.db.run([&text](db::Connection& c) { store::runtime_settings::startInstallation(c, text); });
  s.provisioning->start(std::move(config), std::move(*lock));
  co_return http::jsonResponse(json::object{{"started", true}});
}

}  // namespace

void addInstallRoute(http::Router& router, InstallServices services) {
  router.add(http::Verb::post, "/api/install",
             [services](http::Context& ctx) { return install(services, ctx); });
}

}  // namespace qv
