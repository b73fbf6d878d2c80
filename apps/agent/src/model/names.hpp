// Names and labels of the engine objects that belong to a project. The identifier is checked
// (isProjectId) before any of these is formed.
#pragma once

#include <string>
#include <string_view>

namespace qv::agent::names {

inline std::string container(std::string_view id) {
  return "qv-" + std::string(id);
}
inline std::string volume(std::string_view id) {
  return "qv-vol-" + std::string(id);
}
inline std::string network(std::string_view id) {
  return "qv-net-" + std::string(id);
}
inline std::string sshSidecar(std::string_view id) {
  return "qv-ssh-" + std::string(id);
}
inline std::string retained(std::string_view id, bool running) {
  return container(id) + (running ? "-previous-running" : "-previous-stopped");
}
inline std::string snapshotId(std::string_view id) {
  return std::string(id) + "-reconfigure";
}

inline constexpr std::string_view kProjectLabel = "quorvelin.project";
inline constexpr std::string_view kPresetLabel = "quorvelin.preset";
inline constexpr std::string_view kLayoutLabel = "quorvelin.filebrowser-layout";
inline constexpr std::string_view kSecretsLabel = "quorvelin.secrets";
inline constexpr std::string_view kHttpPortLabel = "quorvelin.http-port";
inline constexpr std::string_view kTcpProbeLabel = "quorvelin.tcp-probe";
inline constexpr std::string_view kStorageLabel = "quorvelin.storage-gb";
inline constexpr std::string_view kRoleLabel = "quorvelin.role";
// The image reference a container was created from; the engine only keeps the pinned digest.
inline constexpr std::string_view kImageLabel = "quorvelin.image";

}  // namespace qv::agent::names
