// powershell.exe: the WSL script (recognised by the distribution it installs) follows
// QV_FAKE_WSL_STATE as the real script would: "missing" writes "waiting" to
// %QUORVELIN_WSL_MARKER%, asks for a restart and exits 2; anything else removes the marker
// and exits 0. Any other script prints QV_FAKE_POWERSHELL_STDOUT and QV_FAKE_POWERSHELL_STDERR
// and exits with QV_FAKE_POWERSHELL_EXIT (0 when unset); QV_FAKE_POWERSHELL_EXIT also
// overrides the WSL script's outcome.
#include "fake.hpp"

namespace {

// The script after -Command or -EncodedCommand.
std::string script(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-Command" || args[i] == "-EncodedCommand") return args[i + 1];
  }
  return {};
}

int wslScript() {
  const std::wstring marker = fake::widen(fake::env("QUORVELIN_WSL_MARKER"));
  if (fake::env("QV_FAKE_WSL_STATE") == "missing") {
    fake::writeFile(marker, "waiting");
    fake::err("Restart Windows to finish enabling WSL2. Then reopen Quorvelin.\r\n");
    return 2;
  }
  if (!marker.empty()) DeleteFileW(marker.c_str());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const auto args = fake::arguments(argc, argv);
  fake::record("powershell", args);
  if (!fake::isSet("QV_FAKE_POWERSHELL_EXIT") && script(args).find("Ubuntu-24.04") != std::string::npos)
    return wslScript();
  fake::out(fake::env("QV_FAKE_POWERSHELL_STDOUT"));
  fake::err(fake::env("QV_FAKE_POWERSHELL_STDERR"));
  return fake::envInt("QV_FAKE_POWERSHELL_EXIT", 0);
}
