// The Windows process helper under Wine, against qv-child.exe: argument quoting, exit codes,
// captured streams, standard input, environment, output files and the job that ends children.
#include "qv/process.hpp"
#include "qv/error.hpp"
#include "windows/platform/windows_support.hpp"

#include <gtest/gtest.h>

namespace qv::process {
namespace {

using wintest::fields;
using wintest::ScopedEnv;
using wintest::TempDir;

// The program is a bare name, so the helper has to find it on PATH; SetUp makes sure it is there.
Options child(std::vector<std::string> args) {
  Options o;
  o.program = "qv-child";
  o.args = std::move(args);
  return o;
}

class ProcessHelper : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on without the child
  // program.
  void SetUp() override { ASSERT_TRUE(wintest::fakesOnPath()); }
};

TEST_F(ProcessHelper, ArgumentsArriveAsTheyWereGiven) {
  // Each case is one argument that the C runtime's parser must give back unchanged.
  const std::vector<std::string> cases = {
      "plain",
      "",
      "two words",
      "tab\there",
      "line\nfeed",
      "say \"hi\"",
      "\"",
      "\"\"",
      "C:\\Program Files\\Quorvelin\\",
      "trailing\\",
      "trailing\\\\",
      "back\\\"quote",
      "back\\\\\"quotes",
      "\\\\server\\share",
      "a\\b c\\d",
      "%PATH% ^& | < > ( )",
      "'single' $env:QV",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "*S-1-5-21-1:(OI)(CI)F",
  };
  // The leading "args" is the child's own command and is not echoed back, so the result is
  // compared with the cases alone.
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), cases.begin(), cases.end());
  const Result r = run(child(args));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The child ends each argument with a NUL, which keeps an empty argument or one with a line feed
  // distinct.
  EXPECT_EQ(fields(r.out), cases);
}

TEST_F(ProcessHelper, ExitCodesPassThrough) {
  // 255 and 70000 catch truncation: cut to 8 bits, 70000 would come back as 112, and cut to 16
  // bits as 4464.
  for (int code : {0, 1, 2, 3010, 255, 70000})
    EXPECT_EQ(run(child({"exit", std::to_string(code)})).exitCode, code);
  // A code above INT_MAX keeps its bits and turns negative: 0x80070005 is read as -2147024891.
  EXPECT_EQ(run(child({"exit", "0x80070005"})).exitCode, static_cast<int>(0x80070005u));
}

// Reading one stream to its end before the other would deadlock, with the child blocked on the
// full pipe and the parent waiting on the quiet one.
TEST_F(ProcessHelper, BothStreamsCapturedWithoutStalling) {
  // Far beyond a pipe's buffer on each stream, written alternately.
  const Result r = run(child({"streams", "1048576"}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(1048576, 'o'));
  EXPECT_EQ(r.err, std::string(1048576, 'e'));
}

TEST_F(ProcessHelper, StandardInput) {
  Options o = child({"cat"});
  // The child echoes while it is still being fed, so input and output must move together. The
  // "\r\n" would show any text-mode translation.
  o.stdinData = std::string(3 << 20, 'i') + "\r\nend";
  EXPECT_EQ(run(o).out, *o.stdinData);
  // An empty string is still input that was given, a separate case from no input at all.
  o.stdinData = "";
  EXPECT_EQ(run(o).out, "");
  o.stdinData.reset();  // NUL: the child sees the end at once
  const Result r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(ProcessHelper, EnvironmentAdditions) {
  ScopedEnv inherited("QV_TEST_INHERITED", "from the parent");
  Options o = child({"env", "QV_TEST_ADDED"});
  o.env = {{"QV_TEST_ADDED", "x=y \xc3\xa9"}};
  EXPECT_EQ(run(o).out, "x=y \xc3\xa9");
  // Names are compared without case: the addition replaces the inherited value.
  o.args = {"env", "QV_TEST_INHERITED"};
  o.env = {{"qv_test_inherited", "replaced"}};
  EXPECT_EQ(run(o).out, "replaced");
  // An unrelated addition must leave inherited variables in place: env extends the parent's block
  // and does not replace it.
  o.env = {{"QV_TEST_OTHER", "1"}};
  EXPECT_EQ(run(o).out, "from the parent");
  o.args = {"env", "QV_TEST_NEVER_SET"};
  EXPECT_EQ(run(o).out, "<unset>");
}

TEST_F(ProcessHelper, OutputAppendedToAFileOrDiscarded) {
  TempDir dir;
  const auto log = dir.path() / "install.log";
  { std::ofstream(log, std::ios::binary) << "before\n"; }
  Options o = child({"streams", "10"});
  o.stdoutMode = Output::AppendToFile;
  o.stderrMode = Output::AppendToFile;
  // Both streams share one file, so neither may truncate it or overwrite what the other wrote.
  o.stdoutFile = o.stderrFile = log;
  const Result r = run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(wintest::readFile(log), "before\n" + std::string(10, 'o') + std::string(10, 'e'));

  o.stdoutMode = o.stderrMode = Output::Discard;
  EXPECT_EQ(run(o).out, "");
  // 7 bytes of "before\n" plus 10 and 10 make 27; the file names are still set, but Discard must
  // not write to them.
  EXPECT_EQ(wintest::readFile(log).size(), 27u);
}

TEST_F(ProcessHelper, MissingProgramFailsWithTheSystemText) {
  wchar_t* text = nullptr;
  ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  // System messages end in a line break, which is trimmed below before the comparison.
  std::string expected = win32::narrow(text);
  ::LocalFree(text);
  while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back()))) expected.pop_back();
  // A name searched on PATH, a full path in a missing directory and an empty name must all report
  // code 2, even where Windows could say 3 for the directory.
  for (const char* program : {"qv-no-such-program", "C:\\qv-no-such-dir\\program.exe", ""}) {
    try {
      run(Options{.program = program});
      ADD_FAILURE() << program << " started";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), expected + " (os error 2)") << program;
    }
  }
  EXPECT_THROW(spawn(Options{.program = "qv-no-such-program"}), Error);
}

