// whoami.exe: `/user /fo csv /nh` answers the account and its SID as one CSV line
// (QV_FAKE_WHOAMI replaces the line, QV_FAKE_WHOAMI_EXIT the exit code).
#include "fake.hpp"

int wmain(int argc, wchar_t** argv) {
  const auto args = fake::arguments(argc, argv);
  fake::record("whoami", args);
  if (args == std::vector<std::string>{"/user", "/fo", "csv", "/nh"}) {
    fake::out(fake::env("QV_FAKE_WHOAMI",
                        "\"quorvelin-pc\\ann\",\"S-1-5-21-1004336348-1177238915-682003330-1001\"\r\n"));
    return fake::envInt("QV_FAKE_WHOAMI_EXIT", 0);
  }
  if (args.empty()) {
    fake::out("quorvelin-pc\\ann\r\n");
    return 0;
  }
  fake::err("ERROR: Invalid argument/option - '" + args[0] + "'.\r\nType \"WHOAMI /?\" for usage.\r\n");
  return 1;
}
