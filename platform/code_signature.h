#pragma once
// The system's own check of a Windows program file's Authenticode signature, where the system has
// one. On Windows it is WinVerifyTrust with the generic verify action on the open file (no user
// interface, revocation checked for the whole chain), which also tells who signed: the signing
// certificate's organisation, the chain's root and whether the signer carries a time stamp.
// Linux has no such provider: there the answer is nothing, at once, and the caller reads the
// signature itself.
#include <cstdint>
#include <optional>
#include <string>

namespace kvos {

class CheckedFile;

struct SystemCodeSignature {
  // 0 when the system trusts the signature and its chain; else the trust provider's verdict
  // (TRUST_E_NOSIGNATURE, TRUST_E_BAD_DIGEST, CERT_E_UNTRUSTEDROOT...).
  std::uint32_t status = 0;
  // Known when a signer was read, also when the chain was not trusted.
  std::string organisation;  // the signing certificate's O= (UTF-8)
  std::string root_sha1;     // SHA-1 thumbprint of the chain's last certificate, 40 lowercase hex
  bool timestamped = false;  // the signer carries a counter-signature or an RFC 3161 time stamp
};

// `extra_roots`: a PEM file of root certificates trusted for this check as well as the system's own
// (empty: the system's only). A chain the system refuses only because its root is not one of its
// own passes when that root is in the file. Nothing on a system without its own provider.
std::optional<SystemCodeSignature> system_code_signature(const CheckedFile& file, const std::string& extra_roots);

}  // namespace kvos
