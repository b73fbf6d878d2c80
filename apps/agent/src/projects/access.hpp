// Ways into a running project: the SSH sidecar that serves its volume over SFTP, and the
// console command of Java Minecraft servers.
#pragma once

#include "docker/docker.hpp"
#include "storage/storage.hpp"

#include <memory>
#include <string>

namespace qv::agent {

class Access {
 public:
  Access(std::shared_ptr<docker::Docker> docker, storage::Storage& storage, std::string sshImage,
         std::string publicBindIp)
      : docker_(std::move(docker)),
        storage_(storage),
        sshImage_(std::move(sshImage)),
        bindIp_(std::move(publicBindIp)) {}

  awaitable<void> enableSsh(std::string id, std::string publicKey, int publicPort);
  awaitable<void> disableSsh(std::string id);
  // The console output of `rcon-cli <command>`, trimmed (Java Minecraft only).
  awaitable<std::string> runConsoleCommand(std::string id, std::string command);
  // True when qv-<id> runs the Java Minecraft image (console and terminal use rcon-cli).
  awaitable<bool> isJavaMinecraft(std::string id);

 private:
  std::shared_ptr<docker::Docker> docker_;
  storage::Storage& storage_;
  std::string sshImage_;
  std::string bindIp_;
};

}  // namespace qv::agent
