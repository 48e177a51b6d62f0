// Helper programs of the tests of the Windows build: the build's own helpers as Windows
// processes, and Unix programs (the Linux peers a test plays) started under Wine through a small
// shell that records the program's process id, output and exit code in a folder of the child's
// own, which these calls read.
#include "testing/child.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/windows/wine_unix.h"

namespace kvtest {
namespace {

// --- Unix programs, started through Wine

// The shell between Wine and the program: "$0" is the folder, the rest the program's argv; with
// `joined`, the program's standard error goes into its output too.
std::string shell_script(bool joined) {
  return std::string("d=$0; \"$@\" >\"$d/out\"") + (joined ? " 2>&1" : "") +
         " & echo $! >\"$d/pid.tmp\"; mv \"$d/pid.tmp\" \"$d/pid\"; wait $!; "
         "echo $? >\"$d/rc.tmp\"; mv \"$d/rc.tmp\" \"$d/rc\"";
}

std::mutex g_lock;
std::map<int, std::unique_ptr<TempDir>> g_folders;  // the children's own ids and folders
int g_next = 0;
// Above the process ids Windows hands out, so that the two kinds of child never share a number.
constexpr int k_unix_ids = 1 << 30;

std::string folder_of(int id) {
  std::lock_guard<std::mutex> guard(g_lock);
  const auto it = g_folders.find(id);
  return it == g_folders.end() ? std::string() : it->second->path();
}

// The number in a file the shell wrote whole, or -1 while there is none.
int number_in(const std::string& path) {
  const std::string text = read_file(path);
  if (text.empty()) return -1;
  try {
    return std::stoi(text);
  } catch (...) {
    return -1;
  }
}

bool past(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() >= deadline; }

// The next look at a file another process is writing.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }


// --- Windows programs


std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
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
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool is_file(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Tests name helper programs as the Linux build makes them; here they carry the ".exe" that
// CreateProcessW does not add by itself.
std::wstring program_path(const std::string& path) {
  std::wstring w = wide(path);
  if (!is_file(w) && is_file(w + L".exe")) w += L".exe";
  return w;
}

// This process's environment with `extra` entries added, each replacing an inherited one of the
// same name (names compared without regard to case, as Windows does).
std::vector<wchar_t> environment_with(const std::vector<std::string>& extra) {
  auto name_of = [](const std::wstring& e) {
    // Entries such as "=C:=C:\" start with '=': their name runs to the second one.
    std::wstring n = e.substr(0, e.find(L'=', 1));
    CharUpperBuffW(n.data(), static_cast<DWORD>(n.size()));
    return n;
  };
  std::vector<std::wstring> added;
  for (const std::string& x : extra) added.push_back(wide(x));
  std::vector<wchar_t> block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* e = env; e && *e; e += wcslen(e) + 1) {
    const std::wstring entry(e);
    bool replaced = false;
    for (const std::wstring& a : added) replaced = replaced || name_of(a) == name_of(entry);
    if (!replaced) block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  }
  if (env) FreeEnvironmentStringsW(env);
  for (const std::wstring& a : added) block.insert(block.end(), a.c_str(), a.c_str() + a.size() + 1);
  block.push_back(L'\0');
  if (block.size() == 1) block.push_back(L'\0');
  return block;
}

// The class keeps numbers only: the handles it stands for are kept here, by child.
struct Handles {
  HANDLE process = nullptr;
  HANDLE output = nullptr;  // the read end of the child's standard output
};
std::mutex& handles_lock() {
  static std::mutex m;
  return m;
}
std::map<const Child*, Handles>& handle_table() {
  static std::map<const Child*, Handles> t;
  return t;
}
Handles handles_of(const Child* c) {
  std::lock_guard<std::mutex> hold(handles_lock());
  const auto it = handle_table().find(c);
  return it == handle_table().end() ? Handles{} : it->second;
}

HANDLE inheritable(HANDLE h) {
  HANDLE out = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return out;
}

HANDLE open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, ErrorStream error) {
  if (argv.empty()) return;
  // A test's Linux peers (a sound server, an X server, the ffmpeg command line) are Unix programs
  // that Wine starts for it; the build's own helpers are Windows programs.
  const std::wstring wanted = program_path(argv[0]);
  if (wanted.size() < 4 || _wcsicmp(wanted.c_str() + wanted.size() - 4, L".exe") != 0) {
    unix_ = true;
    unix_start(argv, extra_env, error);
    return;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  // A pipe of the system's default size holds a few kilobytes: a helper that prints long lines
  // the test reads only later (the editor host's requests of up to 16 KB) would stop in its write
  // and answer nothing meanwhile. A Linux pipe holds 64 KB; this one holds more.
  if (!CreatePipe(&read_end, &write_end, &sa, 1u << 20)) return;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = open_null(GENERIC_READ);
  const bool joined = error == ErrorStream::into_output;
  HANDLE err = joined ? nullptr : inheritable(GetStdHandle(STD_ERROR_HANDLE));
  if (!err && !joined) err = open_null(GENERIC_WRITE);
  std::wstring line;
  for (const std::string& a : argv) append_quoted(line, wide(a));
  std::vector<wchar_t> cmd(line.begin(), line.end());
  cmd.push_back(L'\0');
  std::vector<wchar_t> env = environment_with(extra_env);
  // Only the three standard handles go to the child: another test's pipe handed on by accident
  // would keep that pipe open after its own child ended.
  HANDLE list[3] = {in, write_end, err};
  const SIZE_T listed = (joined ? 2 : 3) * sizeof(HANDLE);
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool have_list =
      InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, listed, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = joined ? write_end : err;
  si.lpAttributeList = have_list ? attrs : nullptr;
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION pi{};
  const std::wstring program = program_path(argv[0]);
  const BOOL ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                                 &si.StartupInfo, &pi);
  if (have_list) DeleteProcThreadAttributeList(attrs);
  for (HANDLE h : {in, write_end, err})
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) {
    CloseHandle(read_end);
    return;
  }
  CloseHandle(pi.hThread);
  {
    std::lock_guard<std::mutex> hold(handles_lock());
    handle_table()[this] = Handles{pi.hProcess, read_end};
  }
  pid_ = static_cast<int>(pi.dwProcessId);
  out_fd_ = 0;
}

