// The camera chain's programs on Windows, as a user and the service manager start them: the broker
// as a service created, started, asked and stopped with the system's own service tool, and kv-vcam's
// commands and built-in check.
#include <windows.h>

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "camera/ring/ring_test_support.h"
#include "receiver/bridge/camera_ring.h"
#include "testing/temp_dir.h"

namespace {

struct Ran {
  bool finished = false;
  DWORD exit_code = 0;
  std::string output;  // standard output and standard error together, in the order written
};

std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (wchar_t c : arg) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

// Runs a program with both of its output streams in one pipe; one that has not ended by the
// deadline is ended, so a hang fails the test instead of holding the run.
Ran run(const std::string& program, const std::vector<std::string>& args, DWORD timeout_ms = 120000) {
  Ran r;
  SECURITY_ATTRIBUTES sa {sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return r;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = quoted(widen(program));
  for (const std::string& a : args) line += L" " + quoted(widen(a));
  STARTUPINFOW si {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi {};
  const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &si, &pi);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    r.output = "could not start " + program;
    return r;
  }
  CloseHandle(pi.hThread);
  const ULONGLONG until = GetTickCount64() + timeout_ms;
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr)) break;  // every writer closed it
    if (avail) {
      DWORD n = 0;
      if (!ReadFile(read_end, buf, sizeof buf < avail ? sizeof buf : avail, &n, nullptr) || n == 0) break;
      // The C runtime writes a line end to a pipe as CR LF: compared as the program meant it.
      for (DWORD i = 0; i < n; ++i)
        if (buf[i] != '\r') r.output += buf[i];
      continue;
    }
    if (GetTickCount64() >= until) break;
    Sleep(5);
  }
  r.finished = WaitForSingleObject(pi.hProcess, until > GetTickCount64() ? DWORD(until - GetTickCount64()) : 0) ==
               WAIT_OBJECT_0;
  if (!r.finished) {
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 10000);
    r.output += "\n[ended after " + std::to_string(timeout_ms) + " ms]";
  }
  GetExitCodeProcess(pi.hProcess, &r.exit_code);
  CloseHandle(pi.hProcess);
  CloseHandle(read_end);
  return r;
}

std::string user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD need = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<unsigned char> buf(need ? need : 1);
  std::string out;
  wchar_t* text = nullptr;
  if (need && GetTokenInformation(token, TokenUser, buf.data(), need, &need) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    out = narrow(text);
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}

// Wine runs every program, services included, as the one signed-in user: no service gets the
// LocalSystem account there.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string windows_path(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

const std::string k_sc = "C:\\windows\\system32\\sc.exe";

std::string sc(const std::vector<std::string>& args, bool* ok = nullptr) {
  const Ran r = run(k_sc, args, 60000);
  if (ok) *ok = r.finished && r.exit_code == 0;
  return r.output;
}

bool eventually(const std::function<bool()>& done) {
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    if (done()) return true;
  return false;
}

// The numbers of "STATE : 4  RUNNING" and "WIN32_EXIT_CODE : 5  (0x5)" in sc's answer; -1 when missing.
long field(const std::string& query, const std::string& name) {
  const std::size_t at = query.find(name);
  if (at == std::string::npos) return -1;
  const std::size_t colon = query.find(':', at);
  if (colon == std::string::npos) return -1;
  return std::strtol(query.c_str() + colon + 1, nullptr, 10);
}

const std::string k_broker = windows_path("Z:" KV_BROKER_EXE);
const std::string k_vcam = windows_path("Z:" KV_VCAM_EXE);
constexpr const char* k_usage =
    "Usage: kv-vcam [--verify | --list | --remove | --probe-writer | --probe-native 720/1080 | --camera [seconds] | "
    "--pattern [seconds] | --list-endpoints | --beeps seconds [endpoint-id]]";

TEST(CameraBrokerServiceOnWindows, RefusesAWrongArgumentAndAConsoleStart) {
  const std::string sid = user_sid();
  ASSERT_FALSE(sid.empty());
  std::string lower = sid;
  lower[0] = 's';
  struct Case {
    std::vector<std::string> args;
    DWORD exit_code;
  };
  const Case cases[] = {
      {{}, 2},
      {{sid, sid}, 2},
      {{"S-1-5-18"}, 2},
      {{lower}, 2},
      {{"1000"}, 2},
      {{sid + ")(A;;GA;;;WD)"}, 2},
      // Started from a console, not by the service manager: the dispatcher refuses it.
      {{sid}, 1},
  };
  for (const Case& c : cases) {
    const Ran r = run(k_broker, c.args, 60000);
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(r.exit_code, c.exit_code) << (c.args.empty() ? "(no argument)" : c.args[0]) << ": " << r.output;
    EXPECT_NE(r.output.find(c.exit_code == 2 ? "give exactly one argument, the SID" : "runs as a service"),
              std::string::npos)
        << r.output;
  }
}

