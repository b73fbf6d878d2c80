// The engine's create bodies for a project container, its SSH sidecar and its readiness
// probe, built from typed values alone so what reaches the engine can be checked in tests.
// Secret values never appear here: they travel through an exec into a tmpfs.
#pragma once

#include "model/spec.hpp"

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent {

// What the engine's image inspection says about the image a container is created from.
struct ImageInfo {
  std::string id;
  std::vector<std::string> entrypoint;
  std::optional<std::vector<std::string>> cmd;

  static ImageInfo fromInspect(const boost::json::object& inspect);
};

struct CreateOptions {
  std::string publicBindIp = "0.0.0.0";
  bool production = false;  // adds the writable-layer size limit
};

// The file-browser volume layout applies to the "filebrowser" template, and to the File
// Browser image mounted at /srv.
bool usesFileBrowserLayout(const ProjectSpec& spec);

// One published container port: "<port>/<protocol>" and the host port it is bound to.
struct PortBinding {
  std::string key;
  int hostPort = 0;
};
std::vector<PortBinding> portBindings(const ProjectSpec& spec);

// The script that holds the workload until its secret file exists and exports it.
extern const std::string_view kSecretsWrapperScript;

boost::json::object projectLabels(const ProjectSpec& spec);
// The whole project volume at `volumePath`; the file-browser layout's mounts come from storage.
boost::json::array volumeMounts(const ProjectSpec& spec);
boost::json::object buildCreateBody(const ProjectSpec& spec, const ImageInfo& image,
                                    const CreateOptions& options, boost::json::array mounts);

// The sidecar mounts the whole project volume at /data, or `filesMount` (the file-browser
// layout's files, targeted at /data).
boost::json::object buildSshSidecarBody(std::string_view id, std::string_view image,
                                        std::string_view publicKey, int publicPort, std::string_view bindIp,
                                        std::optional<boost::json::object> filesMount);

// `nc -z` against the project container from its own network.
boost::json::object buildProbeBody(std::string_view id, int port, std::string_view network);
extern const std::string_view kProbeImage;

}  // namespace qv::agent