Child::~Child() {
  if (unix_) {
    unix_end();
    return;
  }
  if (pid_ > 0 && !reaped_) {
    kill_now();
    wait(5000);
  }
  Handles h;
  {
    std::lock_guard<std::mutex> hold(handles_lock());
    const auto it = handle_table().find(this);
    if (it == handle_table().end()) return;
    h = it->second;
    handle_table().erase(it);
  }
  if (h.output) CloseHandle(h.output);
  if (h.process) CloseHandle(h.process);
}

std::optional<std::string> Child::read_line(int timeout_ms) {
  if (unix_) return unix_read_line(timeout_ms);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::size_t nl = std::string::npos;
  if (!fill_until([&] { return (nl = buffered_.find('\n')) != std::string::npos; }, deadline)) return std::nullopt;
  std::string line = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  // The C runtime of a Windows program writes its text lines with a carriage return.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> Child::read_bytes(std::size_t n, int timeout_ms) {
  if (unix_) return unix_read_bytes(n, timeout_ms);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!fill_until([&] { return buffered_.size() >= n; }, deadline)) return std::nullopt;
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

bool Child::fill_until(const std::function<bool()>& enough, std::chrono::steady_clock::time_point deadline) {
  if (unix_) return unix_fill_until(enough, deadline);
  const HANDLE pipe = handles_of(this).output;
  for (;;) {
    if (enough()) return true;
    if (std::chrono::steady_clock::now() >= deadline || out_fd_ < 0 || output_closed_ || !pipe) return false;
    // An anonymous pipe cannot be waited on: it is looked at before each read, so that the deadline
    // holds while the child is silent.
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) {
      output_closed_ = true;  // every writer closed it
      return false;
    }
    if (avail == 0) {
      Sleep(2);
      continue;
    }
    char buf[65536];
    DWORD n = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) {
      output_closed_ = true;
      return false;
    }
    buffered_.append(buf, n);
  }
}

int Child::wait(int timeout_ms) {
  if (unix_) return unix_wait(timeout_ms);
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const HANDLE process = handles_of(this).process;
  if (!process || WaitForSingleObject(process, static_cast<DWORD>(std::max(timeout_ms, 0))) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  reaped_ = true;
  status_ = static_cast<int>(code);
  return status_;
}

void Child::kill_now() {
  if (unix_) {
    unix_kill_now();
    return;
  }
  const HANDLE process = handles_of(this).process;
  // What the other host reports for a killed child (128 + its kill signal), so tests read both alike.
  if (process && !reaped_) TerminateProcess(process, 137);
}

bool Child::hold_still(bool still) {
  if (unix_) return unix_hold_still(still);
  const HANDLE process = handles_of(this).process;
  if (!process || reaped_) return false;
  // The system's own hold of every thread of the process, as a debugger takes it.
  using Call = LONG(NTAPI*)(HANDLE);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto call = ntdll ? reinterpret_cast<Call>(reinterpret_cast<void (*)()>(
                                GetProcAddress(ntdll, still ? "NtSuspendProcess" : "NtResumeProcess")))
                          : nullptr;
  return call && call(process) >= 0;
}

void Child::unix_start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                       ErrorStream error) {
  auto dir = std::make_unique<TempDir>();
  const std::string unix_dir = wine::unix_path(dir->path());
  if (argv.empty() || unix_dir.empty()) return;
  std::vector<std::string> args{"/bin/sh", "-c", shell_script(error == ErrorStream::into_output), unix_dir,
                                "/usr/bin/env"};
  args.insert(args.end(), extra_env.begin(), extra_env.end());
  // A test hands its peers the paths of its own files (its temporary folder, say), which are
  // Windows paths here: the peer is given the Unix path of the same file.
  for (const std::string& a : argv) {
    const bool drive_path = a.size() > 2 && std::isalpha(static_cast<unsigned char>(a[0])) && a[1] == ':' &&
                            (a[2] == '/' || a[2] == '\\');
    const std::string unix_form = drive_path ? wine::unix_path(a) : std::string();
    args.push_back(unix_form.empty() ? a : unix_form);
  }
  if (wine::spawn(args, false) != 0) return;
  // The shell records the program's id at once; the output and the exit code follow.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int unix_pid = -1;
  while ((unix_pid = number_in(dir->file("pid"))) < 0 && !past(deadline)) pause();
  if (unix_pid <= 0) return;
  std::lock_guard<std::mutex> guard(g_lock);
  pid_ = k_unix_ids + ++g_next;
  g_folders[pid_] = std::move(dir);  // removed by the destructor, after the program
  status_ = unix_pid;                // kept for kill_now until the exit code replaces it
  out_fd_ = 0;                       // here: how much of the output file has been read
}

