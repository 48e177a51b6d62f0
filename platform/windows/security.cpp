#include "platform/windows/security.h"

#include <aclapi.h>
#include <sddl.h>

#include <map>
#include <mutex>
#include <vector>

namespace kvos::win {

namespace {

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// One piece of the process token (TokenUser, TokenOwner) as SID text.
std::wstring token_sid(TOKEN_INFORMATION_CLASS what) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD need = 0;
  GetTokenInformation(token, what, nullptr, 0, &need);
  std::vector<unsigned char> buf(need ? need : 1);
  std::wstring out;
  if (need && GetTokenInformation(token, what, buf.data(), need, &need)) {
    PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    out = sid_text(sid);
  }
  CloseHandle(token);
  return out;
}

constexpr wchar_t kSystemSid[] = L"S-1-5-18";

struct Remembered {
  std::mutex lock;
  std::map<std::uint32_t, std::wstring> sids;
};
Remembered& remembered() {
  static Remembered* r = new Remembered;  // never destroyed: asked from threads that outlive exit
  return *r;
}

}  // namespace

const std::wstring& process_user_sid() {
  static const std::wstring sid = token_sid(TokenUser);
  return sid;
}

const std::wstring& process_owner_sid() {
  static const std::wstring sid = token_sid(TokenOwner);
  return sid;
}

bool uid_of_sid(PSID sid, std::uint32_t* uid) {
  if (!sid || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinLocalSystemSid)) {
    *uid = 0;
    return true;
  }
  const UCHAR n = *GetSidSubAuthorityCount(sid);
  if (n == 0) return false;
  *uid = *GetSidSubAuthority(sid, n - 1);
  return true;
}

std::uint32_t process_uid() {
  static const std::uint32_t uid = [] {
    PSID sid = nullptr;
    std::uint32_t out = 0xFFFFFFFFu;
    if (ConvertStringSidToSidW(process_user_sid().c_str(), &sid)) {
      uid_of_sid(sid, &out);
      LocalFree(sid);
    }
    return out;
  }();
  return uid;
}

void remember_account(const std::wstring& sid, std::uint32_t uid) {
  Remembered& r = remembered();
  std::lock_guard<std::mutex> hold(r.lock);
  r.sids[uid] = sid;
}

std::wstring sid_for_uid(std::uint32_t uid) {
  if (uid == 0) return kSystemSid;
  {
    Remembered& r = remembered();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto it = r.sids.find(uid);
    if (it != r.sids.end()) return it->second;
  }
  // The service accounts (LocalSystem 18, LocalService 19, NetworkService 20): no machine or domain
  // account has so low a relative id, those start at 500.
  if (uid >= 18 && uid <= 20) return L"S-1-5-" + std::to_wstring(uid);
  const std::wstring& user = process_user_sid();
  if (user.empty()) return {};
  if (uid == process_uid()) return user;
  const std::size_t dash = user.rfind(L'-');
  // Only a SID of a machine or domain account (S-1-5-21-...) has a domain to put another id in.
  if (dash == std::wstring::npos || user.rfind(L"S-1-5-21-", 0) != 0) return {};
  return user.substr(0, dash + 1) + std::to_wstring(uid);
}

Attributes::Attributes(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (sddl.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return;
  sa_.nLength = sizeof(sa_);
  sa_.lpSecurityDescriptor = sd;
  sa_.bInheritHandle = FALSE;
}

Attributes::~Attributes() {
  if (sa_.lpSecurityDescriptor) LocalFree(sa_.lpSecurityDescriptor);
}

std::wstring owner_only_sddl() {
  const std::wstring& user = process_user_sid();
  if (user.empty()) return {};
  return L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)";
}

std::wstring granted_pipe_sddl(const std::vector<ObjectGrant>& grants) {
  const std::wstring& self = process_user_sid();
  if (self.empty()) return {};
  std::wstring sddl = L"O:" + self + L"D:P(A;;GA;;;" + self + L")";
  for (const ObjectGrant& g : grants) {
    const std::wstring sid = sid_for_uid(g.uid);
    if (sid.empty()) return {};
    sddl += L"(A;;0x120083;;;" + sid + L")";
  }
  return sddl;
}

bool object_owned_by(HANDLE object, std::uint32_t uid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  bool ok = false;
  if (owner) {
    const std::wstring text = sid_text(owner);
    if (uid == 0) {
      ok = IsWellKnownSid(owner, WinLocalSystemSid);
    } else if (uid == process_uid()) {
      ok = !text.empty() && (text == process_user_sid() || text == process_owner_sid());
    } else {
      ok = !text.empty() && text == sid_for_uid(uid);
    }
  }
  LocalFree(sd);
  return ok;
}

}  // namespace kvos::win
