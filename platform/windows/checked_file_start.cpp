// The runner opens the checked file by its path: while this process holds it open with read
// sharing only, nobody can write, rename or delete it, nor rename a folder above it, so the file
// at the path is the one that was checked. The same holds when the file itself is started.
#include "platform/checked_file.h"

#include <windows.h>
// After windows.h: it uses its types.
#include <shellapi.h>

#include <vector>

#include "platform/windows/last_error.h"
#include "platform/windows/wide.h"

namespace kvos {
namespace {

// Not in every SDK's headers: CreateProcess's answer for a program whose manifest asks for
// administrator rights.
constexpr DWORD kElevationRequired = 740;

}  // namespace


Process CheckedFile::start_with(const std::string& runner, const std::vector<std::string>& args,
                                ErrorCode* error) const {
  if (!file_.valid() || path_.empty()) {
    if (error) *error = err::invalid_parameter;
    return Process();
  }
  std::vector<std::string> argv = {runner, path_};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::spawn(runner, argv, SpawnOptions{}, error);
}

Process CheckedFile::start_itself(const std::string& command_tail, const std::string& folder, bool* inside_job,
                                  ErrorCode* error) const {
  BOOL in_job = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_job)) in_job = FALSE;
  if (inside_job) *inside_job = in_job != FALSE;
  if (!file_.valid() || path_.empty()) {
    win::set_error(error, err::invalid_parameter);
    return Process();
  }
  const std::wstring program = win::widen(path_);
  const std::wstring tail = win::widen(command_tail);
  const std::wstring dir = win::widen(folder);
  std::wstring line = L"\"" + program + L"\" " + tail;
  std::vector<wchar_t> cmd(line.begin(), line.end());
  cmd.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (in_job ? CREATE_BREAKAWAY_FROM_JOB : 0);
  if (CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                     dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    CloseHandle(pi.hThread);
    win::set_error(error, err::none);
    return win::adopt_child(pi.hProcess, static_cast<int>(pi.dwProcessId));
  }
  if (GetLastError() != kElevationRequired) {
    win::set_error(error, win::last_error());
    return Process();
  }
  // Only the shell can start a program that needs administrator rights: it asks the user, and
  // the program runs outside this process's job.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.lpParameters = tail.c_str();
  info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info) || !info.hProcess) {
    win::set_error(error, win::last_error());
    return Process();
  }
  win::set_error(error, err::none);
  return win::adopt_child(info.hProcess, static_cast<int>(GetProcessId(info.hProcess)));
}

bool runs_windows_programs() { return true; }

bool CheckedFile::open_through_shell(const std::string& parameters, ErrorCode* error) const {
  if (!file_.valid() || path_.empty()) {
    win::set_error(error, err::invalid_parameter);
    return false;
  }
  const std::wstring program = win::widen(path_);
  const std::wstring params = win::widen(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the call returns only once the shell has started the program (or the user declined
  // its permission prompt), as a caller on a thread of its own wants.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    win::set_error(error, GetLastError() == ERROR_CANCELLED ? err::cancelled : win::last_error());
    return false;
  }
  win::set_error(error, err::none);
  return true;
}

}  // namespace kvos
