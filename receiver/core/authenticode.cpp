#include "receiver/core/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/checked_file.h"
#include "platform/code_signature.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/text.h"

namespace kvcore {
namespace {

constexpr std::uint32_t kMaxCertTable = 8u << 20;  // far above any real signature with its chain
constexpr char kSpcIndirectData[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kSpcPeImageData[] = "1.3.6.1.4.1.311.2.1.15";

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
void free_x509_stack(STACK_OF(X509) * s) { sk_X509_free(s); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_x509_stack>>;

std::string oid_text(const ASN1_OBJECT* obj) {
  char text[80];
  const int n = OBJ_obj2txt(text, sizeof text, obj, 1);
  return n > 0 && n < static_cast<int>(sizeof text) ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The header of one DER element at p (inside [p, end)): its content's start and length.
bool der_element(const unsigned char*& p, const unsigned char* end, int want_tag, const unsigned char** content,
                 long* length) {
  long len = 0;
  int tag = 0, cls = 0;
  const unsigned char* at = p;
  const int r = ASN1_get_object(&at, &len, &tag, &cls, end - p);
  if ((r & 0x80) || r == 0x21 || tag != want_tag || cls != V_ASN1_UNIVERSAL || len > end - at) return false;
  *content = at;
  *length = len;
  p = at + len;
  return true;
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }:
// the signed content's bytes (what the signature's message digest covers: the SEQUENCE's content,
// without its own tag and length), the digest algorithm and the image digest it names.
struct Indirect {
  const unsigned char* content = nullptr;
  long content_length = 0;
  const EVP_MD* md = nullptr;
  std::vector<unsigned char> digest;
};

bool indirect_data(const ASN1_STRING* seq, Indirect* out) {
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  const unsigned char* end = p + ASN1_STRING_length(seq);
  if (!der_element(p, end, V_ASN1_SEQUENCE, &out->content, &out->content_length) || p != end) return false;
  const unsigned char* q = out->content;
  const unsigned char* q_end = q + out->content_length;
  const unsigned char* attr = nullptr;
  long attr_length = 0;
  if (!der_element(q, q_end, V_ASN1_SEQUENCE, &attr, &attr_length)) return false;
  ObjPtr type(d2i_ASN1_OBJECT(nullptr, &attr, attr_length));
  if (!type || oid_text(type.get()) != kSpcPeImageData) return false;
  const unsigned char* info = q;
  SigPtr sig(d2i_X509_SIG(nullptr, &info, q_end - q));
  if (!sig || info != q_end) return false;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(sig.get(), &alg, &digest);
  const ASN1_OBJECT* alg_obj = nullptr;
  X509_ALGOR_get0(&alg_obj, nullptr, nullptr, alg);
  // SHA-2 only: an image digest of MD5 or SHA-1 can be matched by another file.
  switch (OBJ_obj2nid(alg_obj)) {
    case NID_sha256: out->md = EVP_sha256(); break;
    case NID_sha384: out->md = EVP_sha384(); break;
    case NID_sha512: out->md = EVP_sha512(); break;
    default: return false;
  }
  if (ASN1_STRING_length(digest) != EVP_MD_get_size(out->md)) return false;
  out->digest.assign(ASN1_STRING_get0_data(digest), ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest));
  return true;
}

// The image digest: every byte before the certificate table except the checksum and the
// certificate table's directory entry.
bool image_digest(const PeSource& in, const PeHeaders& h, const EVP_MD* md, std::vector<unsigned char>* out) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  const std::uint64_t ranges[3][2] = {{0, h.checksum_offset},
                                      {h.checksum_offset + 4, h.security_entry_offset},
                                      {h.security_entry_offset + 8, h.cert_offset}};
  std::vector<unsigned char> piece(65536);
  for (const auto& r : ranges) {
    if (r[1] < r[0]) return false;
    for (std::uint64_t at = r[0]; at < r[1];) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), r[1] - at));
      if (!in.read(at, piece.data(), n) || EVP_DigestUpdate(ctx.get(), piece.data(), n) != 1) return false;
      at += n;
    }
  }
  unsigned int n = 0;
  out->resize(EVP_MAX_MD_SIZE);
  if (EVP_DigestFinal_ex(ctx.get(), out->data(), &n) != 1) return false;
  out->resize(n);
  return true;
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string organisation_of(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(name, NID_organizationName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string sha1_hex(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha1(), md, &n) != 1) return {};
  return hex_encode_str(md, n);
}

StorePtr trust_store(const std::string& where) {
  StorePtr store(X509_STORE_new());
  if (!store) return store;
  const bool loaded = where.empty() ? X509_STORE_set_default_paths(store.get()) == 1
                                    : X509_STORE_load_file(store.get(), where.c_str()) == 1 ||
                                          X509_STORE_load_path(store.get(), where.c_str()) == 1;
  if (!loaded) store.reset();
  return store;
}

