// The Authenticode check of the system's trust provider: WinVerifyTrust, then who signed from the
// provider's own record of the signer and its chain.
#include "platform/code_signature.h"

#include <windows.h>
// After windows.h: these use its types.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/checked_file.h"
#include "platform/file.h"
#include "platform/windows/wide.h"

namespace kvos {
namespace {

constexpr std::size_t kMaxOrganisation = 256;   // characters of the O= that are compared
constexpr std::size_t kMaxRootsFile = 1u << 20;  // far above any file of a few roots

std::string sha1_hex(PCCERT_CONTEXT cert) {
  BYTE hash[20];
  DWORD n = sizeof hash;
  if (!cert || !CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &n) || n != sizeof hash)
    return {};
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (DWORD i = 0; i < n; ++i) (out += digits[hash[i] >> 4]) += digits[hash[i] & 15];
  return out;
}

std::string organisation_of(PCCERT_CONTEXT cert) {
  void* oid = const_cast<char*>(szOID_ORGANIZATION_NAME);
  const DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
  if (n <= 1) return {};
  std::wstring w(n, L'\0');
  CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, w.data(), n);
  w.resize(std::min<std::size_t>(n - 1, kMaxOrganisation));
  return win::narrow(w);
}

bool has_attribute(const CRYPT_ATTRIBUTES& attrs, const char* oid) {
  for (DWORD i = 0; i < attrs.cAttr; ++i)
    if (attrs.rgAttr[i].pszObjId && std::string(attrs.rgAttr[i].pszObjId) == oid) return true;
  return false;
}

// A counter-signature the provider read, or one it left unread (an RFC 3161 token is an
// unauthenticated attribute of its own): only whether the signer carries one is asked.
bool timestamped(const CRYPT_PROVIDER_SGNR& signer) {
  if (signer.csCounterSigners > 0) return true;
  return signer.psSigner && (has_attribute(signer.psSigner->UnauthAttrs, szOID_RSA_counterSign) ||
                             has_attribute(signer.psSigner->UnauthAttrs, szOID_RFC3161_counterSign));
}

// The SHA-1 thumbprints of the certificates of a PEM file; empty when it cannot be read.
std::vector<std::string> root_thumbprints(const std::string& pem_path) {
  std::vector<std::string> out;
  OpenOptions o;
  o.read = true;
  File f = File::open(pem_path, o);
  if (!f.valid()) return out;
  std::string text(kMaxRootsFile, '\0');
  const std::int64_t got = f.read_full(text.data(), text.size());
  if (got <= 0) return out;
  text.resize(static_cast<std::size_t>(got));
  static const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    const std::size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    const std::string block = text.substr(at, stop + end.size() - at);
    at = stop + end.size();
    DWORD n = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n,
                              nullptr, nullptr))
      continue;
    std::vector<BYTE> der(n);
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &n, nullptr, nullptr))
      continue;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), n);
    if (!cert) continue;
    const std::string sha1 = sha1_hex(cert);
    CertFreeCertificateContext(cert);
    if (!sha1.empty()) out.push_back(sha1);
  }
  return out;
}

// Whether a chain the system refused only for its root passes with that root trusted: the
// Authenticode policy again with an unknown root allowed (every other fault of the chain still
// counts), and the root one of the file's.
bool trusted_by_extra_roots(const CRYPT_PROVIDER_SGNR& signer, const std::string& root_sha1,
                            const std::string& extra_roots) {
  if (extra_roots.empty() || root_sha1.empty() || !signer.pChainContext) return false;
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  para.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, signer.pChainContext, &para, &status) ||
      status.dwError != 0)
    return false;
  const std::vector<std::string> roots = root_thumbprints(extra_roots);
  return std::find(roots.begin(), roots.end(), root_sha1) != roots.end();
}

}  // namespace

std::optional<SystemCodeSignature> system_code_signature(const CheckedFile& file, const std::string& extra_roots) {
  SystemCodeSignature out;
  const std::wstring path = win::widen(file.path());
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  info.hFile = reinterpret_cast<HANDLE>(file.native());
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  out.status = static_cast<std::uint32_t>(WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data));
  if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer && signer->csCertChain > 0 && signer->pasCertChain) {
      out.organisation = organisation_of(signer->pasCertChain[0].pCert);
      out.root_sha1 = sha1_hex(signer->pasCertChain[signer->csCertChain - 1].pCert);
      out.timestamped = timestamped(*signer);
      if (out.status == static_cast<std::uint32_t>(CERT_E_UNTRUSTEDROOT) &&
          trusted_by_extra_roots(*signer, out.root_sha1, extra_roots))
        out.status = 0;
    }
  }
  // The provider's state is closed on every path.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

}  // namespace kvos
