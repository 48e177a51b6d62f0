#include "platform/process.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <algorithm>

#include "platform/windows/children.h"
#include "platform/windows/last_error.h"
#include "platform/windows/wide.h"

namespace kvos {

namespace {

using win::set_error;
using win::last_error;

// The exit code a child ended at once gets: what the other host reports for a killed child (128 +
// its kill signal), so callers read both alike.
constexpr UINT kKilledExitCode = 137;

// The handles of the children a Process stands for, by process id: the class keeps only the id.
struct Children {
  std::mutex lock;
  std::map<int, HANDLE> handles;
};
Children& children() {
  static Children* c = new Children;  // children may still be waited on while the process exits
  return *c;
}

HANDLE child_handle(int pid) {
  Children& c = children();
  std::lock_guard<std::mutex> hold(c.lock);
  const auto it = c.handles.find(pid);
  return it == c.handles.end() ? nullptr : it->second;
}

void forget_child(int pid) {
  Children& c = children();
  std::lock_guard<std::mutex> hold(c.lock);
  const auto it = c.handles.find(pid);
  if (it == c.handles.end()) return;
  CloseHandle(it->second);
  c.handles.erase(it);
}

// One job for every child that ends with this process: the job's only handle closes with the
// process however it ends, and the job then ends its members.
HANDLE parent_job() {
  static const HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return HANDLE(nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE(nullptr);
    }
    return j;
  }();
  return job;
}

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

HANDLE open_inheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa {sizeof sa, nullptr, TRUE};
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE inheritable_copy(HANDLE h) {
  HANDLE out = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return out;
}

HANDLE std_handle(int stream) { return GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
  ErrorCode error = err::none;
};

// Starts the child with exactly the three standard handles given (each inheritable) and nothing
// else of ours: the handle list keeps every other inheritable handle of this process out.
Started start_child(const std::string& path, const std::vector<std::string>& args, HANDLE in, HANDLE out, HANDLE err_h,
                    bool own_group, bool tie) {
  Started s;
  std::wstring line;
  for (const std::string& a : args) append_quoted(line, win::widen(a));
  const std::wstring program = win::widen(path);
  HANDLE list[3] = {in, out, err_h};
  DWORD count = 0;
  for (HANDLE h : {in, out, err_h}) {
    bool seen = false;
    for (DWORD i = 0; i < count; ++i) seen = seen || list[i] == h;
    if (!seen) list[count++] = h;
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                         UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE),
                                                   nullptr, nullptr);
  STARTUPINFOEXW si {};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err_h;
  si.lpAttributeList = have_list ? attrs : nullptr;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (own_group) flags |= CREATE_NEW_PROCESS_GROUP;
  if (tie) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION pi {};
  std::vector<wchar_t> cmd(line.begin(), line.end());
  cmd.push_back(L'\0');
  const BOOL ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                 &si.StartupInfo, &pi);
  if (!ok) s.error = last_error();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  if (!ok) return s;
  if (tie) {
    HANDLE job = parent_job();
    if (!job || !AssignProcessToJobObject(job, pi.hProcess)) {
      // A child that could outlive us is not started at all.
      s.error = last_error();
      TerminateProcess(pi.hProcess, kKilledExitCode);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return s;
    }
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  s.process = pi.hProcess;
  s.pid = pi.dwProcessId;
  return s;
}

void close_all(std::initializer_list<HANDLE> handles) {
  for (HANDLE h : handles)
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

std::int64_t now_ms() { return static_cast<std::int64_t>(GetTickCount64()); }

}  // namespace

bool win::is_spawned_child(int pid) { return child_handle(pid) != nullptr; }

Process win::adopt_child(void* process_handle, int pid) {
  Process p;
  if (!process_handle || pid <= 0) return p;
  {
    Children& c = children();
    std::lock_guard<std::mutex> hold(c.lock);
    const auto it = c.handles.find(pid);
    if (it != c.handles.end()) CloseHandle(it->second);
    c.handles[pid] = static_cast<HANDLE>(process_handle);
  }
  p.pid_ = pid;
  return p;
}