// A counter-signature of the signer (PKCS#9) or an RFC 3161 time-stamp token (Microsoft's
// unauthenticated attribute): proof of when it was signed. Only its presence is looked at.
bool has_timestamp(PKCS7_SIGNER_INFO* si) {
  if (!si) return false;
  if (PKCS7_get_attribute(si, NID_pkcs9_countersignature)) return true;
  ASN1_OBJECT* rfc3161 = OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1);
  const bool found = rfc3161 && X509at_get_attr_by_OBJ(si->unauth_attr, rfc3161, -1) >= 0;
  ASN1_OBJECT_free(rfc3161);
  return found;
}

// The file's layout as a signed program file has it, on every system alike; nothing when it is
// one, the refusal when not. The certificate table lands in `table`.
std::optional<Authenticode> layout(const PeSource& in, std::optional<PeHeaders>& h, std::vector<unsigned char>& table,
                                   std::uint32_t& length) {
  h = pe_headers(in);
  if (!h) return Authenticode::not_a_program;
  if (h->security_entry_offset == 0 || h->cert_size == 0) return Authenticode::unsigned_file;
  // The table comes after the headers and ends the file: nothing unsigned may follow it.
  if (h->cert_offset < h->security_entry_offset + 8 || h->cert_size < 8 || h->cert_size > kMaxCertTable ||
      std::uint64_t{h->cert_offset} + h->cert_size != in.size)
    return Authenticode::damaged;
  table.resize(h->cert_size);
  if (!in.read(h->cert_offset, table.data(), table.size())) return Authenticode::damaged;
  // WIN_CERTIFICATE: length, revision 2.0, type PKCS#7 SignedData, the DER.
  length = table[0] | table[1] << 8 | table[2] << 16 | static_cast<std::uint32_t>(table[3]) << 24;
  if (length < 8 || length > table.size() || table[4] != 0x00 || table[5] != 0x02 || table[6] != 0x02 || table[7] != 0)
    return Authenticode::damaged;
  return std::nullopt;
}

// The pins over who signed a signature that verified under a trusted chain.
Authenticode pinned(const AuthenticodeSigner& who, const AuthenticodePins& pins) {
  if (who.organisation.empty() || !same_ignoring_case(who.organisation, pins.organisation))
    return Authenticode::other_publisher;
  if (who.root_sha1.size() != 40 || !same_ignoring_case(who.root_sha1, pins.root_sha1)) return Authenticode::other_root;
  return Authenticode::trusted;
}

// The trust verdicts as Windows numbers them.
std::uint32_t status_of(Authenticode r) {
  switch (r) {
    case Authenticode::trusted:
    case Authenticode::other_publisher:
    case Authenticode::other_root: return 0;
    case Authenticode::not_a_program: return 0x800b0003;     // TRUST_E_SUBJECT_FORM_UNKNOWN
    case Authenticode::unsigned_file: return 0x800b0100;     // TRUST_E_NOSIGNATURE
    case Authenticode::damaged: return 0x80096011;           // TRUST_E_MALFORMED_SIGNATURE
    case Authenticode::digest_differs:
    case Authenticode::bad_signature: return 0x80096010;     // TRUST_E_BAD_DIGEST
    case Authenticode::untrusted_chain: return 0x800b0109;   // CERT_E_UNTRUSTEDROOT
  }
  return 0x80096001;  // TRUST_E_SYSTEM_ERROR
}

// The system provider's verdict in this reader's words.
Authenticode result_of(std::uint32_t status) {
  switch (status) {
    case 0: return Authenticode::trusted;
    case 0x800b0003: return Authenticode::not_a_program;   // TRUST_E_SUBJECT_FORM_UNKNOWN
    case 0x800b0100: return Authenticode::unsigned_file;   // TRUST_E_NOSIGNATURE
    case 0x80096010: return Authenticode::digest_differs;  // TRUST_E_BAD_DIGEST
    case 0x80090006:                                       // NTE_BAD_SIGNATURE
    case 0x80096004:                                       // TRUST_E_CERT_SIGNATURE
    case 0x80096002: return Authenticode::bad_signature;   // TRUST_E_NO_SIGNER_CERT
    case 0x800b0101:                                       // CERT_E_EXPIRED
    case 0x800b0109:                                       // CERT_E_UNTRUSTEDROOT
    case 0x800b010a:                                       // CERT_E_CHAINING
    case 0x800b010c:                                       // CERT_E_REVOKED
    case 0x800b010e:                                       // CERT_E_REVOCATION_FAILURE
    case 0x800b0110:                                       // CERT_E_WRONG_USAGE
    case 0x800b0111:                                       // TRUST_E_EXPLICIT_DISTRUST
    case 0x80096019:                                       // TRUST_E_BASIC_CONSTRAINTS
    case 0x80092012:                                       // CRYPT_E_NO_REVOCATION_CHECK
    case 0x80092013:                                       // CRYPT_E_REVOCATION_OFFLINE
    case 0x800b0004: return Authenticode::untrusted_chain; // TRUST_E_SUBJECT_NOT_TRUSTED
  }
  return Authenticode::damaged;
}

