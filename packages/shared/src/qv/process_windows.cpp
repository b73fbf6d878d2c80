// Child processes on Windows: CreateProcessW with each argument quoted by the C runtime's
// rules, no console window, pipes or NUL for the standard streams, and a job object that ends
// every child (except detached ones) together with this process.
#ifdef _WIN32

#include "qv/error.hpp"
#include "qv/process.hpp"
#include "qv/win32.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>
#include <mutex>
#include <thread>

namespace qv::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string systemText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n ? narrow(std::wstring_view(text, n)) : std::string();
  if (text) ::LocalFree(text);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out.empty() ? "Unknown error" : out;
}

Error systemError(unsigned long code) {
  return Error(systemText(code) + " (os error " + std::to_string(code) + ")");
}

Error lastError() {
  return systemError(::GetLastError());
}

}  // namespace qv::win32

namespace qv::process {

namespace {

using win32::lastError;
using win32::widen;

// An owned handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h_ = std::exchange(o.h_, nullptr);
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument as the C runtime's parser reads it back: quoted when it holds white space or
// quotes or is empty; backslashes are doubled only where they precede a quote.
void appendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& args) {
  // The program name is read up to the closing quote, without escapes, and a path cannot hold one.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : args) {
    line += L' ';
    appendQuoted(line, widen(arg));
  }
  return line;
}

std::wstring environmentValue(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

// A bare name is looked up in the directories of PATH only, in their order: never in the
// current directory, which may belong to someone else. ".exe" is added to a name without one.
std::wstring resolveProgram(const std::string& program) {
  const std::wstring name = widen(program);
  if (name.empty() || name.find(L'"') != std::wstring::npos) throw win32::systemError(ERROR_FILE_NOT_FOUND);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    const std::filesystem::path file(name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return name;
    if (!file.has_extension() && std::filesystem::is_regular_file(name + L".exe", ec)) return name + L".exe";
    throw win32::systemError(ERROR_FILE_NOT_FOUND);
  }
  const std::wstring path = environmentValue(L"PATH");
  if (path.empty()) throw win32::systemError(ERROR_FILE_NOT_FOUND);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                  found.data(), nullptr);
    if (n == 0) throw lastError();
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

struct UpperLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
      return std::towupper(x) < std::towupper(y);
    });
  }
};

// The current environment with the additions, names compared without case as Windows does,
// sorted as CreateProcessW expects.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::wstring, std::wstring, UpperLess> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      const std::wstring entry(e);
      // Names such as "=C:" begin with the separator itself.
      const auto eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) entries[entry.substr(0, eq)] = entry;
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra) {
    const std::wstring wideName = widen(name);
    entries.erase(wideName);
    entries[wideName] = wideName + L"=" + widen(value);
  }
  std::wstring out;
  for (const auto& [name, entry] : entries) out += entry + L'\0';
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

// Every child this process starts joins one job that ends them all when this process ends.
HANDLE childJob() {
  static const HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (!j) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    return j;
  }();
  return job;
}

// Handles made inheritable are inherited by every child started meanwhile, so starting is
// serialised: a second child never holds the first one's pipe ends open.
std::mutex& startMutex() {
  static std::mutex m;
  return m;
}

Handle inheritable(HANDLE h) {
  if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    Error e = lastError();
    ::CloseHandle(h);
    throw e;
  }
  return Handle(h);
}

Handle openNul(DWORD access) {
  HANDLE h =
      ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw lastError();
  return inheritable(h);
}

struct Pipe {
  Handle read, write;
};

Pipe makePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) throw lastError();
  return {Handle(r), Handle(w)};
}

// The child's end of one output stream; Capture also hands back the parent's read end.
Handle childOutput(Output mode, const std::filesystem::path& file, DWORD stdHandle, Handle& parentEnd) {
  switch (mode) {
    case Output::Discard:
      return openNul(GENERIC_WRITE);
    case Output::AppendToFile: {
      // Appending only, shared so that the log can be read and rotated while the child writes.
      HANDLE h = ::CreateFileW(file.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) throw lastError();
      return inheritable(h);
    }
    case Output::Inherit: {
      HANDLE own = ::GetStdHandle(stdHandle);
      HANDLE dup = nullptr;
      if (own && own != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE,
                            DUPLICATE_SAME_ACCESS))
        return Handle(dup);
      return openNul(GENERIC_WRITE);  // nothing to inherit in a process without a console
    }
    case Output::Capture: {
      Pipe p = makePipe();
      parentEnd = std::move(p.read);
      return inheritable(p.write.release());
    }
  }
  return openNul(GENERIC_WRITE);
}

