// rundll32.exe: records the call (the browser launch) and exits 0.
#include "fake.hpp"

int wmain(int argc, wchar_t** argv) {
  fake::record("rundll32", fake::arguments(argc, argv));
  return 0;
}
