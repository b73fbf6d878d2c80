// icacls.exe: reports the file as processed; QV_FAKE_ICACLS_EXIT, when not 0, makes it fail
// with that exit code and the access-denied text.
#include "fake.hpp"

int wmain(int argc, wchar_t** argv) {
  const auto args = fake::arguments(argc, argv);
  fake::record("icacls", args);
  const std::string file = args.empty() ? std::string() : args[0];
  const int code = fake::envInt("QV_FAKE_ICACLS_EXIT", 0);
  if (code != 0) {
    fake::err(file + ": Access is denied.\r\n");
    fake::out("Successfully processed 0 files; Failed processing 1 files\r\n");
    return code;
  }
  fake::out("processed file: " + file + "\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n");
  return 0;
}