void Child::unix_end() {
  if (pid_ <= 0) return;
  if (unix_wait(0) == -1) {
    unix_kill_now();
    unix_wait(10000);
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_folders.erase(pid_);
}

bool Child::unix_fill_until(const std::function<bool()>& enough, std::chrono::steady_clock::time_point deadline) {
  const std::string folder = folder_of(pid_);
  for (;;) {
    const std::string all = read_file(folder + "/out");
    const auto taken = static_cast<std::size_t>(out_fd_);
    if (all.size() > taken) {
      buffered_ += all.substr(taken);
      out_fd_ = static_cast<int>(all.size());
    }
    if (enough()) return true;
    if (number_in(folder + "/rc") >= 0 && read_file(folder + "/out").size() == static_cast<std::size_t>(out_fd_)) {
      output_closed_ = true;
      return false;
    }
    if (past(deadline)) return false;
    pause();
  }
}

std::optional<std::string> Child::unix_read_line(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!unix_fill_until([this] { return buffered_.find('\n') != std::string::npos; }, deadline)) return std::nullopt;
  const std::size_t nl = buffered_.find('\n');
  std::string line = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  return line;
}

std::optional<std::string> Child::unix_read_bytes(std::size_t n, int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!unix_fill_until([this, n] { return buffered_.size() >= n; }, deadline)) return std::nullopt;
  std::string bytes = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return bytes;
}

int Child::unix_wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const std::string folder = folder_of(pid_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int rc = number_in(folder + "/rc");
    if (rc >= 0) {
      reaped_ = true;
      status_ = rc;
      return rc;
    }
    if (past(deadline)) return -1;
    pause();
  }
}

void Child::unix_kill_now() {
  if (pid_ > 0 && !reaped_) wine::spawn({"/bin/kill", "-9", std::to_string(status_)}, true);
}

bool Child::unix_hold_still(bool still) {
  return pid_ > 0 && !reaped_ &&
         wine::spawn({"/bin/kill", still ? "-STOP" : "-CONT", std::to_string(status_)}, true) == 0;
}

int run_program(const std::vector<std::string>& argv, std::vector<std::string>* lines) {
  Child child(argv);
  if (!child.started()) return -1;
  // Read until the program closes its output or has ended; the deadline only stops a hung program
  // from holding the test for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto line = child.read_line(200)) {
      if (lines) lines->push_back(*line);
      continue;
    }
    if (child.output_closed() || process_ended(child.pid())) break;
  }
  while (auto line = child.read_line(50))
    if (lines) lines->push_back(*line);
  return child.wait(60000);
}

std::string build_dir() {
  const char* dir = std::getenv("KV_BUILD_DIR");
  return dir ? dir : ".";
}

std::string source_dir() { return KV_SOURCE_DIR_DEFAULT "/"; }

std::string helper_program(const std::string& name) { return build_dir() + "/testing/tools/" + name; }

std::string peer_path(const std::string& path) { return wine::unix_path(path); }

bool crash_process(int pid) {
  if (pid <= 0 || pid >= k_unix_ids) return false;
  HANDLE h = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION | PROCESS_VM_WRITE |
                             PROCESS_VM_READ,
                         FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  // Not null, but never mapped: the thread's first instruction faults in that process.
  const auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(static_cast<std::uintptr_t>(16));
  HANDLE t = CreateRemoteThread(h, nullptr, 0, start, nullptr, 0, nullptr);
  CloseHandle(h);
  if (!t) return false;
  CloseHandle(t);
  return true;
}

bool process_ended(int pid) {
  if (pid >= k_unix_ids) return number_in(folder_of(pid) + "/rc") >= 0;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;  // gone
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

}  // namespace kvtest
