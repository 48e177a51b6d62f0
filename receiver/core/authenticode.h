#pragma once
// Checks the Authenticode signature of a Windows program file with OpenSSL: the PKCS#7 SignedData
// in its certificate table, the image digest it signs (the whole file except its checksum, the
// certificate table's directory entry and the table itself), the chain from the signer to a root
// of the trust store, and who signed: the signer's organisation and the root's SHA-1 thumbprint
// must be the pinned ones. Revocation is not checked by this reader; where the system has a trust
// provider of its own (Windows), an open file is checked by that provider instead, with the same
// pins on top and the same result words.
#include <cstdint>
#include <string>

#include "receiver/core/pe_image.h"

namespace kvcore {

struct AuthenticodePins {
  std::string organisation;  // the signer certificate's O=, compared ignoring case
  std::string root_sha1;     // 40 hex digits of the chain's last certificate, either case
  // A PEM file or a folder of hashed PEM certificates holding the trusted roots; empty: the
  // system's store. The system's trust provider takes a PEM file only, and trusts its roots as
  // well as the system's.
  std::string trust_store;
};

enum class Authenticode {
  trusted,
  not_a_program,     // no PE headers
  unsigned_file,     // no certificate table
  damaged,           // a certificate table or signature that cannot be read
  digest_differs,    // the file is not what was signed
  bad_signature,     // the signature does not verify
  untrusted_chain,   // no chain to a root of the store (an expired or unknown certificate)
  other_publisher,   // another organisation signed it
  other_root,        // the chain ends in another root than the pinned one
};
const char* authenticode_text(Authenticode result);

struct AuthenticodeSigner {
  std::string organisation;  // the signer's O= (UTF-8)
  std::string root_sha1;     // 40 lowercase hex digits
  bool timestamped = false;  // the signer carries a counter-signature (a time stamp)
  // The trust verdict as Windows numbers it (0: a valid signature and a trusted chain), so that a
  // report reads the same on every system: the provider's own where it checked, else the
  // equivalent of this reader's result.
  std::uint32_t trust_status = 0;
};

// Checks `in` against `pins`; `signer` (optional) gets who signed once the signature verified.
Authenticode authenticode_check(const PeSource& in, const AuthenticodePins& pins,
                                AuthenticodeSigner* signer = nullptr);
// The same for an open file (the one that will run): through the system's trust provider where it
// has one, else as above. `signer` also gets the trust verdict when the signature did not verify.
Authenticode authenticode_check_file(const kvos::CheckedFile& file, const AuthenticodePins& pins,
                                     AuthenticodeSigner* signer = nullptr);

}  // namespace kvcore