// The attribute list that limits inheritance to the three standard handles.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw lastError();
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      Error e = lastError();
      ::DeleteProcThreadAttributeList(list_);
      throw e;
    }
  }
  ~HandleList() { ::DeleteProcThreadAttributeList(list_); }
  HandleList(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Started {
  int pid = -1;
  Handle process, in, out, err;
};

Started start(const Options& options, bool capture, bool keepInput = false) {
  const std::wstring program = resolveProgram(options.program);
  std::wstring line = commandLine(program, options.args);
  std::wstring env = options.env.empty() ? std::wstring() : environmentBlock(options.env);
  auto mode = [&](Output m) { return (!capture && m == Output::Capture) ? Output::Discard : m; };

  std::lock_guard lock(startMutex());
  Started s;
  Handle childIn;
  if (options.stdinData || keepInput) {
    Pipe p = makePipe();
    s.in = std::move(p.write);
    childIn = inheritable(p.read.release());
  } else {
    childIn = openNul(GENERIC_READ);
  }
  Handle childOut = childOutput(mode(options.stdoutMode), options.stdoutFile, STD_OUTPUT_HANDLE, s.out);
  Handle childErr = childOutput(mode(options.stderrMode), options.stderrFile, STD_ERROR_HANDLE, s.err);

  HandleList inherit({childIn.get(), childOut.get(), childErr.get()});
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = childIn.get();
  info.StartupInfo.hStdOutput = childOut.get();
  info.StartupInfo.hStdError = childErr.get();
  info.lpAttributeList = inherit.get();

  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // A detached child leaves any job this process was started in (a terminal's, for example),
  // so that it outlives it; one that must stay with us is held until it has joined our job.
  flags |= options.newSession ? CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB : CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  auto create = [&](DWORD f) {
    return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, f,
                            env.empty() ? nullptr : env.data(), nullptr, &info.StartupInfo, &pi);
  };
  BOOL created = create(flags);
  // Wine on a loaded machine now and then fails a start with an internal error; a new attempt
  // succeeds. Windows itself does not answer a start so.
  for (int retry = 0; !created && retry < 3 && ::GetLastError() == ERROR_INTERNAL_ERROR; ++retry) {
    ::Sleep(50);
    created = create(flags);
  }
  if (!created && options.newSession && ::GetLastError() == ERROR_ACCESS_DENIED)
    created =
        create(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));  // a job that forbids leaving it
  if (!created) throw lastError();
  Handle thread(pi.hThread);
  s.process = Handle(pi.hProcess);
  s.pid = static_cast<int>(pi.dwProcessId);
  if (!options.newSession) {
    if (HANDLE job = childJob()) ::AssignProcessToJobObject(job, pi.hProcess);
    ::ResumeThread(pi.hThread);
  }
  return s;
}

void readAll(Handle& from, std::string& into) {
  char buffer[16384];
  DWORD n = 0;
  while (::ReadFile(from.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
  from.reset();  // end of data or a broken pipe: the child closed its end
}

void writeAll(Handle& to, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!::WriteFile(to.get(), data.data(), chunk, &n, nullptr) || n == 0)
      break;  // the child stopped reading
    data.remove_prefix(n);
  }
  to.reset();
}

int waitFor(HANDLE process) {
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) throw lastError();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) throw lastError();
  return static_cast<int>(code);
}

}  // namespace

Result run(const Options& options) {
  Started s = start(options, true);
  Result result;
  // Past the limit the child is ended, which closes its pipes and so ends the readers too.
  std::atomic<bool> expired{false};
  std::jthread watchdog;
  if (options.timeLimit) {
    const auto ms = static_cast<DWORD>(std::clamp<long long>(options.timeLimit->count(), 0, 0x7FFFFFFF));
    HANDLE process = s.process.get();
    watchdog = std::jthread([process, ms, &expired] {
      if (::WaitForSingleObject(process, ms) != WAIT_TIMEOUT) return;
      expired = true;
      ::TerminateProcess(process, 128 + 9);
    });
  }
  {
    // Each stream has a thread of its own, so that neither pipe can fill up and stall the child.
    std::jthread feeder, errors;
    if (s.in) feeder = std::jthread([&] { writeAll(s.in, *options.stdinData); });
    if (s.err) errors = std::jthread([&] { readAll(s.err, result.err); });
    if (s.out) readAll(s.out, result.out);
  }
  result.exitCode = waitFor(s.process.get());
  if (watchdog.joinable()) watchdog.join();
  if (expired) throw TimedOut(options);
  return result;
}

Child spawn(const Options& options) {
  Started s = start(options, false);
  if (s.in) {
    // The child reads at its own pace; a thread hands it the bytes and closes the pipe.
    std::thread([in = std::move(s.in), data = *options.stdinData]() mutable { writeAll(in, data); }).detach();
  }
  return Child(s.pid, s.process.release());
}

std::pair<Child, Input> spawnWithInput(const Options& options) {
  Started s = start(options, false, true);
  auto input = reinterpret_cast<std::intptr_t>(s.in.release());
  return {Child(s.pid, s.process.release()), Input(input)};
}

void Input::close() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNone)));
}

Child::~Child() {
  if (handle_) ::CloseHandle(handle_);
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (handle_) ::CloseHandle(handle_);
    pid_ = std::exchange(o.pid_, -1);
    handle_ = std::exchange(o.handle_, nullptr);
    status_ = o.status_;
  }
  return *this;
}

bool Child::finished() {
  if (status_ || !handle_) return true;
  if (::WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  status_ = ::GetExitCodeProcess(handle_, &code) ? static_cast<int>(code) : -1;
  return true;
}

int Child::wait() {
  if (!status_) {
    if (!handle_) return -1;
    status_ = waitFor(handle_);
  }
  return *status_;
}

void Child::kill(int signal) {
  // The handle keeps the process object, so a finished child's id is never reused under us.
  if (handle_ && !status_) ::TerminateProcess(handle_, static_cast<UINT>(128 + signal));
}

void raiseOpenFileLimit() {}

}  // namespace qv::process

#endif
