// qv-child.exe, the process helper's test partner. The first argument chooses what it does:
//   args ...        writes each further argument followed by a NUL byte to standard output
//   exit N          exits with code N
//   cat             copies standard input to standard output
//   streams N       writes N bytes to standard output and N to standard error, interleaved
//   env NAME        writes the variable's value, or "<unset>"
//   sleep           sleeps until it is ended
#include "fake.hpp"

int wmain(int argc, wchar_t** argv) {
  const auto args = fake::arguments(argc, argv);
  const std::string what = args.empty() ? std::string() : args[0];
  if (what == "args") {
    std::string text;
    for (std::size_t i = 1; i < args.size(); ++i) text += args[i] + '\0';
    fake::out(text);
    return 0;
  }
  if (what == "exit" && args.size() == 2) return static_cast<int>(std::strtoul(args[1].c_str(), nullptr, 0));
  if (what == "cat") {
    fake::out(fake::readStdin());
    return 0;
  }
  if (what == "streams" && args.size() == 2) {
    const long total = std::strtol(args[1].c_str(), nullptr, 0);
    const std::string chunk(4096, 'o'), chunkErr(4096, 'e');
    for (long done = 0; done < total; done += 4096) {
      const auto n = static_cast<std::size_t>(std::min<long>(4096, total - done));
      fake::out(chunk.substr(0, n));
      fake::err(chunkErr.substr(0, n));
    }
    return 0;
  }
  if (what == "env" && args.size() == 2) {
    fake::out(fake::isSet(args[1].c_str()) ? fake::env(args[1].c_str()) : "<unset>");
    return 0;
  }
  if (what == "sleep") Sleep(INFINITE);
  return 100;
}