Process::~Process() {
  if (pid_ > 0) forget_child(pid_);
}

Process::Process(Process&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) forget_child(pid_);
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    other.pid_ = -1;
  }
  return *this;
}

Process Process::spawn(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options,
                       ErrorCode* error) {
  Process p;
  if (path.empty() || args.empty() || (options.pass_fd >= 0 && options.end_with_parent)) {
    set_error(error, err::invalid_parameter);
    return p;
  }
  // Windows hands a child handles, not numbered descriptors.
  if (options.pass_fd >= 0) {
    set_error(error, err::not_supported);
    return p;
  }
  HANDLE in = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = nullptr, err_h = nullptr;
  if (!options.output_file.empty()) {
    out = open_inheritable(win::widen(options.output_file).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, CREATE_ALWAYS);
    if (out == INVALID_HANDLE_VALUE) {
      set_error(error, last_error());
      close_all({in});
      return p;
    }
    err_h = out;
  } else {
    out = options.inherit_stdout && standard_stream_is_file(1) ? inheritable_copy(std_handle(1))
                                                                : open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
    err_h = options.inherit_stderr && standard_stream_is_file(2) ? inheritable_copy(std_handle(2))
                                                                  : open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  }
  // Every child leads a group of its own: the polite stop (Ctrl+Break) is sent to a group, and this
  // keeps one meant for a child away from us.
  const Started s = start_child(path, args, in, out, err_h, true, options.end_with_parent);
  close_all({in, out, err_h == out ? nullptr : err_h});
  if (!s.process) {
    set_error(error, s.error);
    return p;
  }
  {
    Children& c = children();
    std::lock_guard<std::mutex> hold(c.lock);
    c.handles[static_cast<int>(s.pid)] = s.process;
  }
  p.pid_ = static_cast<int>(s.pid);
  set_error(error, err::none);
  return p;
}

CapturedRun run_capture_output(const std::string& path, const std::vector<std::string>& args, std::int64_t timeout_ms,
                               std::size_t max_bytes) {
  CapturedRun run;
  if (path.empty() || args.empty()) return run;
  SECURITY_ATTRIBUTES sa {sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return run;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE null_err = open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  const Started s = start_child(path, args, in, write_end, null_err, false, false);
  close_all({in, null_err, write_end});
  if (!s.process) {
    CloseHandle(read_end);
    return run;
  }
  run.started = true;
  const std::int64_t start = now_ms();
  bool timed_out = false;
  char buffer[65536];
  // Read until every writer closed the pipe, the limit passed or the output grew too long. The
  // pipe is looked at before each read so that the time limit holds while the child is silent.
  for (;;) {
    if (now_ms() - start >= timeout_ms) {
      timed_out = true;
      break;
    }
    DWORD avail = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr)) break;  // closed by the child
    if (avail == 0) {
      Sleep(2);
      continue;
    }
    DWORD n = 0;
    if (!ReadFile(read_end, buffer, std::min<DWORD>(avail, sizeof buffer), &n, nullptr) || n == 0) break;
    if (run.output.size() + n > max_bytes) {
      run.too_long = true;
      break;
    }
    run.output.append(buffer, n);
  }
  CloseHandle(read_end);
  // A child that closed its output but stays is given what is left of the limit, then ended.
  const std::int64_t left = std::max<std::int64_t>(timeout_ms - (now_ms() - start), 0);
  DWORD code = 0;
  if (!timed_out && !run.too_long && WaitForSingleObject(s.process, static_cast<DWORD>(left)) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(s.process, &code)) {
    run.finished = true;
    run.exit_code = static_cast<int>(code);
  } else {
    TerminateProcess(s.process, kKilledExitCode);
    WaitForSingleObject(s.process, INFINITE);
    run.output.clear();
  }
  CloseHandle(s.process);
  return run;
}

