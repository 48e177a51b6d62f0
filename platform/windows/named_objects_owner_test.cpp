// Owners and access lists of the named objects on Windows: what another account made is refused
// whatever its access list lets us do, and what we make lets in only us and SYSTEM (and whoever a
// grant names, with the grant's rights).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/named_objects.h"
#include "platform/service.h"
#include "platform/windows/security.h"
#include "platform/windows/wide.h"

namespace {

std::string unique_name(const std::string& what) {
  static const std::string run = std::to_string(std::random_device{}()) + "-" + std::to_string(std::random_device{}());
  return "Local\\kvtest-owner-" + run + "-" + what;
}

// Security attributes of an object another account (SYSTEM) made and opened to everyone.
struct ForeignAttributes {
  kvos::win::Attributes attrs {L"O:SYD:P(A;;GA;;;WD)"};
  SECURITY_ATTRIBUTES* get() { return attrs.get(); }
};

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

std::wstring sid_text(PSID sid) {
  wchar_t* t = nullptr;
  if (!ConvertSidToStringSidW(sid, &t)) return {};
  std::wstring out(t);
  LocalFree(t);
  return out;
}

// The entries of the object's access list: (who, rights) in their order; `owner` gets the owner.
std::vector<std::pair<std::wstring, DWORD>> access_list(HANDLE object, std::wstring* owner, bool* protected_list) {
  PSID own = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::pair<std::wstring, DWORD>> out;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &own, nullptr,
                      &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return out;
  *owner = own ? sid_text(own) : L"";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  *protected_list = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.push_back({L"(not an allow entry)", 0});
      continue;
    }
    out.push_back({sid_text(&allowed->SidStart), allowed->Mask});
  }
  LocalFree(sd);
  return out;
}

TEST(ForeignObjects, AnotherAccountsObjectsAreRefusedWhateverTheyAllow) {
  ForeignAttributes foreign;
  ASSERT_NE(foreign.get(), nullptr);
  const std::string map_name = unique_name("map");
  Handle mapping {CreateFileMappingW(INVALID_HANDLE_VALUE, foreign.get(), PAGE_READWRITE, 0, 4096,
                                     kvos::win::widen(kvos::object_name(map_name)).c_str())};
  // Naming another owner takes the restore privilege, which an administrator's test run has.
  if (!mapping.h && GetLastError() == ERROR_INVALID_OWNER)
    GTEST_SKIP() << "this account may not make an object owned by SYSTEM, so no foreign object can be made";
  ASSERT_NE(mapping.h, nullptr) << GetLastError();
  kvos::ErrorCode e = 0;
  EXPECT_FALSE(kvos::SharedMapping::open(map_name, false, false, &e));
  EXPECT_EQ(e, kvos::err::access_denied);
  EXPECT_FALSE(kvos::SharedMapping::open_owned(map_name, false, kvos::current_uid(), false, &e));
  EXPECT_EQ(e, kvos::err::invalid_owner);
  // Expected from SYSTEM, as the camera's machine-wide objects are, it is opened.
  kvos::SharedMapping system = kvos::SharedMapping::open_owned(map_name, true, 0, false, &e);
  EXPECT_TRUE(system) << e;

  const std::string event_name = unique_name("event");
  Handle event {CreateEventW(foreign.get(), FALSE, FALSE, kvos::win::widen(kvos::object_name(event_name)).c_str())};
  ASSERT_NE(event.h, nullptr);
  EXPECT_FALSE(kvos::NamedEvent::open(event_name, &e));
  EXPECT_EQ(e, kvos::err::access_denied);
  EXPECT_FALSE(kvos::NamedEvent::create(event_name, false, &e));
  EXPECT_EQ(e, kvos::err::access_denied);

  const std::string lock_name = unique_name("lock");
  Handle mutex {CreateMutexW(foreign.get(), FALSE, kvos::win::widen(kvos::object_name(lock_name)).c_str())};
  ASSERT_NE(mutex.h, nullptr);
  EXPECT_FALSE(kvos::NamedLock::acquire(lock_name, 0, &e));
  EXPECT_EQ(e, kvos::err::access_denied);
  EXPECT_FALSE(kvos::NamedLock::held_elsewhere(lock_name));
  // As a writer mutex: leased only when SYSTEM is the owner the writer expects.
  EXPECT_FALSE(kvos::NamedLock::lease_object(lock_name, kvos::current_uid(), &e));
  EXPECT_EQ(e, kvos::err::invalid_owner);
  EXPECT_TRUE(kvos::NamedLock::lease_object(lock_name, 0, &e)) << e;
}