TEST(CameraBrokerServiceOnWindows, CreatedStartedAskedAndStoppedWithTheServiceTool) {
  const std::string sid = user_sid();
  ASSERT_FALSE(sid.empty());
  const std::string name = "KorvanelCameraBroker";
  const std::int32_t before = kvvc::broker_service_state();
  if (before != 1) GTEST_SKIP() << "a " << name << " service is installed here already; this test makes its own";
  bool made = false;
  const std::string created =
      sc({"create", name, "binPath=", "\"" + k_broker + "\" " + sid, "type=", "own", "start=", "demand"}, &made);
  if (!made) GTEST_SKIP() << "the service manager refuses new services to this account (" << created << ")";
  struct Remove {
    std::string name;
    ~Remove() {
      sc({"stop", name});
      sc({"delete", name});
    }
  } remove {name};
  EXPECT_EQ(kvvc::broker_service_state(), 2);  // installed, not running

  sc({"start", name});
  std::string query;
  ASSERT_TRUE(eventually([&] {
    query = sc({"query", name});
    return field(query, "STATE") == SERVICE_RUNNING || field(query, "STATE") == SERVICE_STOPPED;
  })) << query;

  kvvc::BrokerOffer offer;
  std::uint32_t stage = 0, error = 0;
  if (under_wine()) {
    // The service runs as the signed-in user there, not as LocalSystem: it must refuse to make
    // objects that every client takes for the system's, and stop with ERROR_ACCESS_DENIED.
    EXPECT_EQ(field(query, "STATE"), SERVICE_STOPPED) << query;
    EXPECT_EQ(field(query, "WIN32_EXIT_CODE"), ERROR_ACCESS_DENIED) << query;
    EXPECT_EQ(kvvc::broker_service_state(), 2);
    // Asked as the receiver and the camera ask: no broker, and no writer lease for kv-vcam.
    EXPECT_FALSE(kvvc::broker_offer_read(false, &offer, &stage, &error));
    EXPECT_EQ(stage, 1u);
    const Ran probe = run(k_vcam, {"--probe-writer"});
    EXPECT_EQ(probe.exit_code, 1u) << probe.output;
    EXPECT_NE(probe.output.find("Camera command failed: 0x80070005"), std::string::npos) << probe.output;
    return;
  }
  ASSERT_EQ(field(query, "STATE"), SERVICE_RUNNING) << query;
  EXPECT_EQ(kvvc::broker_service_state(), 3);
  ASSERT_TRUE(kvvc::broker_offer_read(false, &offer, &stage, &error)) << stage << " " << error;
  kvos::SharedMapping view;
  EXPECT_TRUE(kvvc::frame_ring_open(&view, false, offer, false));
  const Ran probe = run(k_vcam, {"--probe-writer"});
  EXPECT_EQ(probe.exit_code, 0u) << probe.output;
  EXPECT_NE(probe.output.find("Writer lease acquired."), std::string::npos) << probe.output;
  sc({"stop", name});
  EXPECT_TRUE(eventually([&] {
    query = sc({"query", name});
    return field(query, "STATE") == SERVICE_STOPPED;
  })) << query;
  EXPECT_EQ(field(query, "WIN32_EXIT_CODE"), 0) << query;
  // A stopped broker's names are gone: the old offer leads nowhere.
  EXPECT_FALSE(kvvc::frame_ring_open(&view, false, offer, false));
}

// The broker's pipe lets in its owner, and the user and the frame server's account (LocalService)
// only to read and write data and read attributes (0x120083): no right to switch the pipe to
// message reads or to add an instance. Its clients ask for no more (read control, read and write
// data) and read the 24-byte offer as it comes. Shown on the test chain, whose owner is the user.
TEST(CameraBrokerPipeOnWindows, GrantsOnlyTheOffersRightsAndItsClientsAskNoMore) {
  kvvc::test::own_session("pipeacl");
  kvvc::test::InProcessBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error;
  const std::wstring path = L"\\\\.\\pipe\\" + widen(kvvc::broker_pipe_name(true));
  HANDLE pipe = CreateFileW(path.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(pipe);
  wchar_t* owner_text = nullptr;
  ASSERT_TRUE(owner && ConvertSidToStringSidW(owner, &owner_text));
  EXPECT_EQ(narrow(owner_text), user_sid());
  LocalFree(owner_text);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited";
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid));
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%lX", static_cast<unsigned long>(allowed->Mask));
    // The owner's entry is all rights, as the descriptor's text gives them or as the system maps them to the pipe's.
    const bool all = allowed->Mask == GENERIC_ALL || allowed->Mask == FILE_ALL_ACCESS;
    entries.push_back(narrow(sid) + " " + (all ? std::string("all") : std::string(mask)));
    LocalFree(sid);
  }
  LocalFree(sd);
  const std::vector<std::string> want = {user_sid() + " all", "S-1-5-19 0x120083"};
  EXPECT_EQ(entries, want);

  kvvc::BrokerOffer offer;
  std::uint32_t stage = 0, error = 0;
  ASSERT_TRUE(kvvc::broker_offer_read(true, &offer, &stage, &error)) << stage << " " << error;
  EXPECT_EQ(std::memcmp(&offer, &broker.objects.offer, sizeof offer), 0);
}