TEST_F(ProcessHelper, SpawnedChildIsPolledWaitedAndKilled) {
  Child quick = spawn(child({"exit", "7"}));
  EXPECT_GT(quick.pid(), 0);
  EXPECT_EQ(quick.wait(), 7);
  EXPECT_TRUE(quick.finished());
  // The exit code is kept, so waiting again gives the same answer.
  EXPECT_EQ(quick.wait(), 7);

  Child slow = spawn(child({"sleep"}));
  EXPECT_FALSE(slow.finished());
  slow.kill();
  // A killed child reports 143, the shell convention for an end by SIGTERM.
  EXPECT_EQ(slow.wait(), 128 + 15);
  slow.kill();  // a finished child is left alone

  Options fed = child({"cat"});
  fed.stdinData = "unread";
  Child c = spawn(fed);  // Capture is Discard for a spawned child
  EXPECT_EQ(c.wait(), 0);
  Child moved = std::move(c);
  EXPECT_EQ(moved.wait(), 0);
}

// Run in a child copy of this test program: starts one sleeper inside the job and one
// detached, writes their ids and ends without waiting.
TEST_F(ProcessHelper, JobHelperStartsSleepers) {
  // In an ordinary run the variable is unset and the test skips, so no sleepers are left behind.
  const char* out = std::getenv("QV_TEST_SLEEPERS");
  if (!out) GTEST_SKIP() << "run by JobEndsChildrenButNotDetachedOnes";
  Child held = spawn(child({"sleep"}));
  Options d = child({"sleep"});
  d.newSession = true;
  Child detached = spawn(d);
  // The temporary stream closes at the end of this statement, so the ids are in the file before
  // the process exits.
  std::ofstream(out) << held.pid() << " " << detached.pid() << "\n";
}

TEST_F(ProcessHelper, JobEndsChildrenButNotDetachedOnes) {
  TempDir dir;
  const auto ids = dir.path() / "ids";
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  Options o;
  o.program = win32::narrow(self);
  // The filter selects the helper test alone; without it the copy would run this test too and
  // start further copies.
  o.args = {"--gtest_filter=ProcessHelper.JobHelperStartsSleepers"};
  o.env = {{"QV_TEST_SLEEPERS", win32::narrow(ids.native())}};
  const Result r = run(o);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Zero stays if the file is missing or short, and the checks below then stop the test before a
  // bad id is used.
  int held = 0, detached = 0;
  std::ifstream(ids) >> held >> detached;
  ASSERT_GT(held, 0);
  ASSERT_GT(detached, 0);
  // An id that cannot be opened counts as ended. A process still running after 5 seconds is
  // terminated, so a failed test leaves no sleeper.
  auto ended = [](int pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!h) return true;
    const bool gone = ::WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
    if (!gone) ::TerminateProcess(h, 1);
    ::CloseHandle(h);
    return gone;
  };
  EXPECT_TRUE(ended(held)) << "a child in the job outlived the program that started it";
  HANDLE d = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(detached));
  ASSERT_NE(d, nullptr) << "the detached child ended with its parent";
  // Opening the process does not prove it runs, since an ended one can still be opened while
  // handles to it exist; a timeout on a zero wait does.
  EXPECT_EQ(::WaitForSingleObject(d, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(d, 1);
  ::CloseHandle(d);
}

}  // namespace
}  // namespace qv::process