TEST(OwnObjects, OnlyThisUserAndSystemAreLetIn) {
  const std::string name = unique_name("own");
  kvos::ErrorCode e = 0;
  kvos::SharedMapping m = kvos::SharedMapping::create(name, 4096, kvos::SharedMapping::IfLive::refuse, &e);
  ASSERT_TRUE(m) << e;
  Handle h {OpenFileMappingW(READ_CONTROL, FALSE, kvos::win::widen(kvos::object_name(name)).c_str())};
  ASSERT_NE(h.h, nullptr);
  std::wstring owner;
  bool protected_list = false;
  const auto entries = access_list(h.h, &owner, &protected_list);
  EXPECT_TRUE(protected_list);  // nothing inherited
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, kvos::win::process_user_sid());
  EXPECT_EQ(entries[1].first, L"S-1-5-18");
  if (owner != kvos::win::process_user_sid()) {
    // The descriptor names no owner, so the token's default owner is taken: the user, or for an
    // elevated administrator the Administrators group. Wine 8 takes the primary group instead.
    if (owner == kvos::win::process_owner_sid() && owner.size() > 4 && owner.substr(owner.size() - 4) == L"-513")
      GTEST_SKIP() << "Wine 8 gives new objects the token's primary group as owner (" << kvos::win::narrow(owner)
                   << "), so the owner of this user's objects cannot be read back as the user";
    EXPECT_EQ(owner, kvos::win::process_owner_sid());
  }
}

TEST(GrantedObjects, OwnedByTheirMakerWithEachGrantsRights) {
  const std::string name = unique_name("granted");
  const std::uint32_t other = kvos::current_uid() + 7;
  kvos::ErrorCode e = 0;
  // 19: LocalService, the account the system's camera service runs as.
  kvos::SharedMapping m =
      kvos::SharedMapping::create_granted(name, 4096, {{other, false}, {other + 1, true}, {19, false}}, &e);
  ASSERT_TRUE(m) << e;
  Handle h {OpenFileMappingW(READ_CONTROL, FALSE, kvos::win::widen(kvos::object_name(name)).c_str())};
  ASSERT_NE(h.h, nullptr);
  std::wstring owner;
  bool protected_list = false;
  const auto entries = access_list(h.h, &owner, &protected_list);
  EXPECT_EQ(owner, kvos::win::process_user_sid());
  EXPECT_TRUE(protected_list);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].first, kvos::win::process_user_sid());
  EXPECT_EQ(entries[1].first, kvos::win::sid_for_uid(other));
  EXPECT_EQ(entries[1].second, 0x20004u);  // read control, map for reading
  EXPECT_EQ(entries[2].first, kvos::win::sid_for_uid(other + 1));
  EXPECT_EQ(entries[2].second, 0x20006u);  // and for writing
  EXPECT_EQ(entries[3].first, L"S-1-5-19");
  EXPECT_EQ(entries[3].second, 0x20004u);
}

// The writer mutex a ring's maker makes is a mutex under the name the writers open ("...-Writer"),
// owned by its maker, letting each writing grant wait, read the owner and release, and nobody else
// anything; no other object stands under or beside that name.
TEST(GrantedObjects, AWriterMutexIsAMutexUnderItsOwnNameWithTheWritersRights) {
  const std::string name = unique_name("{0123}-Writer");
  const std::wstring kernel = kvos::win::widen(kvos::object_name(name));
  const std::uint32_t writer = kvos::current_uid() + 7;
  kvos::ErrorCode e = 0;
  kvos::LeaseMutex maker = kvos::LeaseMutex::create_granted(name, {{writer, true}, {writer + 1, false}}, &e);
  ASSERT_TRUE(maker) << e;
  {
    Handle h {OpenMutexW(READ_CONTROL, FALSE, kernel.c_str())};
    ASSERT_NE(h.h, nullptr) << GetLastError();
    std::wstring owner;
    bool protected_list = false;
    const auto entries = access_list(h.h, &owner, &protected_list);
    EXPECT_EQ(owner, kvos::win::process_user_sid());
    EXPECT_TRUE(protected_list);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, kvos::win::process_user_sid());
    EXPECT_EQ(entries[1].first, kvos::win::sid_for_uid(writer));
    EXPECT_EQ(entries[1].second, 0x120001u);  // synchronize, read control, release
  }
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, kernel.c_str()), nullptr) << "a mapping of that name";
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, (kernel + L"#lease").c_str()), nullptr) << "a companion mutex";

  EXPECT_FALSE(kvos::LeaseMutex::create_granted(name, {}, &e));
  EXPECT_EQ(e, kvos::err::already_exists);
  kvos::NamedLock lease = kvos::NamedLock::lease_object(name, kvos::current_uid(), &e);
  ASSERT_TRUE(lease) << e;
  EXPECT_FALSE(kvos::NamedLock::lease_object(name, kvos::current_uid(), &e));
  EXPECT_EQ(e, kvos::err::lock_violation);
  lease.release();
  lease = kvos::NamedLock::lease_object(name, kvos::current_uid(), &e);
  EXPECT_TRUE(lease) << e;
  lease.release();
  maker.reset();
  EXPECT_FALSE(kvos::NamedLock::lease_object(name, kvos::current_uid(), &e)) << "the name goes with its maker";
  EXPECT_EQ(e, kvos::err::file_not_found);
}

}  // namespace
