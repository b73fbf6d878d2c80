// fltmc.exe: lists the filter drivers and exits 0 in an elevated console (QV_FAKE_ELEVATED=1);
// otherwise fails with access denied as the unelevated program does.
#include "fake.hpp"

int wmain(int argc, wchar_t** argv) {
  fake::record("fltmc", fake::arguments(argc, argv));
  if (fake::env("QV_FAKE_ELEVATED") == "1") {
    fake::out(
        "\r\nFilter Name                     Num Instances    Altitude    Frame\r\n"
        "------------------------------  -------------  ------------  -----\r\n"
        "WdFilter                                5       328010         0\r\n");
    return 0;
  }
  fake::out("\r\nFilterFindFirst failed with error: 0x80070005\r\nAccess is denied.\r\n\r\n");
  return static_cast<int>(0x80070005u);
}
