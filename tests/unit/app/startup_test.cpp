// Startup registration: the Windows task's texts, and the Linux registration against a fake
// launcher (standing in for the system-service helper) that records how it was run.
#include "main/startup.hpp"
#include "main/modes.hpp"
#include "qv/crypto.hpp"
#include "qv/error.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv::startup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that does not exist reads as an empty string, which the fixture relies on to show that no
// program was run.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// -EncodedCommand back to UTF-8 (the texts here stay within the basic plane).
std::string decodeCommand(std::string encoded) {
  // PowerShell takes standard base64, but the decoder used here expects the URL alphabet without
  // padding, so both characters are swapped and the trailing equals signs cut off.
  std::replace(encoded.begin(), encoded.end(), '+', '-');
  std::replace(encoded.begin(), encoded.end(), '/', '_');
  encoded.erase(encoded.find_last_not_of('=') + 1);
  const auto bytes = crypto::fromBase64Url(encoded);
  // UTF-16 uses two bytes a unit, so an odd length cannot be right. The marker text then fails the
  // comparison visibly.
  if (!bytes || bytes->size() % 2 != 0) return "<malformed>";
  std::string out;
  for (std::size_t i = 0; i < bytes->size(); i += 2) {
    // The low byte comes first. For example E9 00 gives 0xE9, which is below 0x800 and is written
    // as the two bytes C3 A9.
    const auto cp =
        static_cast<unsigned char>((*bytes)[i]) | (static_cast<unsigned char>((*bytes)[i + 1]) << 8);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The account and both paths contain an apostrophe, so the quoting of PowerShell literals is
// exercised wherever one of them appears.
const WindowsRegistration kServer{
    .account = "PC\\o'brien",
    .launcher = "C:\\Users\\o'brien\\AppData\\Local\\Quorvelin\\bin\\quorvelin.exe",
    .dataDir = "C:\\Users\\o'brien\\AppData\\Local\\Quorvelin",
    .mode = "server"};

TEST(WindowsTask, BodyHoldsTheActionSettingsTriggerAndPrincipalOfTheMode) {
  WindowsRegistration desktop = kServer;
  desktop.mode = "desktop";
  const std::string server = windowsTaskBody(kServer), atLogon = windowsTaskBody(desktop);
  // What both modes share is checked here. The trigger and the logon type, which differ, are
  // checked after the loop, along with the absence of the other mode's words.
  for (const auto& body : {server, atLogon}) {
    EXPECT_TRUE(body.starts_with("$ErrorActionPreference='Stop'\n")) << body;
    // the quote in the paths doubled inside their literals; no --port
    EXPECT_TRUE(has(body,
                    "New-ScheduledTaskAction -Execute "
                    "'C:\\Users\\o''brien\\AppData\\Local\\Quorvelin\\bin\\quorvelin.exe' -Argument "
                    "'serve --data-dir \"C:\\Users\\o''brien\\AppData\\Local\\Quorvelin\"'\n"))
        << body;
    EXPECT_FALSE(has(body, "--port"));
    EXPECT_TRUE(has(body,
                    "New-ScheduledTaskSettingsSet -ExecutionTimeLimit ([TimeSpan]::Zero) -StartWhenAvailable "
                    "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -RestartCount 3 -RestartInterval "
                    "(New-TimeSpan -Minutes 1)"))
        << body;
    EXPECT_TRUE(has(body,
                    "Register-ScheduledTask -TaskName 'QuorvelinLocal' -Action $action -Trigger $trigger "
                    "-Principal $principal -Settings $settings -Force"))
        << body;
  }
  EXPECT_TRUE(has(server, "New-ScheduledTaskTrigger -AtStartup\n"));
  // S4U lets the task run with nobody logged on and without a stored password, which a start at
  // boot needs. The desktop task uses the interactive session instead.
  EXPECT_TRUE(
      has(server, "New-ScheduledTaskPrincipal -UserId 'PC\\o''brien' -LogonType S4U -RunLevel Limited\n"));
  EXPECT_FALSE(has(server, "AtLogOn"));
  EXPECT_TRUE(has(atLogon, "New-ScheduledTaskTrigger -AtLogOn -User 'PC\\o''brien'\n"));
  EXPECT_TRUE(
      has(atLogon,
          "New-ScheduledTaskPrincipal -UserId 'PC\\o''brien' -LogonType Interactive -RunLevel Limited\n"));
  EXPECT_FALSE(has(atLogon, "S4U"));
  EXPECT_FALSE(has(atLogon, "AtStartup"));
}

// The elevated process is a second PowerShell whose command line sits inside a literal of the
// first. Encoding the body avoids a second level of quoting, and decoding it here shows that
// nothing was lost on the way.
TEST(WindowsTask, ServerRegistersElevatedThroughTheEncodedBody) {
  const std::string script = windowsRegistrationScript(kServer);
  const std::string marker =
      "-Verb RunAs -Wait -PassThru -ArgumentList '-NoProfile -NonInteractive -EncodedCommand ";
  const auto at = script.find(marker);
  // The position is used for arithmetic below, so the test has to stop here when the marker is
  // missing.
  ASSERT_NE(at, std::string::npos) << script;
  const auto start = at + marker.size();
  // Base64 contains no apostrophe, so the next one ends the encoded text.
  const std::string encoded = script.substr(start, script.find('\'', start) - start);
  EXPECT_EQ(decodeCommand(encoded), windowsTaskBody(kServer));
  // the typographic apostrophe of the message is doubled, or it would end the literal
  EXPECT_TRUE(has(script,
                  "if($p.ExitCode -ne 0){throw 'Could not register pre-login startup. Check the "
                  "account\u2019\u2019s batch logon rights.'}"))
      << script;
  EXPECT_FALSE(has(script, "Register-ScheduledTask"));  // only inside the encoded body
}

// Without elevation there is no second process, and the body appears in the script as it is.
TEST(WindowsTask, DesktopRunsTheBodyUnelevatedAndBothRefreshShortcutAndPath) {
  WindowsRegistration desktop = kServer;
  desktop.mode = "desktop";
  const std::string script = windowsRegistrationScript(desktop);
  EXPECT_TRUE(has(script, windowsTaskBody(desktop))) << script;
  EXPECT_FALSE(has(script, "RunAs"));
  for (const auto& s : {script, windowsRegistrationScript(kServer)}) {
    EXPECT_TRUE(has(s, "CreateShortcut((Join-Path $programs 'Open Quorvelin.lnk'))"));
    // The script names the variables and not the paths, so these lines are the same for both modes
    // and need no escaping.
    EXPECT_TRUE(has(s, "$shortcut.TargetPath=$env:QV_EXE\n"));
    EXPECT_TRUE(has(s, "$shortcut.Arguments='open --data-dir \"'+$env:QV_DIR+'\"'\n"));
    // the launcher's folder joins the user path once, with no stray separators
    EXPECT_TRUE(has(s, "if(-not(($path -split ';') -contains $folder)){"));
    EXPECT_TRUE(has(s, "if($path -eq ''){$path=$folder}else{$path=$path+';'+$folder}"));
    EXPECT_TRUE(has(s, "[Environment]::SetEnvironmentVariable('Path',$path,'User')"));
  }
  const auto args = windowsRegistrationArguments(desktop);
  // The elements are indexed below, so a wrong count must end the test first.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_EQ(args[3], script);
  // These are the names that the shortcut lines read, so renaming one means changing the script
  // too.
  EXPECT_EQ(windowsRegistrationEnvironment(desktop),
            (std::vector<std::pair<std::string, std::string>>{
                {"QV_EXE", desktop.launcher}, {"QV_DIR", desktop.dataDir}, {"QV_MODE", "desktop"}}));
}

// A stand-in for `<launcher> --register-startup` (and for pkexec): records its arguments and
// standard input, then exits with the code and error text it was given.
class LinuxStartupTest : public ::testing::Test {
 protected:
  // Everything lives in the temporary directory, and root is set by hand, so the outcome does not
  // depend on who runs the tests. The autostart folder is not created, which leaves that to the
  // registration.
  LinuxStartupTest() {
    where_.launcher = dir_.path() / "bin" / "quorvelin";
    where_.unitFile = dir_.path() / "quorvelin-local.service";
    where_.autostartEntry = dir_.path() / "config" / "autostart" / "quorvelin-local.desktop";
    where_.root = true;
    fakeProgram(where_.launcher, 0, "");
  }

  // Both records are appended to, so they add up over the calls of one test. The script reads its
  // input to the end before it exits. The error text is placed between single quotes and must not
  // contain one. The stream closes at the end of its statement, so the file is complete before it
  // is made executable and run.
  void fakeProgram(const fs::path& path, int code, const std::string& err) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" << (dir_.path() / "args").string()
                        << "'\ncat >>'" << (dir_.path() / "stdin").string() << "'\nprintf '%s' '" << err
                        << "' >&2\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
  }

  std::string calls() { return readFile(dir_.path() / "args"); }
  std::string input() { return readFile(dir_.path() / "stdin"); }

  TempDir dir_;
  // The space shows whether the path is quoted in the Exec line and kept whole in the helper's
  // input.
  fs::path dataDir_ = "/srv/quorvelin data";
  LinuxStartup where_;
};

TEST_F(LinuxStartupTest, ChangingTheModeRemovesTheOtherModesEntry) {
  // desktop, with no unit of ours: only the autostart entry
  registerLinux(where_, dataDir_, "desktop");
  EXPECT_EQ(readFile(where_.autostartEntry),
            "[Desktop Entry]\nType=Application\nName=Quorvelin Local\nExec=\"" + where_.launcher.string() +
                "\" serve --data-dir \"/srv/quorvelin data\"\nX-GNOME-Autostart-enabled=true\n");
  // Nothing needs elevated rights in this case, so the helper must not be started at all.
  EXPECT_EQ(calls(), "");

  // server: the helper writes the unit, and the autostart entry goes
  registerLinux(where_, dataDir_, "server");
  EXPECT_EQ(calls(), "--register-startup\n");
  // The helper gets the mode, the launcher and the data directory as three lines on standard
  // input, not as arguments.
  EXPECT_EQ(input(), "server\n" + where_.launcher.string() + "\n/srv/quorvelin data\n");
  EXPECT_FALSE(fs::exists(where_.autostartEntry));

  // back to desktop while a unit exists: the helper is asked to remove it
  std::ofstream(where_.unitFile) << "# Quorvelin Local account 0\n";
  registerLinux(where_, dataDir_, "desktop");
  // The fake does not delete the unit file, so the second recorded call is the evidence that
  // removal was requested.
  EXPECT_EQ(calls(), "--register-startup\n--register-startup\n");
  EXPECT_EQ(input(), "server\n" + where_.launcher.string() + "\n/srv/quorvelin data\n" + "desktop\n" +
                         where_.launcher.string() + "\n/srv/quorvelin data\n");
  EXPECT_TRUE(fs::exists(where_.autostartEntry));
}

TEST_F(LinuxStartupTest, WithoutRootTheHelperRunsThroughPkexec) {
  // The fake pkexec gets a folder of its own, put first in PATH so that it is found before an
  // installed one.
  const fs::path fakes = dir_.path() / "path";
  fakeProgram(fakes / "pkexec", 0, "");
  // Copied into a string before PATH is changed, because setenv may invalidate the pointer that
  // getenv returned.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (fakes.string() + ":" + path).c_str(), 1);
  where_.root = false;
  registerLinux(where_, dataDir_, "server");
  ::setenv("PATH", path.c_str(), 1);
  // The launcher's path comes first because it is an argument of pkexec. Had the launcher run
  // itself, the line would hold the option alone.
  EXPECT_EQ(calls(), where_.launcher.string() + " --register-startup\n");
  EXPECT_EQ(input(), "server\n" + where_.launcher.string() + "\n/srv/quorvelin data\n");
}

TEST_F(LinuxStartupTest, FailuresCarryTheHelpersMessage) {
  // Returns the message of the Error, or an empty string when the registration succeeds. Other
  // exceptions pass through and fail the test.
  auto failure = [this](const fs::path& dataDir, const std::string& mode) {
    try {
      registerLinux(where_, dataDir, mode);
      return std::string();
    } catch (const Error& e) {
      return e.message();
    }
  };
  // The spaces in front and the line feed at the end are trimmed from the message.
  fakeProgram(where_.launcher, 1, "  A different installation owns the system startup entry.\n");
  EXPECT_EQ(failure(dataDir_, "server"), "A different installation owns the system startup entry.");
  // Longer output is cut: 700 characters go in and the first 600 come out.
  fakeProgram(where_.launcher, 1, std::string(700, 'e'));
  EXPECT_EQ(failure(dataDir_, "server"), std::string(600, 'e'));
  // what an autostart entry's Exec line cannot carry plainly is refused
  EXPECT_EQ(failure("/srv/$HOME", "desktop"), "Invalid directory");
  EXPECT_EQ(failure("relative/dir", "desktop"), "Invalid directory");
  // A percent sign starts a field code in the Exec line of a desktop entry, so such a path is
  // refused.
  where_.launcher = dir_.path() / "bin" / "quor%velin";
  EXPECT_EQ(failure(dataDir_, "desktop"), "Invalid executable path");
  // The refusals happen before the entry is written, so no partial file remains.
  EXPECT_FALSE(fs::exists(where_.autostartEntry));
}

TEST(StartupRegistration, TransientInstallationsRegisterNothing) {
  // The second directory stands in for the user's configuration folder, so an entry written by
  // mistake would land there and be noticed.
  TempDir dir, config;
  ::setenv("QUORVELIN_LOCAL_TRANSIENT", "1", 1);
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  EXPECT_NO_THROW(registerStartup(dir.path(), "desktop"));
  EXPECT_NO_THROW(registerStartup(dir.path(), "server"));
  ::unsetenv("QUORVELIN_LOCAL_TRANSIENT");
  ::unsetenv("XDG_CONFIG_HOME");
  // not even the launcher was installed
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(fs::is_empty(config.path()));
}

}  // namespace
}  // namespace qv::startup
