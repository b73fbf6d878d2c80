// Shared by the fake Windows programs of the Wine tests: each call is recorded in the directory
// named by QV_FAKE_LOG, and the answers come from QV_FAKE_* environment variables.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fake {

inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The variable's value, or nullopt-like `fallback` when it is not set.
inline std::string env(const char* name, const std::string& fallback = {}) {
  const std::wstring wide = widen(name);
  const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return fallback;
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), n));
  return narrow(value);
}

inline bool isSet(const char* name) {
  return GetEnvironmentVariableW(widen(name).c_str(), nullptr, 0) != 0;
}

inline int envInt(const char* name, int fallback) {
  const std::string v = env(name);
  return v.empty() ? fallback : static_cast<int>(std::strtol(v.c_str(), nullptr, 0));
}

inline std::vector<std::string> arguments(int argc, wchar_t** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(narrow(argv[i]));
  return out;
}

inline std::string readStdin() {
  _setmode(_fileno(stdin), _O_BINARY);
  return std::string(std::istreambuf_iterator<char>(std::cin), {});
}

inline void out(const std::string& text) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline void err(const std::string& text) {
  _setmode(_fileno(stderr), _O_BINARY);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Written beside and renamed into place, so that a reader never finds the file half written.
inline void writeFile(const std::wstring& path, const std::string& bytes) {
  const std::wstring partial = path + L".partial";
  HANDLE h =
      CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);
  MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Records one call as <QV_FAKE_LOG>\NNNN-<program>.args (the arguments after the program name,
// each followed by a NUL byte), NNNN-<program>.env (the QUORVELIN_* and QV_* variables other
// than QV_FAKE_*, each "NAME=VALUE" and a NUL) and, when given, NNNN-<program>.stdin. NNNN
// counts the calls of all the fakes from 0001 (claimed as an empty file NNNN), so the names
// sort in call order.
inline void record(const char* program, const std::vector<std::string>& args,
                   const std::string* input = nullptr) {
  const std::string dir = env("QV_FAKE_LOG");
  if (dir.empty()) return;
  std::wstring base;
  for (int n = 1;; ++n) {
    if (n == 10000) return;
    char number[16];
    std::snprintf(number, sizeof number, "\\%04d", n);
    const std::wstring claim = widen(dir + number);
    HANDLE h =
        CreateFileW(claim.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      base = claim + L"-" + widen(program);
      break;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return;
  }
  std::string text;
  for (const auto& a : args) text += a + '\0';
  writeFile(base + L".args", text);
  std::string vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      const std::string entry = narrow(e);
      const bool ours = entry.starts_with("QUORVELIN_") || entry.starts_with("QV_");
      if (ours && !entry.starts_with("QV_FAKE_")) vars += entry + '\0';
    }
    FreeEnvironmentStringsW(block);
  }
  writeFile(base + L".env", vars);
  if (input) writeFile(base + L".stdin", *input);
}

}  // namespace fake
