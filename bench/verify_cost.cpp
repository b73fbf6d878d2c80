// The bare cost of one password check with the program's own hashing settings: the baseline that
// a timed login over HTTP is compared with. Prints the median in milliseconds.
//
//   qv_verify_cost --hash            prints a stored hash of the benchmark password
//   qv_verify_cost <rounds> [hash]   checks the password against it (made here when absent)
//
// Give the hash from an earlier run: a check right after an identical hash in the same process
// starts on that hash's just-freed, cache-warm memory and can run milliseconds faster than the
// check of a stored hash that a login makes.
#include "qv/crypto.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  const std::string password = "correct horse battery staple";
  if (argc > 1 && std::string_view(argv[1]) == "--hash") {
    std::puts(qv::crypto::hashPassword(password).c_str());
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string phc = argc > 2 ? std::string(argv[2]) : qv::crypto::hashPassword(password);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!qv::crypto::verifyPassword(phc, password)) return 1;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ms.push_back(took.count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f\n", ms[ms.size() / 2]);
  return 0;
}
