// Private to the web module: the site's HTML, every dynamic text escaped.
#pragma once

#include "gateway/gateway.hpp"
#include "store/store.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qv::relay::pages {

std::string escape(std::string_view text);

std::string signIn(const std::string& next, const std::string& message);
std::string home(const Account& account, const std::vector<Link>& links, const std::string& csrf);

struct InstallationView {
  std::string installation;
  std::optional<Link> link;  // of this account
  bool otherAccount = false;
  std::vector<SlotView> slots;
  std::string publicHost;
  std::string message;
};
std::string installation(const Account& account, const InstallationView& view, const std::string& csrf);
std::string notice(const std::string& title, const std::string& text);

}  // namespace qv::relay::pages
