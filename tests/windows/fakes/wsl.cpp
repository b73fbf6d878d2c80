// wsl.exe:
//   --status                    exits with QV_FAKE_WSL_STATUS (0 when unset)
//   --list --quiet              the names in QV_FAKE_WSL_LIST (comma-separated), UTF-16LE lines
//   -d NAME -u root --exec sleep infinity
//                               the keep-alive: sleeps until it is ended
//   -d NAME -u root --exec ...  any other command: exits 0
//   --distribution NAME --user root --exec bash -c SCRIPT ...
//                               the install script: reads standard input to its end (recorded
//                               as NNNN-wsl.stdin), prints QV_FAKE_WSL_OUTPUT, creates the file
//                               QV_FAKE_WSL_TOUCH when set and exits with QV_FAKE_WSL_EXIT
// anything else fails with exit code 1.
#include "fake.hpp"

int wmain(int argc, wchar_t** argv) {
  const auto args = fake::arguments(argc, argv);
  const auto at = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (at(0) == "--distribution" && at(2) == "--user" && at(4) == "--exec") {
    const std::string input = fake::readStdin();
    fake::record("wsl", args, &input);
    fake::out(fake::env("QV_FAKE_WSL_OUTPUT"));
    if (const std::string touch = fake::env("QV_FAKE_WSL_TOUCH"); !touch.empty())
      fake::writeFile(fake::widen(touch), "");
    return fake::envInt("QV_FAKE_WSL_EXIT", 0);
  }
  fake::record("wsl", args);
  if (at(0) == "--status") {
    fake::out("Default Version: 2\r\n");
    return fake::envInt("QV_FAKE_WSL_STATUS", 0);
  }
  if (at(0) == "--list" && at(1) == "--quiet") {
    std::string list = fake::env("QV_FAKE_WSL_LIST"), utf16;
    std::wstring lines;
    for (char& c : list) c = c == ',' ? '\n' : c;
    for (wchar_t c : fake::widen(list + (list.empty() ? "" : "\n"))) {
      if (c == L'\n') lines += L'\r';
      lines += c;
    }
    fake::out(std::string(reinterpret_cast<const char*>(lines.data()), lines.size() * sizeof(wchar_t)));
    return 0;
  }
  if (at(0) == "-d" && at(2) == "-u" && at(4) == "--exec") {
    if (at(5) == "sleep") Sleep(INFINITE);
    return 0;
  }
  fake::err("Invalid command line argument: " + at(0) + "\r\n");
  return 1;
}
