#include "testing/child.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace kvtest {
namespace {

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

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  if (argv.empty()) return;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = open_null(GENERIC_READ);
  HANDLE err = inheritable(GetStdHandle(STD_ERROR_HANDLE));
  if (!err) err = open_null(GENERIC_WRITE);
  std::wstring line;
  for (const std::string& a : argv) append_quoted(line, wide(a));
  std::vector<wchar_t> cmd(line.begin(), line.end());
  cmd.push_back(L'\0');
  std::vector<wchar_t> env = environment_with(extra_env);
  // Only the three standard handles go to the child: another test's pipe handed on by accident
  // would keep that pipe open after its own child ended.
  HANDLE list[3] = {in, write_end, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool have_list =
      InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, sizeof list, nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = err;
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!fill_until([&] { return buffered_.size() >= n; }, deadline)) return std::nullopt;
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

bool Child::fill_until(const std::function<bool()>& enough, std::chrono::steady_clock::time_point deadline) {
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
  const HANDLE process = handles_of(this).process;
  // What the other host reports for a killed child (128 + its kill signal), so tests read both alike.
  if (process && !reaped_) TerminateProcess(process, 137);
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

bool process_ended(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;  // gone
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

}  // namespace kvtest
