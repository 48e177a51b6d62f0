#pragma once
// Accounts, SIDs and security descriptors for the Windows side of the seam.
//
// The seam names accounts by a number (the uid of its interface); on Windows that number is the
// account's relative id, the last part of its SID, with 0 standing for LocalSystem as root does
// elsewhere, and 19 and 20 for LocalService and NetworkService (their SIDs' last parts). Any other
// number names the account with that relative id in the current user's domain (the current user's
// SID with its last part replaced).
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/named_objects.h"

namespace kvos::win {

// The string SID of the process token's user, cached for the process; empty when it cannot be had.
const std::wstring& process_user_sid();
// The string SID of the token's default owner (an elevated administrator's objects belong to the
// Administrators group, not to the user), empty when it cannot be had.
const std::wstring& process_owner_sid();
// The SID text an account number stands for (see above); empty when none can be formed.
std::wstring sid_for_uid(std::uint32_t uid);
// The account number of a SID (its relative id, 0 for LocalSystem); false for a SID without one.
bool uid_of_sid(PSID sid, std::uint32_t* uid);
// Makes `sid` the SID its account number stands for in this process from now on. A service that
// runs as LocalSystem has no domain of its own to form a user's SID from the number: it is told the
// user's SID (its argument) and keeps it here.
void remember_account(const std::wstring& sid, std::uint32_t uid);

// Security attributes from an SDDL text (revision 1), not inheritable, freed with the object.
class Attributes {
 public:
  explicit Attributes(const std::wstring& sddl);
  ~Attributes();
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  // Null when the text could not be converted.
  SECURITY_ATTRIBUTES* get() { return sa_.lpSecurityDescriptor ? &sa_ : nullptr; }

 private:
  SECURITY_ATTRIBUTES sa_ {};
};

// "D:P(A;;GA;;;<user>)(A;;GA;;;SY)": a protected list that lets only this user and SYSTEM in.
std::wstring owner_only_sddl();

// A pipe owned by this process's account with all rights, and to each grant synchronize, read
// control, read and write data and read attributes (0x120083): enough for a client that takes one
// reply in the pipe's byte reads, not to switch it to message reads nor to add an instance. Empty
// when an account has no SID.
std::wstring granted_pipe_sddl(const std::vector<ObjectGrant>& grants);

// Whose the kernel object is: true when its owner is the account `uid` stands for. For this
// process's own account the token's default owner counts too, since that is who owns what the
// process creates without naming an owner.
bool object_owned_by(HANDLE object, std::uint32_t uid);
// The account number of the current user.
std::uint32_t process_uid();

}  // namespace kvos::win
