#include "storage/layout.hpp"

#include "model/names.hpp"

#include <string>

namespace qv::agent::storage {

namespace json = boost::json;

json::object subpathOptions(std::string_view sub) {
  return {{"Subpath", std::string(kLayoutDir) + "/" + std::string(sub)}, {"NoCopy", true}};
}

json::array fileBrowserMounts(std::string_view id) {
  json::array out;
  for (auto [sub, target] : {std::pair<std::string_view, std::string_view>{"files", "/srv"},
                             {"database", "/database"},
                             {"config", "/config"}}) {
    out.push_back(json::object{{"Type", "volume"},
                               {"Source", names::volume(id)},
                               {"Target", target},
                               {"VolumeOptions", subpathOptions(sub)}});
  }
  return out;
}

}  // namespace qv::agent::storage
