// The scheduled task that starts the controller on Windows, as PowerShell texts. Every value
// reaches a script either as a single-quoted literal or through the environment, never as code.
#include "main/startup.hpp"

#include "qv/powershell.hpp"

namespace qv::startup {

std::string windowsTaskBody(const WindowsRegistration& r) {
  // The account goes into the body as a quoted literal because both kinds of task name it in their
  // principal, and the desktop trigger names it as well.
  const std::string account = powerShellLiteral(r.account);
  std::string body = "$ErrorActionPreference='Stop'\n";
  // no --port: the controller the task starts always uses the default port
  body += "$action=New-ScheduledTaskAction -Execute " + powerShellLiteral(r.launcher) + " -Argument " +
          powerShellLiteral("serve --data-dir \"" + r.dataDir + "\"") + "\n";
  // A zero time limit means the task may run without end, as a controller must. A failed start is
  // tried again up to three times, a minute apart.
  body +=
      "$settings=New-ScheduledTaskSettingsSet -ExecutionTimeLimit ([TimeSpan]::Zero) -StartWhenAvailable "
      "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -RestartCount 3 -RestartInterval "
      "(New-TimeSpan -Minutes 1)\n";
  // S4U lets the task run at boot with no one signed in and no password stored. The desktop task
  // waits for this account to log on and runs in its session. Both run with limited rights, even
  // though registering the server task needs elevation.
  if (r.mode == "server") {
    body += "$trigger=New-ScheduledTaskTrigger -AtStartup\n";
    body +=
        "$principal=New-ScheduledTaskPrincipal -UserId " + account + " -LogonType S4U -RunLevel Limited\n";
  } else {
    body += "$trigger=New-ScheduledTaskTrigger -AtLogOn -User " + account + "\n";
    body += "$principal=New-ScheduledTaskPrincipal -UserId " + account +
            " -LogonType Interactive -RunLevel Limited\n";
  }
  body += "Register-ScheduledTask -TaskName " + powerShellLiteral(kTaskName) +
          " -Action $action -Trigger $trigger -Principal $principal -Settings $settings -Force | Out-Null\n";
  return body;
}

std::string windowsRegistrationScript(const WindowsRegistration& r) {
  std::string script = "$ErrorActionPreference='Stop'\n";
  if (r.mode == "server") {
    // the elevation prompt may be approved by another administrator: the body names the account
    script +=
        "$p=Start-Process powershell.exe -Verb RunAs -Wait -PassThru -ArgumentList "
        "'-NoProfile -NonInteractive -EncodedCommand " +
        encodePowerShellCommand(windowsTaskBody(r)) + "'\n";
    // The elevated process has its own error stream, so only its exit code comes back. Throwing
    // here also stops the script before the shortcut and the path are touched.
    script += "if($p.ExitCode -ne 0){throw " + powerShellLiteral(kPreLoginRefused) + "}\n";
  } else {
    // The braces give the body a scope of its own, so its variables do not mix with those of the
    // steps below.
    script += "& {\n" + windowsTaskBody(r) + "}\n";
  }
  // These steps run unelevated and read both paths from QV_EXE and QV_DIR, so the variables of
  // windowsRegistrationEnvironment must be set. The folder is added once: "C:\A;" becomes
  // "C:\A;<folder>", and a second run finds it and changes nothing.
  script +=
      "$programs=[Environment]::GetFolderPath('Programs')\n"
      "$shortcut=(New-Object -ComObject WScript.Shell).CreateShortcut((Join-Path $programs 'Open "
      "Quorvelin.lnk'))\n"
      "$shortcut.TargetPath=$env:QV_EXE\n"
      "$shortcut.Arguments='open --data-dir \"'+$env:QV_DIR+'\"'\n"
      "$shortcut.Save()\n"
      "$folder=Split-Path -Parent $env:QV_EXE\n"
      "$path=[Environment]::GetEnvironmentVariable('Path','User')\n"
      "if($null -eq $path){$path=''}\n"
      "if(-not(($path -split ';') -contains $folder)){\n"
      "if($path.EndsWith(';')){$path=$path.Substring(0,$path.Length-1)}\n"
      "if($path -eq ''){$path=$folder}else{$path=$path+';'+$folder}\n"
      "[Environment]::SetEnvironmentVariable('Path',$path,'User')}\n";
  return script;
}

std::vector<std::string> windowsRegistrationArguments(const WindowsRegistration& r) {
  return {"-NoProfile", "-NonInteractive", "-Command", windowsRegistrationScript(r)};
}

std::vector<std::pair<std::string, std::string>> windowsRegistrationEnvironment(
    const WindowsRegistration& r) {
  return {{"QV_EXE", r.launcher}, {"QV_DIR", r.dataDir}, {"QV_MODE", r.mode}};
}

}  // namespace qv::startup
