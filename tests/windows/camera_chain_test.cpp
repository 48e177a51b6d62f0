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
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "camera/ring/ring_test_support.h"
#include "receiver/bridge/camera_ring.h"
#include "testing/self_child.h"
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

// The broker registered with the service manager under its name, with the user's SID as its
// argument, by the system's own service tool, and removed again at the end.
class InstalledBroker {
 public:
  InstalledBroker() {
    if (sid_.empty()) {
      why_not_ = "no user SID";
      return;
    }
    if (kvvc::broker_service_state() != 1) {
      why_not_ = "a " + name_ + " service is installed here already; this test makes its own";
      return;
    }
    bool made = false;
    const std::string created =
        sc({"create", name_, "binPath=", "\"" + k_broker + "\" " + sid_, "type=", "own", "start=", "demand"}, &made);
    if (!made) {
      why_not_ = "the service manager refuses new services to this account (" + created + ")";
      return;
    }
    made_ = true;
  }
  ~InstalledBroker() {
    if (!made_) return;
    sc({"stop", name_});
    sc({"delete", name_});
  }
  bool made() const { return made_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& name() const { return name_; }
  const std::string& sid() const { return sid_; }
  // The program and arguments the manager starts the service with.
  std::string command_line() const {
    std::string out;
    with_service(SERVICE_QUERY_CONFIG, [&](SC_HANDLE service) {
      DWORD need = 0;
      QueryServiceConfigW(service, nullptr, 0, &need);
      std::vector<unsigned char> buf(need ? need : 1);
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
      if (need && QueryServiceConfigW(service, config, need, &need) && config->lpBinaryPathName)
        out = narrow(config->lpBinaryPathName);
    });
    return out;
  }
  // Sends a control to the service; the manager's error, 0 when it was taken.
  DWORD control(DWORD code) const {
    DWORD error = ERROR_SERVICE_DOES_NOT_EXIST;
    with_service(SERVICE_STOP, [&](SC_HANDLE service) {
      SERVICE_STATUS status {};
      error = ControlService(service, code, &status) ? ERROR_SUCCESS : GetLastError();
    });
    return error;
  }
  // Asks the service manager until the service's state is one of `states`; the last answer.
  std::string query_until(std::initializer_list<long> states, std::vector<long>* seen = nullptr) const {
    std::string query;
    eventually([&] {
      query = sc({"query", name_});
      const long state = field(query, "STATE");
      if (seen && state > 0 && (seen->empty() || seen->back() != state)) seen->push_back(state);
      for (long s : states)
        if (state == s) return true;
      return false;
    });
    return query;
  }

 private:
  void with_service(DWORD access, const std::function<void(SC_HANDLE)>& use) const {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return;
    SC_HANDLE service = OpenServiceW(manager, widen(name_).c_str(), access);
    if (service) {
      use(service);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }

  std::string name_ = "KorvanelCameraBroker";
  std::string sid_ = user_sid();
  bool made_ = false;
  std::string why_not_;
};

// What every system shows: the service created by the service tool with the user's SID as its one
// argument, installed and not running until it is started, and started by the tool. Where the
// manager runs it as the signed-in user (Wine runs every service so), the broker must refuse to make
// objects that every client takes for the system's: it goes from START_PENDING straight to STOPPED
// with ERROR_ACCESS_DENIED, never RUNNING, and leaves no pipe and no writer lease behind.
TEST(CameraBrokerServiceOnWindows, CreatedAndStartedWithTheServiceToolRefusesToRunAsTheUser) {
  if (!under_wine())
    GTEST_SKIP() << "the service manager runs the broker as LocalSystem here: its refusal of another account is "
                    "shown where services run as the signed-in user (Wine)";
  InstalledBroker service;
  if (!service.made()) GTEST_SKIP() << service.why_not();
  // Wine's service tool has no "qc": the manager is asked directly.
  const std::string command = service.command_line();
  EXPECT_NE(command.find(k_broker), std::string::npos) << command;
  EXPECT_NE(command.find(" " + service.sid()), std::string::npos) << command;
  EXPECT_EQ(field(sc({"query", service.name()}), "STATE"), SERVICE_STOPPED);
  EXPECT_EQ(kvvc::broker_service_state(), 2);  // installed, not running

  bool started = false;
  const std::string start = sc({"start", service.name()}, &started);
  EXPECT_TRUE(started) << start;
  // The start's own answer: START_PENDING, or STOPPED already when the broker refused that fast.
  std::vector<long> seen = {field(start, "STATE")};
  const std::string query = service.query_until({SERVICE_RUNNING, SERVICE_STOPPED}, &seen);
  EXPECT_EQ(field(query, "STATE"), SERVICE_STOPPED) << query;
  for (long state : seen) EXPECT_TRUE(state == SERVICE_START_PENDING || state == SERVICE_STOPPED) << start << query;
  EXPECT_EQ(field(query, "WIN32_EXIT_CODE"), ERROR_ACCESS_DENIED) << query;
  EXPECT_EQ(field(query, "SERVICE_EXIT_CODE"), 0) << query;
  EXPECT_EQ(kvvc::broker_service_state(), 2);
  // Asked as the receiver and the camera ask: no broker, and no writer lease for kv-vcam.
  kvvc::BrokerOffer offer;
  std::uint32_t stage = 0, error = 0;
  EXPECT_FALSE(kvvc::broker_offer_read(false, &offer, &stage, &error));
  EXPECT_EQ(stage, 1u);
  const Ran probe = run(k_vcam, {"--probe-writer"});
  EXPECT_EQ(probe.exit_code, 1u) << probe.output;
  EXPECT_NE(probe.output.find("Camera command failed: 0x80070005"), std::string::npos) << probe.output;
  // A stopped service takes no stop control.
  EXPECT_EQ(service.control(SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
}

// As LocalSystem the broker runs: the pipe answers with the offer, the ring opens, kv-vcam takes the
// writer lease, and the service tool's stop ends it with exit code 0 and takes every name with it.
TEST(CameraBrokerServiceOnWindows, ServesAsLocalSystemUntilTheServiceToolStopsIt) {
  if (under_wine())
    GTEST_SKIP() << "Wine runs every service as the signed-in user, never as LocalSystem, and the broker rightly "
                    "refuses to serve there (shown by CreatedAndStartedWithTheServiceToolRefusesToRunAsTheUser)";
  InstalledBroker service;
  if (!service.made()) GTEST_SKIP() << service.why_not();
  sc({"start", service.name()});
  std::string query = service.query_until({SERVICE_RUNNING, SERVICE_STOPPED});
  ASSERT_EQ(field(query, "STATE"), SERVICE_RUNNING) << query;
  EXPECT_EQ(kvvc::broker_service_state(), 3);
  kvvc::BrokerOffer offer;
  std::uint32_t stage = 0, error = 0;
  ASSERT_TRUE(kvvc::broker_offer_read(false, &offer, &stage, &error)) << stage << " " << error;
  kvos::SharedMapping view;
  EXPECT_TRUE(kvvc::frame_ring_open(&view, false, offer, false));
  const Ran probe = run(k_vcam, {"--probe-writer"});
  EXPECT_EQ(probe.exit_code, 0u) << probe.output;
  EXPECT_NE(probe.output.find("Writer lease acquired."), std::string::npos) << probe.output;
  sc({"stop", service.name()});
  query = service.query_until({SERVICE_STOPPED});
  EXPECT_EQ(field(query, "STATE"), SERVICE_STOPPED) << query;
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

// The test chain's pipe as a client opens it: the access and flags every client of the broker uses.
std::wstring test_pipe_path() { return L"\\\\.\\pipe\\" + widen(kvvc::broker_pipe_name(true)); }

HANDLE open_offer_client(DWORD* error, DWORD access = READ_CONTROL | FILE_READ_DATA | FILE_WRITE_DATA) {
  const HANDLE h = CreateFileW(test_pipe_path().c_str(), access, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  *error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  return h;
}

// Opens the pipe as a client, retrying while the broker has not come to listen yet.
HANDLE open_offer_client_eventually() {
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  eventually([&] {
    h = open_offer_client(&error);
    return h != INVALID_HANDLE_VALUE;
  });
  return h;
}

// One overlapped read or write on a client end, given 30 s; the bytes moved, -1 on failure.
long client_io(HANDLE h, void* data, DWORD size, bool write) {
  OVERLAPPED ov {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  const bool started = write ? WriteFile(h, data, size, nullptr, &ov) : ReadFile(h, data, size, nullptr, &ov);
  bool done = started;
  if (!started && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(ov.hEvent, 30000) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
    done = true;
  }
  const bool ok = done && GetOverlappedResult(h, &ov, &n, TRUE);
  CloseHandle(ov.hEvent);
  return ok ? static_cast<long>(n) : -1;
}

// Waits, without reading, until the broker has ended this client's turn (the pipe is no longer
// connected); the tick at which that was seen, 0 when it did not come within 30 s.
ULONGLONG wait_cut_off(HANDLE h) {
  const ULONGLONG until = GetTickCount64() + 30000;
  while (GetTickCount64() < until) {
    DWORD avail = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      const DWORD e = GetLastError();
      if (e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_BROKEN_PIPE) return GetTickCount64();
    }
    Sleep(1);
  }
  return 0;
}

// The broker's offer loop on a thread of the test, stopped through an event as the service stops it.
class PolledBroker {
 public:
  PolledBroker() {
    kvos::ErrorCode e = 0;
    ok_ = kvvc::create_broker_objects(&objects, true, kvvc::token_user_sid(), &e);
    error = e;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ok_ || !stop_) return;
    thread_ = std::thread([this] {
      kvos::hurry_this_thread();
      kvvc::serve_offers(&objects, [this](int ms) { return WaitForSingleObject(stop_, ms) != WAIT_TIMEOUT; });
    });
  }
  ~PolledBroker() {
    stop();
    objects.close();
    if (stop_) CloseHandle(stop_);
  }
  // Sets the stop event and waits for the loop to end; how long that took, in ms.
  ULONGLONG stop() {
    const ULONGLONG from = GetTickCount64();
    if (stop_) SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    return GetTickCount64() - from;
  }
  bool ok() const { return ok_; }

  kvvc::BrokerObjects objects;
  kvos::ErrorCode error = 0;

 private:
  bool ok_ = false;
  HANDLE stop_ = nullptr;
  std::thread thread_;
};

// GetTickCount64 moves in steps of up to 16 ms on Windows: a bound read off it may be one step short.
constexpr ULONGLONG k_tick_step_ms = 16;

// The pipe is made as the broker's own: whole messages, one instance, room for the 24-byte offer
// out and one byte in.
TEST(CameraBrokerPipeOnWindows, OneInstanceOfMessagesWithRoomForTheOfferOnly) {
  kvvc::test::own_session("pipeinfo");
  PolledBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  ASSERT_TRUE(eventually([&] {
    h = open_offer_client(&error, READ_CONTROL | FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES);
    return h != INVALID_HANDLE_VALUE;
  })) << error;
  DWORD flags = 0, out_bytes = 0, in_bytes = 0, instances = 0;
  ASSERT_TRUE(GetNamedPipeInfo(h, &flags, &out_bytes, &in_bytes, &instances)) << GetLastError();
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, static_cast<DWORD>(PIPE_TYPE_MESSAGE));
  EXPECT_EQ(out_bytes, 24u);
  EXPECT_EQ(in_bytes, 1u);
  EXPECT_EQ(instances, 1u);
  CloseHandle(h);
}

// A client is answered on one of the loop's polls, and the next one after the first has closed.
TEST(CameraBrokerPipeOnWindows, AnswersEachClientInTurn) {
  kvvc::test::own_session("pipeturn");
  PolledBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    const HANDLE h = open_offer_client_eventually();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
    kvvc::BrokerOffer offer;
    const ULONGLONG from = GetTickCount64();
    EXPECT_EQ(client_io(h, &offer, sizeof offer, false), 24) << i;
    // Answered on a poll of 5 ms; the bound leaves room for a busy machine, not for a missed turn.
    EXPECT_LT(GetTickCount64() - from, 5000u) << i;
    EXPECT_EQ(std::memcmp(&offer, &broker.objects.offer, sizeof offer), 0) << i;
    EXPECT_EQ(broker.objects.served.load(), i);
    CloseHandle(h);
  }
  // The product's client reads its offer the same way.
  kvvc::BrokerOffer offer;
  std::uint32_t stage = 9, error = 9;
  ASSERT_TRUE(eventually([&] { return kvvc::broker_offer_read(true, &offer, &stage, &error); }))
      << stage << " " << error;
  EXPECT_EQ(std::memcmp(&offer, &broker.objects.offer, sizeof offer), 0);
}

// While one client has its turn the one instance is taken: another client is told "busy" by the
// system, and the product's client, after its one retry 20 ms later, reports the pipe busy.
TEST(CameraBrokerPipeOnWindows, AClientDuringATurnSeesBusyAndRetriesOnce) {
  kvvc::test::own_session("pipebusy");
  PolledBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error;
  bool shown = false;
  // A turn lasts 150 ms: on a busy machine the test may come too late in one; that try shows nothing
  // and another is made.
  for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
    const HANDLE first = open_offer_client_eventually();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    kvvc::BrokerOffer offer;
    ASSERT_EQ(client_io(first, &offer, sizeof offer, false), 24);
    const ULONGLONG got = GetTickCount64();
    DWORD error = 0;
    const HANDLE second = open_offer_client(&error);
    kvvc::BrokerOffer other;
    std::uint32_t stage = 9, why = 9;
    const ULONGLONG asked = GetTickCount64();
    const bool read = kvvc::broker_offer_read(true, &other, &stage, &why);
    const ULONGLONG answered = GetTickCount64();
    const bool in_turn = answered - got + k_tick_step_ms < 150;
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(first);
    if (!in_turn) continue;
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_FALSE(read);
    EXPECT_EQ(stage, 1u);
    EXPECT_EQ(why, kvvc::camera_error::pipe_busy);
    EXPECT_GE(answered - asked + k_tick_step_ms, 20u) << "busy is reported only after the retry";
    shown = true;
  }
  EXPECT_TRUE(shown) << "no try came within a turn of 150 ms";
  // With the turn over, the next client is served.
  kvvc::BrokerOffer offer;
  std::uint32_t stage = 9, error = 9;
  EXPECT_TRUE(eventually([&] { return kvvc::broker_offer_read(true, &offer, &stage, &error); }))
      << stage << " " << error;
}

// A client that neither writes nor closes, read or not, has its turn ended 150 ms after its offer
// was written; one that writes a byte has it ended at once.
TEST(CameraBrokerPipeOnWindows, ATurnEndsAfter150MsOrAtTheClientsByte) {
  kvvc::test::own_session("pipecut");
  PolledBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.error;
  for (bool reads : {false, true}) {
    const ULONGLONG before = GetTickCount64();
    const HANDLE h = open_offer_client_eventually();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const ULONGLONG opened = GetTickCount64();
    kvvc::BrokerOffer offer;
    if (reads) {
      EXPECT_EQ(client_io(h, &offer, sizeof offer, false), 24);
    }
    const ULONGLONG cut = wait_cut_off(h);
    ASSERT_NE(cut, 0u) << "never cut off";
    // The offer is written after the open, so its turn ends no earlier than 150 ms after it.
    EXPECT_GE(cut - (reads ? before : opened) + k_tick_step_ms, 150u) << reads;
    EXPECT_LT(cut - opened, 10000u) << reads;
    CloseHandle(h);
  }
  bool at_once = false;
  ULONGLONG last = 0;
  for (int attempt = 0; attempt < 10 && !at_once; ++attempt) {
    const HANDLE h = open_offer_client_eventually();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const ULONGLONG opened = GetTickCount64();
    kvvc::BrokerOffer offer;
    EXPECT_EQ(client_io(h, &offer, sizeof offer, false), 24);
    std::uint8_t byte = 1;
    EXPECT_EQ(client_io(h, &byte, 1, true), 1);
    const ULONGLONG cut = wait_cut_off(h);
    ASSERT_NE(cut, 0u) << "never cut off";
    last = cut - opened;
    // Well before the 150 ms a silent client gets; a busy machine may hold the loop off once.
    at_once = last + k_tick_step_ms < 150;
    CloseHandle(h);
  }
  EXPECT_TRUE(at_once) << "the byte did not end the turn: " << last << " ms after the open";
}

// A stop is seen on the loop's next poll of 5 ms, even while a client has its turn.
TEST(CameraBrokerPipeOnWindows, StopsWithinAPollDuringATurn) {
  kvvc::test::own_session("pipestop");
  ULONGLONG took = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    PolledBroker broker;
    ASSERT_TRUE(broker.ok()) << broker.error;
    const HANDLE h = open_offer_client_eventually();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    kvvc::BrokerOffer offer;
    ASSERT_EQ(client_io(h, &offer, sizeof offer, false), 24);
    took = broker.stop();
    CloseHandle(h);
    // Far below the 150 ms the turn still had; a busy machine may hold the thread off once.
    if (took + k_tick_step_ms < 100) break;
  }
  EXPECT_LT(took + k_tick_step_ms, 100u);
}

// Somebody else's pipe of the broker's name, as many instances of it allowed as the role's argument
// says.
HANDLE squat(DWORD instances) {
  return CreateNamedPipeW(test_pipe_path().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, instances, 64, 64, 0,
                          nullptr);
}

int squat_on_the_test_pipe(const std::vector<std::string>& args) {
  const HANDLE h = squat(args.empty() ? 1 : static_cast<DWORD>(std::stoul(args[0])));
  if (h == INVALID_HANDLE_VALUE) {
    kvtest::self_child_say("failed to squat " + std::to_string(GetLastError()));
    return 1;
  }
  kvtest::self_child_say("squatting");
  kvtest::self_child_wait_forever();
}
const bool g_squatter = kvtest::run_self_child_role("squatter", squat_on_the_test_pipe);

// What the system answers a first instance of the test pipe's name, as the broker asks for it; 0
// when it made one (it is closed again at once).
DWORD first_instance_error() {
  const HANDLE probe = CreateNamedPipeW(test_pipe_path().c_str(), FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_DUPLEX,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                        1, 24, 1, 0, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(probe);
  return ERROR_SUCCESS;
}

// The broker's creation fails with the pipe's error while a squatter holds the name (another
// process's pipe or this one's), and succeeds once it is gone. Shown with a squatter of one
// instance, which every system refuses another instance of.
TEST(CameraBrokerPipeOnWindows, ASquatterOnTheNameMakesCreationFailWithThePipesError) {
  kvvc::test::own_session("pipesquat");
  kvos::ErrorCode e = 0;
  {
    kvtest::SelfChild squatter("squatter", {"1"}, true);
    std::string said;
    ASSERT_TRUE(squatter.wait_for_line("squatting", &said)) << said;
    const DWORD pipe_error = first_instance_error();
    ASSERT_NE(pipe_error, static_cast<DWORD>(ERROR_SUCCESS));
    kvvc::BrokerObjects b;
    EXPECT_FALSE(kvvc::create_broker_objects(&b, true, kvvc::token_user_sid(), &e));
    EXPECT_EQ(e, pipe_error);
    EXPECT_FALSE(b.pipe.valid());
    b.close();
    squatter.kill();
    squatter.wait();
  }
  {
    const HANDLE own = squat(1);
    ASSERT_NE(own, INVALID_HANDLE_VALUE) << GetLastError();
    const DWORD pipe_error = first_instance_error();
    kvvc::BrokerObjects b;
    EXPECT_FALSE(kvvc::create_broker_objects(&b, true, kvvc::token_user_sid(), &e));
    EXPECT_EQ(e, pipe_error);
    EXPECT_NE(e, 0u);
    b.close();
    CloseHandle(own);
  }
  kvvc::BrokerObjects fresh;
  EXPECT_TRUE(kvvc::create_broker_objects(&fresh, true, kvvc::token_user_sid(), &e)) << e;
  fresh.close();
}

// A squatter whose pipe would take more instances is kept out by FILE_FLAG_FIRST_PIPE_INSTANCE
// alone: Windows refuses the broker's first instance of a name that is taken.
TEST(CameraBrokerPipeOnWindows, ASquatterThatTakesMoreInstancesIsKeptOutByTheFirstInstanceFlag) {
  kvvc::test::own_session("pipesquat4");
  kvtest::SelfChild squatter("squatter", {"4"}, true);
  std::string said;
  ASSERT_TRUE(squatter.wait_for_line("squatting", &said)) << said;
  const DWORD pipe_error = first_instance_error();
  if (pipe_error == ERROR_SUCCESS && under_wine())
    GTEST_SKIP() << "Wine 8 ignores FILE_FLAG_FIRST_PIPE_INSTANCE and adds the instance to the squatter's pipe; "
                    "clients still refuse such a pipe by its owner";
  EXPECT_EQ(pipe_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  kvvc::BrokerObjects b;
  kvos::ErrorCode e = 0;
  EXPECT_FALSE(kvvc::create_broker_objects(&b, true, kvvc::token_user_sid(), &e));
  EXPECT_EQ(e, pipe_error);
  b.close();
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
