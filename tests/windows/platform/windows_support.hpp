// Helpers of the Wine tests: a private temporary directory, the fakes' call records and the
// environment the fakes read.
#pragma once

#include "qv/win32.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv::wintest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("qv-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directory(path_);
  }
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void setEnv(const char* name, const std::string& value) {
  ::SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

inline void unsetEnv(const char* name) {
  ::SetEnvironmentVariableW(win32::widen(name).c_str(), nullptr);
}

// Sets a variable for the lifetime of the object and restores the previous state after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const std::wstring wide = win32::widen(name);
    const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n) {
      std::wstring old(n, L'\0');
      old.resize(::GetEnvironmentVariableW(wide.c_str(), old.data(), n));
      old_ = win32::narrow(old);
    }
    setEnv(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      setEnv(name_, *old_);
    else
      unsetEnv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The NUL-terminated fields of a record file.
inline std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    if (end == std::string::npos) break;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The fakes' calls in the directory named by QV_FAKE_LOG, in call order: "NNNN-program".
class CallLog {
 public:
  CallLog() : log_("QV_FAKE_LOG", win32::narrow(dir_.path().native())) {}

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().extension() == ".args") out.push_back(entry.path().stem().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> args(const std::string& call) const {
    return fields(readFile(dir_.path() / (call + ".args")));
  }
  std::vector<std::string> env(const std::string& call) const {
    return fields(readFile(dir_.path() / (call + ".env")));
  }
  std::string input(const std::string& call) const { return readFile(dir_.path() / (call + ".stdin")); }

  // Waits up to 10 seconds for a call made by a process nobody waits for.
  bool awaitCalls(std::size_t n) const {
    for (int i = 0; i < 200 && calls().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return calls().size() >= n;
  }

 private:
  TempDir dir_;
  ScopedEnv log_;
};

// The fakes must come first on PATH (WINEPATH under Wine), before Wine's own programs.
inline ::testing::AssertionResult fakesOnPath() {
  wchar_t found[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  if (!::SearchPathW(path.c_str(), L"qv-child", L".exe", MAX_PATH, found, nullptr))
    return ::testing::AssertionFailure() << "put the fake programs' directory on WINEPATH";
  return ::testing::AssertionSuccess();
}

}  // namespace qv::wintest
