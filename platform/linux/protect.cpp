// Protected storage on Linux: AES-256-GCM under a per-user 32-byte key kept in
// <config>/Korvanel/protect.key (0600, in a 0700 folder owned by the user, made on first use).
//
// Blob layout:
//   "KVP1" | user id (4, little-endian) | description length (2, little-endian) | description |
//   nonce (12) | ciphertext | tag (16)
// Everything before the ciphertext is the associated data, so the user id and the description
// are bound to the blob; the user id is also checked before decrypting, so a blob of another user
// is refused even if its key file were readable.
#include "platform/protect.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/file.h"
#include "platform/known_folders.h"

namespace kvos {
namespace {

constexpr char magic[4] = {'K', 'V', 'P', '1'};
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::size_t fixed_header = sizeof magic + 4 + 2;

// Zeroes a key buffer when it goes out of scope, whatever way the function leaves.
struct KeyBuffer {
  std::uint8_t bytes[key_size] = {};
  ~KeyBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

std::string key_folder() {
  const std::string config = known_folder(KnownFolder::user_config);
  if (config.empty()) return {};
  return config + "/Korvanel";
}

// The folder must be a real folder of this user that nobody else can enter or change; a looser
// mode on a folder of ours is tightened.
bool folder_ready(const std::string& folder) {
  if (!make_dirs(folder)) return false;
  FileInfo info;
  if (!path_info(folder, false, &info) || info.type != FileType::directory) return false;
  if (info.owner != current_user_id()) return false;
  if ((info.mode & 077) != 0 && !set_mode(folder, 0700)) return false;
  return true;
}

enum class KeyRead { ok, missing, bad };

// Reads the key file, refusing a link, a file of another user, one that others may read or
// write, and one of the wrong size.
KeyRead read_key(const std::string& path, std::uint8_t key[key_size]) {
  OpenOptions o;
  o.read = true;
  o.create = Create::open_existing;
  o.share = Share::read;
  o.no_follow = true;
  ErrorCode e = err::none;
  File f = File::open(path, o, &e);
  if (!f) return (e == err::file_not_found || e == err::path_not_found) ? KeyRead::missing : KeyRead::bad;
  FileInfo info;
  if (!f.info(&info) || info.type != FileType::regular) return KeyRead::bad;
  if (info.owner != current_user_id() || (info.mode & 077) != 0 || info.size != key_size) return KeyRead::bad;
  if (f.read_full(key, key_size) != static_cast<std::int64_t>(key_size)) return KeyRead::bad;
  return KeyRead::ok;
}

// Writes a fresh key under a unique temporary name and moves it into place only when no key is
// there yet, so that processes starting together all end up with the one key that won.
void create_key(const std::string& folder, const std::string& path) {
  KeyBuffer fresh;
  std::uint8_t salt[8];
  if (RAND_bytes(fresh.bytes, key_size) != 1 || RAND_bytes(salt, sizeof salt) != 1) return;
  static const char digits[] = "0123456789abcdef";
  std::string tmp = folder + "/protect.key." + std::to_string(current_process_id()) + ".";
  for (std::uint8_t b : salt) {
    tmp += digits[b >> 4];
    tmp += digits[b & 15];
  }
  tmp += ".tmp";
  OpenOptions o;
  o.write = true;
  o.create = Create::create_new;
  o.share = Share::none;
  File f = File::open(tmp, o);
  if (!f) return;
  const bool written = f.write_all(fresh.bytes, key_size) && f.sync() && f.close();
  if (written) move_no_replace(tmp, path, true);
  // After a successful move the name is gone; after a lost race or a failure it is ours to remove.
  remove_file(tmp);
}

bool user_key(std::uint8_t key[key_size]) {
  const std::string folder = key_folder();
  if (folder.empty() || !folder_ready(folder)) return false;
  const std::string path = folder + "/protect.key";
  KeyRead r = read_key(path, key);
  if (r == KeyRead::missing) {
    create_key(folder, path);
    r = read_key(path, key);
  }
  if (r != KeyRead::ok) {
    OPENSSL_cleanse(key, key_size);
    return false;
  }
  return true;
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint32_t get_le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  return v;
}

void wipe(std::string* s) {
  if (!s) return;
  OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One AES-256-GCM pass; `tag` is written when sealing and checked when opening.
bool gcm(bool encrypt, const std::uint8_t* key, const unsigned char* nonce, const unsigned char* aad,
         std::size_t aad_len, const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_gcm(), key, nonce, encrypt ? 1 : 0, nullptr) != 1)
    return false;
  int len = 0;
  if (EVP_CipherUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(aad_len)) != 1) return false;
  if (n > 0 && (EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1 ||
                len != static_cast<int>(n)))
    return false;
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + n, &len) != 1 || len != 0) return false;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, tag) == 1;
}

}  // namespace

bool protect(std::string_view description, std::string_view plain, std::string* blob) {
  if (!blob) return false;
  blob->clear();
  if (description.size() > protect_max_description || plain.size() > protect_max_plain) return false;
  KeyBuffer key;
  if (!user_key(key.bytes)) return false;
  std::string out;
  out.reserve(fixed_header + description.size() + nonce_size + plain.size() + tag_size);
  out.append(magic, sizeof magic);
  put_le(out, current_user_id(), 4);
  put_le(out, static_cast<std::uint32_t>(description.size()), 2);
  out.append(description);
  unsigned char nonce[nonce_size];
  if (RAND_bytes(nonce, nonce_size) != 1) return false;
  out.append(reinterpret_cast<const char*>(nonce), nonce_size);
  const std::size_t aad_len = out.size();
  out.resize(aad_len + plain.size() + tag_size);
  auto* base = reinterpret_cast<unsigned char*>(out.data());
  if (!gcm(true, key.bytes, nonce, base, aad_len, reinterpret_cast<const unsigned char*>(plain.data()),
           plain.size(), base + aad_len, base + aad_len + plain.size()))
    return false;
  *blob = std::move(out);
  return true;
}

bool unprotect(std::string_view blob, std::string* plain, std::string* description) {
  if (!plain) return false;
  wipe(plain);
  if (description) description->clear();
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  if (blob.size() < fixed_header || std::memcmp(p, magic, sizeof magic) != 0) return false;
  if (get_le(p + 4, 4) != current_user_id()) return false;
  const std::size_t desc_len = get_le(p + 8, 2);
  const std::size_t aad_len = fixed_header + desc_len + nonce_size;
  if (blob.size() < aad_len + tag_size) return false;
  const std::size_t n = blob.size() - aad_len - tag_size;
  if (n > protect_max_plain) return false;
  KeyBuffer key;
  if (!user_key(key.bytes)) return false;
  unsigned char tag[tag_size];
  std::memcpy(tag, p + aad_len + n, tag_size);
  plain->resize(n);
  if (!gcm(false, key.bytes, p + fixed_header + desc_len, p, aad_len, p + aad_len, n,
           reinterpret_cast<unsigned char*>(plain->data()), tag)) {
    wipe(plain);
    return false;
  }
  if (description) description->assign(blob.substr(fixed_header, desc_len));
  return true;
}

}  // namespace kvos
