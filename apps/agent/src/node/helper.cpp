/*
 * Runs one command in a throwaway container and hands back its result, removing the container
 * whether the command ran or threw.
 */
#include "node/helper.hpp"

#include "docker/engine_util.hpp"

namespace qv::agent::node {

awaitable<docker::ExecResult> runOneShot(docker::Docker& docker, boost::json::object body,
                                         docker::ExecOptions exec, std::string input) {
  std::string id = co_await docker.createContainer("", std::move(body));
  std::exception_ptr failure;
  docker::ExecResult result;
  try {
    co_await docker.start(id);
    result = co_await docker.exec(id, std::move(exec), std::move(input));
  } catch (...) {
    // A coroutine cannot await inside a catch block, so the exception is kept, the removal
    // awaited, and the exception thrown again afterwards. A failed create happens before the try,
    // as there is no container to remove yet.
    failure = std::current_exception();
  }
  co_await removeLeftover(docker, id, "node", "helper " + id);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace qv::agent::node
