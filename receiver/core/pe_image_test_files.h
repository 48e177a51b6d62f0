#pragma once
// Windows program files made at test time: a small PE32+ (a ".text" with one instruction and a
// ".rsrc" holding a version resource), a test PKI made with OpenSSL (roots and signers written as
// PEM files), and signing through osslsigncode, the independent Authenticode signer.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/temp_dir.h"
#ifdef _WIN32
#include "testing/windows/wine_unix.h"
#endif

namespace kvtest {

struct PeSpec {
  bool version_resource = true;
  std::uint32_t file_ms = 0x00000006, file_ls = 0x000b0000;     // 0.6.11
  std::uint32_t product_ms = 0x00000006, product_ls = 0x000b0000;
  // With a product name or description, the resource also carries a translation (0409, 04b0) and
  // that language's string table.
  std::string product_name, file_description;
  std::string table_key = "040904b0";
  // Where the file is started as a program, the exit code its code ends with; -1: its code is a
  // bare return, which ends it with whatever the register held.
  std::int64_t exit_code = -1;
};

// One block of a version tree: its key, a value (UTF-16 text when `text`) and its children.
inline std::string pe_version_block(const std::u16string& key, const std::string& value, bool text,
                                    const std::vector<std::string>& children) {
  std::string b(6, '\0');
  for (char16_t c : key) {
    b += static_cast<char>(c & 0xff);
    b += static_cast<char>(c >> 8);
  }
  b += std::string(2, '\0');
  while (b.size() % 4) b += '\0';
  b += value;
  while (b.size() % 4) b += '\0';
  for (const std::string& c : children) {
    b += c;
    while (b.size() % 4) b += '\0';
  }
  const std::size_t length = b.size();
  b[0] = static_cast<char>(length & 0xff);
  b[1] = static_cast<char>(length >> 8);
  const std::size_t value_length = text ? value.size() / 2 : value.size();
  b[2] = static_cast<char>(value_length & 0xff);
  b[3] = static_cast<char>(value_length >> 8);
  b[4] = text ? 1 : 0;
  return b;
}

inline std::string pe_utf16z(const std::string& ascii) {
  std::string o;
  for (char c : ascii) {
    o += c;
    o += '\0';
  }
  return o + std::string(2, '\0');
}

// The string and translation blocks that follow VS_FIXEDFILEINFO.
inline std::string pe_version_children(const PeSpec& spec) {
  if (spec.product_name.empty() && spec.file_description.empty()) return {};
  std::vector<std::string> strings;
  if (!spec.file_description.empty())
    strings.push_back(pe_version_block(u"FileDescription", pe_utf16z(spec.file_description), true, {}));
  if (!spec.product_name.empty())
    strings.push_back(pe_version_block(u"ProductName", pe_utf16z(spec.product_name), true, {}));
  std::u16string table(spec.table_key.begin(), spec.table_key.end());
  const std::string sfi = pe_version_block(u"StringFileInfo", {}, true, {pe_version_block(table, {}, true, strings)});
  const std::string translation("\x09\x04\xb0\x04", 4);
  const std::string vfi =
      pe_version_block(u"VarFileInfo", {}, true, {pe_version_block(u"Translation", translation, false, {})});
  return sfi + vfi;
}

// Where the parts of a made file sit, for tests that damage one.
struct PeLayout {
  std::size_t optional_header = 0x58;
  std::size_t section_table = 0x58 + 240;
  std::size_t text = 0x200;
  std::size_t rsrc = 0x400;
  std::size_t version_info = 0x400 + 88;  // VS_VERSIONINFO
};

inline void pe_put(std::string& out, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::string make_pe(const PeSpec& spec = {}) {
  const PeLayout l;
  std::string f(0x600, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  pe_put(f, 0x3c, 0x40, 4);
  std::memcpy(&f[0x40], "PE\0\0", 4);
  pe_put(f, 0x44, 0x8664, 2);  // x86-64
  pe_put(f, 0x46, 2, 2);       // sections
  pe_put(f, 0x54, 240, 2);     // optional header size
  pe_put(f, 0x56, 0x0022, 2);  // executable, large addresses
  const std::size_t o = l.optional_header;
  pe_put(f, o + 0, 0x20b, 2);
  pe_put(f, o + 4, 0x200, 4);          // size of code
  pe_put(f, o + 8, 0x200, 4);          // initialised data
  pe_put(f, o + 16, 0x1000, 4);        // entry point
  pe_put(f, o + 20, 0x1000, 4);        // base of code
  pe_put(f, o + 24, 0x140000000, 8);   // image base
  pe_put(f, o + 32, 0x1000, 4);        // section alignment
  pe_put(f, o + 36, 0x200, 4);         // file alignment
  pe_put(f, o + 40, 6, 2);             // OS version
  pe_put(f, o + 48, 6, 2);             // subsystem version
  pe_put(f, o + 56, 0x3000, 4);        // image size
  pe_put(f, o + 60, 0x200, 4);         // headers size
  pe_put(f, o + 68, 3, 2);             // console
  pe_put(f, o + 70, 0x8160, 2);        // ASLR, NX, terminal-server aware
  pe_put(f, o + 72, 0x100000, 8);      // stack reserve
  pe_put(f, o + 80, 0x1000, 8);        // stack commit
  pe_put(f, o + 88, 0x100000, 8);      // heap reserve
  pe_put(f, o + 96, 0x1000, 8);        // heap commit
  pe_put(f, o + 108, 16, 4);           // data directories
  const std::string children = pe_version_children(spec);
  const std::size_t vs_size = 92 + children.size();
  if (88 + vs_size > 0x200) return {};  // does not fit the resource section
  if (spec.version_resource) {
    pe_put(f, o + 112 + 16, 0x2000, 4);  // resources
    pe_put(f, o + 112 + 20, 88 + vs_size, 4);
  }
  auto section = [&](int i, const char* name, std::uint32_t va, std::uint32_t raw, std::uint32_t flags) {
    const std::size_t s = l.section_table + 40 * static_cast<std::size_t>(i);
    std::memcpy(&f[s], name, std::strlen(name));
    pe_put(f, s + 8, 0x200, 4);   // virtual size
    pe_put(f, s + 12, va, 4);
    pe_put(f, s + 16, 0x200, 4);  // raw size
    pe_put(f, s + 20, raw, 4);
    pe_put(f, s + 36, flags, 4);
  };
  section(0, ".text", 0x1000, 0x200, 0x60000020);
  section(1, ".rsrc", 0x2000, 0x400, 0x40000040);
  if (spec.exit_code < 0) {
    f[l.text] = '\xc3';  // ret
  } else {
    f[l.text] = '\xb8';  // mov eax, exit_code
    pe_put(f, l.text + 1, static_cast<std::uint64_t>(spec.exit_code), 4);
    f[l.text + 5] = '\xc3';  // ret
  }
  if (spec.version_resource) {
    const std::size_t r = l.rsrc;
    auto dir = [&](std::size_t at, std::uint32_t id, std::uint32_t to) {
      pe_put(f, at + 14, 1, 2);  // one id entry
      pe_put(f, at + 16, id, 4);
      pe_put(f, at + 20, to, 4);
    };
    dir(r + 0, 16, 0x80000000u | 24);  // RT_VERSION
    dir(r + 24, 1, 0x80000000u | 48);  // its first name
    dir(r + 48, 0x409, 72);            // English, to the data entry
    pe_put(f, r + 72, 0x2000 + 88, 4);
    pe_put(f, r + 76, vs_size, 4);
    const std::size_t v = l.version_info;
    pe_put(f, v, vs_size, 2);
    pe_put(f, v + 2, 52, 2);
    const char16_t key[] = u"VS_VERSION_INFO";
    for (std::size_t i = 0; i < 16; ++i) pe_put(f, v + 6 + 2 * i, key[i], 2);
    const std::size_t x = v + 40;
    pe_put(f, x, 0xFEEF04BD, 4);
    pe_put(f, x + 4, 0x00010000, 4);
    pe_put(f, x + 8, spec.file_ms, 4);
    pe_put(f, x + 12, spec.file_ls, 4);
    pe_put(f, x + 16, spec.product_ms, 4);
    pe_put(f, x + 20, spec.product_ls, 4);
    pe_put(f, x + 24, 0x3f, 4);
    pe_put(f, x + 32, 0x40004, 4);  // Windows NT
    pe_put(f, x + 36, 1, 4);        // an application
    std::memcpy(&f[v + 92], children.data(), children.size());
  }
  return f;
}

// A key and certificate of the test PKI.
struct TestCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

struct CertSpec {
  std::string cn, organisation;
  const TestCert* issuer = nullptr;  // null: self-signed root
  bool ca = false;
  long from_days = -1, to_days = 365;  // validity relative to now
  std::uint64_t serial = 1;
};

inline TestCert make_cert(const CertSpec& spec) {
  TestCert out;
  out.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  X509* c = out.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(c), spec.from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.to_days * 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                             -1, 0);
  if (!spec.organisation.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.organisation.c_str()), -1, -1, 0);
  X509* issuer = spec.issuer ? spec.issuer->cert.get() : c;
  EVP_PKEY* issuer_key = spec.issuer ? spec.issuer->key.get() : out.key.get();
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  X509_set_pubkey(c, out.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (!spec.ca) add(NID_ext_key_usage, "codeSigning");
  add(NID_subject_key_identifier, "hash");
  X509_sign(c, issuer_key, EVP_sha256());
  return out;
}

inline void write_pem(const std::string& path, const std::vector<const TestCert*>& certs, const TestCert* key = nullptr) {
  BIO* b = BIO_new_file(path.c_str(), "w");
  for (const TestCert* c : certs) PEM_write_bio_X509(b, c->cert.get());
  if (key) PEM_write_bio_PrivateKey(b, key->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(b);
}

inline std::string cert_sha1(const TestCert& c) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(c.cert.get(), EVP_sha1(), md, &n);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) (out += digits[md[i] >> 4]) += digits[md[i] & 15];
  return out;
}

// A path as osslsigncode, a Linux program (started through Wine by the Windows build's tests), names it.
inline std::string signer_path(const std::string& path) {
#ifdef _WIN32
  return wine::unix_path(path);
#else
  return path;
#endif
}

// Signs `unsigned_bytes` with `signer` (its chain up to and with the root in `chain`) through
// osslsigncode; the signed file's bytes, or empty when osslsigncode failed.
inline std::string osslsigncode_sign(const TempDir& dir, const std::string& unsigned_bytes, const TestCert& signer,
                                     const std::vector<const TestCert*>& chain) {
  static int n = 0;
  const std::string stem = dir.file("sign" + std::to_string(++n));
  write_file(stem + ".in.exe", unsigned_bytes);
  std::vector<const TestCert*> certs{&signer};
  certs.insert(certs.end(), chain.begin(), chain.end());
  write_pem(stem + ".certs.pem", certs);
  write_pem(stem + ".key.pem", {}, &signer);
  std::vector<std::string> lines;
  const int code = run_program({"/usr/bin/osslsigncode", "sign", "-certs", signer_path(stem + ".certs.pem"), "-key",
                                signer_path(stem + ".key.pem"), "-h", "sha256", "-n", "Korvanel Setup", "-in",
                                signer_path(stem + ".in.exe"), "-out", signer_path(stem + ".out.exe")},
                               &lines);
  if (code != 0) return {};
  return read_file(stem + ".out.exe");
}

// The signed file with a counter-signature attribute added to its signer (what a time-stamping
// service adds; only its presence is looked at). The certificate table is rewritten in place:
// the image digest leaves it out, so the signature still verifies. Empty when it cannot be done.
inline std::string add_countersignature(const std::string& signed_bytes) {
  auto get = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(signed_bytes[at + i])} << (8 * i);
    return v;
  };
  const std::size_t pe = get(0x3c, 4);
  const std::size_t opt = pe + 24;
  const bool plus = get(opt, 2) == 0x20b;
  const std::size_t dir = opt + (plus ? 112 : 96) + 4 * 8;
  const std::size_t at = get(dir, 4), size = get(dir + 4, 4);
  if (at == 0 || at + size > signed_bytes.size() || size < 8) return {};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(signed_bytes.data() + at + 8);
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(size - 8));
  if (!p7) return {};
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  ASN1_STRING* value = ASN1_STRING_new();
  const unsigned char empty_sequence[] = {0x30, 0x00};
  ASN1_STRING_set(value, empty_sequence, sizeof empty_sequence);
  if (!si || PKCS7_add_attribute(si, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, value) != 1) {
    PKCS7_free(p7);
    return {};
  }
  unsigned char* der = nullptr;
  const int n = i2d_PKCS7(p7, &der);
  PKCS7_free(p7);
  if (n <= 0) return {};
  std::string table(8, '\0');
  table.append(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  while (table.size() % 8) table += '\0';
  pe_put(table, 0, table.size(), 4);
  pe_put(table, 4, 0x0200, 2);  // revision 2
  pe_put(table, 6, 0x0002, 2);  // PKCS#7 signed data
  std::string out = signed_bytes.substr(0, at) + table;
  pe_put(out, dir + 4, table.size(), 4);
  return out;
}

}  // namespace kvtest