Authenticode check(const PeSource& in, const AuthenticodePins& pins, AuthenticodeSigner* signer) {
  std::optional<PeHeaders> h;
  std::vector<unsigned char> table;
  std::uint32_t length = 0;
  if (const std::optional<Authenticode> refused = layout(in, h, table, length)) return *refused;
  const unsigned char* der = table.data() + 8;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &der, static_cast<long>(length - 8)));
  if (!p7 || !PKCS7_type_is_signed(p7.get()) || !p7->d.sign->contents ||
      oid_text(p7->d.sign->contents->type) != kSpcIndirectData)
    return Authenticode::damaged;
  const ASN1_TYPE* other = p7->d.sign->contents->d.other;
  Indirect indirect;
  if (!other || other->type != V_ASN1_SEQUENCE || !indirect_data(other->value.sequence, &indirect))
    return Authenticode::damaged;

  std::vector<unsigned char> digest;
  if (!image_digest(in, *h, indirect.md, &digest)) return Authenticode::damaged;
  if (digest.size() != indirect.digest.size() ||
      CRYPTO_memcmp(digest.data(), indirect.digest.data(), digest.size()) != 0)
    return Authenticode::digest_differs;

  if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7.get())) != 1) return Authenticode::bad_signature;
  // The content behind a null filter: handed a memory BIO, this OpenSSL copies it into one of its
  // own and loses that copy when the signature's digest algorithm is unknown.
  BioPtr content(BIO_new(BIO_f_null()));
  BIO* bytes = BIO_new_mem_buf(indirect.content, static_cast<int>(indirect.content_length));
  if (content && bytes) BIO_push(content.get(), bytes);
  else BIO_free(bytes);
  if (!content || !bytes ||
      PKCS7_verify(p7.get(), nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
    return Authenticode::bad_signature;
  CertStackPtr signers(PKCS7_get0_signers(p7.get(), nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) return Authenticode::bad_signature;
  X509* cert = sk_X509_value(signers.get(), 0);

  StorePtr store = trust_store(pins.trust_store);
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, p7->d.sign->cert) != 1)
    return Authenticode::untrusted_chain;
  // OpenSSL has no code-signing purpose of its own: any purpose for the chain, then the signer's
  // extended key usage must allow code signing.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1 || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
    return Authenticode::untrusted_chain;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  if (!chain || sk_X509_num(chain) < 1) return Authenticode::untrusted_chain;
  AuthenticodeSigner who{organisation_of(cert), sha1_hex(sk_X509_value(chain, sk_X509_num(chain) - 1))};
  who.timestamped = has_timestamp(sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0));
  if (signer) *signer = who;
  return pinned(who, pins);
}

}  // namespace

const char* authenticode_text(Authenticode result) {
  switch (result) {
    case Authenticode::trusted: return "signed by the pinned publisher";
    case Authenticode::not_a_program: return "not a Windows program file";
    case Authenticode::unsigned_file: return "not signed";
    case Authenticode::damaged: return "its signature cannot be read";
    case Authenticode::digest_differs: return "the file is not what was signed";
    case Authenticode::bad_signature: return "the signature does not verify";
    case Authenticode::untrusted_chain: return "the signing certificate is not trusted";
    case Authenticode::other_publisher: return "signed by another publisher";
    case Authenticode::other_root: return "signed under another root";
  }
  return "unknown";
}

Authenticode authenticode_check(const PeSource& in, const AuthenticodePins& pins, AuthenticodeSigner* signer) {
  if (signer) *signer = AuthenticodeSigner{};
  const Authenticode r = check(in, pins, signer);
  ERR_clear_error();  // a refusal leaves OpenSSL's queue as it found it for the thread's next user
  if (signer) signer->trust_status = status_of(r);
  return r;
}

Authenticode authenticode_check_file(const kvos::CheckedFile& file, const AuthenticodePins& pins,
                                     AuthenticodeSigner* signer) {
  if (signer) *signer = AuthenticodeSigner{};
  const PeSource in = pe_source_of(file);
  // The layout rules first, on every system alike: a file that breaks them is refused with the same
  // words whoever reads its signature.
  std::optional<PeHeaders> h;
  std::vector<unsigned char> table;
  std::uint32_t length = 0;
  if (const std::optional<Authenticode> refused = layout(in, h, table, length)) {
    if (signer) signer->trust_status = status_of(*refused);
    return *refused;
  }
  const std::optional<kvos::SystemCodeSignature> system = kvos::system_code_signature(file, pins.trust_store);
  if (!system) return authenticode_check(in, pins, signer);
  AuthenticodeSigner who{system->organisation, ascii_lower(system->root_sha1), system->timestamped, system->status};
  if (signer) *signer = who;
  if (system->status != 0) return result_of(system->status);
  return pinned(who, pins);
}

}  // namespace kvcore