TEST(CameraToolOnWindows, CommandLineRulesOfTheRealProgram) {
  struct Case {
    std::vector<std::string> args;
    DWORD exit_code;
    bool usage;  // the usage line is printed
  };
  const Case cases[] = {
      {{"--verify", "5"}, 2, true},     {{"--camera", "601"}, 2, false}, {{"--pattern", "0"}, 2, false},
      {{"--camera", "12x"}, 2, false},  {{"--list", "3"}, 2, true},      {{"--test-writer", "81"}, 2, true},
      {{"--beeps", "0"}, 2, false},     {{"--beeps", "3601"}, 2, false}, {{"--beeps"}, 2, true},
      {{"--beeps", "1", "a", "b"}, 2, false}, {{"--probe-native", "900"}, 2, true}, {{"--nothing"}, 2, true},
      {{"--list", "1", "2"}, 2, false},
  };
  for (const Case& c : cases) {
    const Ran r = run(k_vcam, c.args, 60000);
    ASSERT_TRUE(r.finished) << c.args[0] << ": " << r.output;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << ": " << r.output;
    if (c.usage) {
      EXPECT_NE(r.output.find(k_usage), std::string::npos) << c.args[0] << ": " << r.output;
    } else {
      EXPECT_EQ(r.output, "") << c.args[0];
    }
  }
}

// What each command answers on a PC without the broker service, without a camera device and
// without the session camera's library (Wine has none of them).
TEST(CameraToolOnWindows, CommandsWithoutTheInstalledChain) {
  if (kvvc::broker_service_state() == 3) GTEST_SKIP() << "a camera broker runs here";
  struct Case {
    std::vector<std::string> args;
    DWORD exit_code;
    const char* says;
  };
  const bool no_session_cameras = LoadLibraryExW(L"mfsensorgroup.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr;
  const Case cases[] = {
      {{"--list"}, 0, ""},
      {{"--probe-writer"}, 1, "Camera command failed: 0x80070005\n"},
      {{"--pattern", "1"}, 1, "Camera command failed: 0x80070015\n"},
      {{"--probe-native", "720"}, 1, "Camera command failed: 0xC00D36D5\n"},
  };
  for (const Case& c : cases) {
    const Ran r = run(k_vcam, c.args);
    ASSERT_TRUE(r.finished) << c.args[0] << ": " << r.output;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << ": " << r.output;
    EXPECT_EQ(r.output, c.says) << c.args[0];
  }
  if (!no_session_cameras) return;
  // "--remove" and "--camera" name the call that failed: the session camera's library is missing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--remove"}, {"--camera", "1"}}) {
    const Ran r = run(k_vcam, args);
    EXPECT_EQ(r.exit_code, 1u) << r.output;
    EXPECT_NE(r.output.find("MFCreateVirtualCamera(MFVirtualCameraType_SoftwareCameraSource, "
                            "MFVirtualCameraLifetime_Session, MFVirtualCameraAccess_CurrentUser, camera_name, "
                            "clsid_text, nullptr, 0, &camera) failed: 0x8007007E"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Started"), std::string::npos) << r.output;
  }
}

TEST(CameraToolOnWindows, BuiltInCheckPassesWithTheLibraryBesideIt) {
  // A test chain of its own: the check's test broker and child writer meet in this session only.
  kvtest::ScopedEnv session("KORVANEL_SESSION", "vcamcheck" + std::to_string(std::random_device{}() % 1000000));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--verify"}}) {
    const Ran r = run(k_vcam, args, 240000);
    ASSERT_TRUE(r.finished) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(r.output,
              "PASS: restricted mapping, mutex and discovery ACL construction\n"
              "PASS: frame deadlines, epoch reset, odd slot, malformed extent and format\n"
              "PASS: direct COM and Source Reader, both modes, rejection, decoded NV12, two-process writer, slate "
              "and recovery\n");
  }
}

TEST(CameraToolOnWindows, BuiltInCheckRefusesToStartWithoutTheLibrary) {
  // The tool alone in a folder: the library is looked for beside it only.
  kvtest::TempDir dir;
  const std::string copy = windows_path(dir.file("kv-vcam.exe"));
  ASSERT_TRUE(CopyFileW(widen(k_vcam).c_str(), widen(copy).c_str(), FALSE));
  const Ran r = run(copy, {"--verify"});
  EXPECT_EQ(r.exit_code, 1u) << r.output;
  EXPECT_EQ(r.output, "Camera command failed: 0x8007007E\n");
}

}  // namespace
