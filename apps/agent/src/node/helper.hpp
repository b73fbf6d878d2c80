// The one-shot containers the node operations run their work in.
#pragma once

#include "docker/docker.hpp"

namespace qv::agent::node {

// Creates and starts a container from `body` (which only waits), runs `exec` in it with `input`
// on its standard input, and removes the container in every case.
awaitable<docker::ExecResult> runOneShot(docker::Docker& docker, boost::json::object body,
                                         docker::ExecOptions exec, std::string input);

}  // namespace qv::agent::node