bool Process::wait(std::int64_t timeout_ms, int* exit_code) {
  if (pid_ <= 0) return false;
  HANDLE h = child_handle(pid_);
  if (!h) return reaped_;
  const DWORD limit = timeout_ms < 0 ? INFINITE
                      : timeout_ms >= static_cast<std::int64_t>(INFINITE) ? INFINITE - 1
                                                                          : static_cast<DWORD>(timeout_ms);
  if (WaitForSingleObject(h, limit) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  if (exit_code) *exit_code = static_cast<int>(code);
  reaped_ = true;
  return true;
}

bool Process::kill() {
  HANDLE h = pid_ > 0 && !reaped_ ? child_handle(pid_) : nullptr;
  if (!h) return false;
  if (TerminateProcess(h, kKilledExitCode)) return true;
  // Already ending: as the other host, a kill of a child that has ended but is not waited on yet
  // is no failure.
  return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

namespace {

using ProcessCall = LONG(WINAPI*)(HANDLE);
ProcessCall ntdll_call(const char* name) {
  return reinterpret_cast<ProcessCall>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

}  // namespace

bool Process::suspend() {
  static const ProcessCall call = ntdll_call("NtSuspendProcess");
  HANDLE h = pid_ > 0 ? child_handle(pid_) : nullptr;
  return h && call && call(h) >= 0;
}

bool Process::resume() {
  static const ProcessCall call = ntdll_call("NtResumeProcess");
  HANDLE h = pid_ > 0 ? child_handle(pid_) : nullptr;
  return h && call && call(h) >= 0;
}

ProcessScan find_process_named(const std::vector<std::string>& names) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return ProcessScan::failed;
  std::vector<std::wstring> wanted;
  for (const std::string& n : names) wanted.push_back(win::widen(n));
  PROCESSENTRY32W entry {};
  entry.dwSize = sizeof entry;
  ProcessScan result = ProcessScan::failed;
  if (Process32FirstW(snap, &entry)) {
    for (;;) {
      for (const std::wstring& w : wanted) {
        if (CompareStringOrdinal(entry.szExeFile, -1, w.c_str(), static_cast<int>(w.size()), TRUE) == CSTR_EQUAL) {
          CloseHandle(snap);
          return ProcessScan::found;
        }
      }
      if (!Process32NextW(snap, &entry)) {
        // Only the list's end counts as a whole walk.
        if (GetLastError() == ERROR_NO_MORE_FILES) result = ProcessScan::not_found;
        break;
      }
    }
  }
  CloseHandle(snap);
  return result;
}

const std::vector<std::string>& obs_process_names() {
  static const std::vector<std::string> names{"obs64.exe", "obs32.exe"};
  return names;
}

std::string find_program(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return {};
  const DWORD need = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (need == 0) return {};
  std::wstring path(need, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), need));
  const std::wstring file = win::widen(name);
  // A name without an extension is the program with the usual one, as the shell runs it.
  const bool has_ext = file.find(L'.') != std::wstring::npos;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find(L';', at);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(at, end - at);
    at = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const std::wstring& candidate : {dir + file, has_ext ? std::wstring() : dir + file + L".exe"}) {
      if (candidate.empty()) continue;
      const DWORD attrs = GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return win::narrow(candidate);
    }
  }
  return {};
}

bool standard_stream_is_file(int stream) {
  if (stream != 1 && stream != 2) return false;
  HANDLE h = std_handle(stream);
  return h && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

bool standard_streams_same() {
  BY_HANDLE_FILE_INFORMATION a {}, b {};
  HANDLE ha = std_handle(1), hb = std_handle(2);
  if (!ha || !hb || ha == INVALID_HANDLE_VALUE || hb == INVALID_HANDLE_VALUE) return false;
  if (ha == hb) return true;
  if (!GetFileInformationByHandle(ha, &a) || !GetFileInformationByHandle(hb, &b)) return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

void flush_standard_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (int s : {1, 2})
    if (standard_stream_is_file(s)) FlushFileBuffers(std_handle(s));
}

std::uint64_t process_private_bytes() {
  PROCESS_MEMORY_COUNTERS_EX counters {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
    return 0;
  // Private bytes are the commit charge, which older systems (and Wine) report as the page-file use.
  return counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
}

// Windows keeps no per-process cap on file sizes (a job object limits memory, not files).
bool cap_file_size(std::uint64_t) { return false; }

}  // namespace kvos
