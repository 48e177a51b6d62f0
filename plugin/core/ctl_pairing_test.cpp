// pair.json at the module's load: a sealed key opens, a plain legacy key is moved into protected
// storage (and no file of the folder keeps it in the clear), bad files leave the path unpaired
// without losing anything, and the SRT passphrase follows the key.
#include "plugin/core/ctl_pairing.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "platform/protect.h"
#include "plugin/core/event_log.h"
#include "plugin/core/srt_shared.h"
#include "receiver/core/hex_base64.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"

namespace {

std::string key_bytes(char fill) { return std::string(32, fill); }
std::string hex_of(const std::string& bytes) { return kvcore::hex_encode_str(bytes.data(), bytes.size()); }

// Runs each test against its own config folder and its own user folder for protected storage. The
// pairing state itself is one object for the whole process, so TearDown has to unpair it.
class PairJson : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base SetUp doesn't stop this function by itself, so it has to return here.
    if (IsSkipped()) return;
    // Protected storage follows this variable in these tests: a blob sealed under one folder is
    // expected not to open under another.
    user_ = std::make_unique<kvtest::ScopedEnv>("XDG_CONFIG_HOME", user_dir_.path());
  }
  // The empty folder name takes the early return in pair_json_load: the key is wiped, an empty
  // passphrase is stored and no file is written.
  void TearDown() override { kvplugin::pair_json_load({}); }  // nothing of one test reaches the next

  std::string sealed(const std::string& key) {
    std::string blob;
    EXPECT_TRUE(kvos::protect(kvplugin::kPairingDescription, key, &blob));
    return hex_of(blob);
  }
  std::string path() const { return config_.file("pair.json"); }
  void write(const std::string& text) { kvtest::write_file(path(), text); }
  // The fixed id matters: with an id present the load has no reason to make one and save, so tests
  // can expect an unchanged file. The arguments go in unescaped, so they must not hold quotes or
  // backslashes.
  static std::string json(const std::string& key, const std::string& sealed_hex) {
    return "{\"key\":\"" + key + "\",\"key_dpapi\":\"" + sealed_hex + "\",\"peer\":\"Gaming\",\"id\":\"00112233aabbccdd\"}";
  }
  // Reads the file the way the plug-in does and says whether its sealed key opens to `key`.
  bool file_holds_sealed(const std::string& key) {
    // Uses the loader without a backup, so pair.json.bak can't answer in place of the file under
    // test.
    obs_data_t* d = obs_data_create_from_json_file(path().c_str());
    if (!d) return false;
    const std::string plain_key = obs_data_get_string(d, "key");
    const std::string hex = obs_data_get_string(d, "key_dpapi");
    obs_data_release(d);
    std::string blob(hex.size() / 2, '\0'), opened;
    // Passes only if the plain member is empty as well; a sealed key beside a leftover plain one
    // counts as a failure.
    return plain_key.empty() && kvcore::hex_decode_into(hex, reinterpret_cast<std::uint8_t*>(blob.data()), blob.size()) &&
           kvos::unprotect(blob, &opened) && opened == key;
  }

  kvtest::TempDir user_dir_, config_;
  // Declared after the folders and so destroyed before them: the variable is restored while its
  // folder still exists.
  std::unique_ptr<kvtest::ScopedEnv> user_;
};

TEST_F(PairJson, ASealedKeyOpensAndTheFileStaysAsItIs) {
  const std::string key = key_bytes('k');
  write(json("", sealed(key)));
  // Read back from disk as the reference; a load that rewrote the file, even with the same key,
  // would seal it anew or lay the JSON out differently.
  const std::string before = kvtest::read_file(path());
  kvplugin::pair_json_load(config_.path());
  EXPECT_TRUE(kvplugin::ctl_paired());
  EXPECT_EQ(kvtest::read_file(path()), before);
  EXPECT_EQ(kvplugin::ctl_pairing().pc_id, "00112233aabbccdd");
  EXPECT_EQ(kvplugin::ctl_pairing().peer, "Gaming");
  const std::string pass = kvplugin::srt_passphrase_now();
  EXPECT_EQ(pass.size(), 47u);
  EXPECT_EQ(pass, kvplugin::srt_passphrase_of(reinterpret_cast<const std::uint8_t*>(key.data())));
}

TEST_F(PairJson, APlainLegacyKeyIsMovedAndNoFileKeepsItInTheClear) {
  // The hex form is 5a repeated 32 times. It contains a letter, so the upper-case search further
  // down looks for a different text.
  const std::string key = key_bytes('\x5a');
  const std::string hex = hex_of(key);
  // A backup left by an earlier save holds the key too.
  write(json(hex, ""));
  kvtest::write_file(path() + ".bak", json(hex, ""));
  // Marks where the log stands before the load, so the search finds only lines written by it.
  const int from = static_cast<int>(host_->log_lines().size());
  kvplugin::pair_json_load(config_.path());
  EXPECT_TRUE(kvplugin::ctl_paired());
  EXPECT_TRUE(file_holds_sealed(key));
  // A numbered event line: it is in the ring that the reports carry.
  const std::string moved = "pairing key moved to DPAPI (pair.json no longer holds it in plain text)";
  EXPECT_GE(host_->find_log(moved, from), 0);
  const std::vector<std::string> ring = kvplugin::event_ring_lines();
  // A ring line carries a prefix before the message, so only its end is compared.
  EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [&](const std::string& l) { return l.ends_with(" " + moved); }));
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Walks the whole folder instead of naming files, so a copy of the key in the backup or a
  // leftover temporary file is found too.
  for (const auto& entry : std::filesystem::directory_iterator(config_.path())) {
    const std::string text = kvtest::read_file(entry.path().string());
    EXPECT_EQ(text.find(hex), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(upper), std::string::npos) << entry.path();
  }
  // The next load opens the moved key and moves nothing.
  const std::string after = kvtest::read_file(path());
  kvplugin::pair_json_load(config_.path());
  EXPECT_TRUE(kvplugin::ctl_paired());
  EXPECT_EQ(kvtest::read_file(path()), after);
}

TEST_F(PairJson, AMissingFileGetsANewPcIdAndNoKey) {
  kvplugin::pair_json_load(config_.path());
  EXPECT_FALSE(kvplugin::ctl_paired());
  // The id is made even though there is no key: pairing and the id are independent.
  EXPECT_TRUE(kvcore::is_hex16_lower(kvplugin::ctl_pairing().pc_id)) << kvplugin::ctl_pairing().pc_id;
  EXPECT_EQ(kvplugin::srt_passphrase_now(), "");
  // The new id must be on disk, or the next load would make another one.
  obs_data_t* d = obs_data_create_from_json_file(path().c_str());
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(obs_data_get_string(d, "id")), kvplugin::ctl_pairing().pc_id);
  EXPECT_EQ(std::string(obs_data_get_string(d, "key_dpapi")), "");
  obs_data_release(d);
}

TEST_F(PairJson, KeysThatDoNotOpenLeaveThePathUnpairedAndTheFileUnchanged) {
  std::string other_users;
  {
    // The blob is sealed while the variable points at a second user folder. At the end of the
    // block the fixture's own folder is in force again, and the load below runs as a different
    // user.
    kvtest::TempDir other;
    kvtest::ScopedEnv as_other("XDG_CONFIG_HOME", other.path());
    other_users = sealed(key_bytes('o'));
  }
  // The rows stop at different checks. 63 digits fail the length test; 63 plus a g have the right
  // length but fail the decoding; 200 f's decode to 100 bytes that unprotect refuses.
  const std::string files[] = {
      json("", other_users),                      // another user's blob
      json(std::string(63, 'a'), ""),             // 63 digits
      json(std::string(63, 'a') + "g", ""),       // a non-hex digit
      json("", "abc"),                            // odd length, no legacy key to fall back to
      json("", std::string(200, 'f')),            // not a blob at all
  };
  for (const std::string& text : files) {
    write(text);
    kvplugin::pair_json_load(config_.path());
    EXPECT_FALSE(kvplugin::ctl_paired()) << text;
    // A key that can't be opened now may open later, for instance under the right user, so the
    // load must not overwrite it. Each row has an id and no usable plain key, hence no save.
    EXPECT_EQ(kvtest::read_file(path()), text);
    EXPECT_EQ(kvplugin::srt_passphrase_now(), "") << text;
  }
}

TEST_F(PairJson, UnreadableFilesAreReplacedAndKeptAsTheBackup) {
  // Neither text is a JSON object, so the load finds no id, makes one and saves; the safe writer
  // then turns the old file into the backup.
  for (const std::string& text : {std::string(), std::string("[1,2,3]")}) {
    write(text);
    // The loader would otherwise try the backup left by the round before instead of facing the
    // unreadable file alone.
    std::filesystem::remove(path() + ".bak");
    kvplugin::pair_json_load(config_.path());
    EXPECT_FALSE(kvplugin::ctl_paired());
    EXPECT_TRUE(kvcore::is_hex16_lower(kvplugin::ctl_pairing().pc_id));
    EXPECT_EQ(kvtest::read_file(path() + ".bak"), text) << "the old file is kept";
  }
}

TEST_F(PairJson, TheSealedKeyWinsOverALegacyOneAndAnOddBlobFallsBackToIt) {
  const std::string sealed_key = key_bytes('d'), legacy_key = key_bytes('l');
  // Both members are valid here, with different keys, so the passphrase below tells which one was
  // taken.
  write(json(hex_of(legacy_key), sealed(sealed_key)));
  const std::string before = kvtest::read_file(path());
  kvplugin::pair_json_load(config_.path());
  EXPECT_TRUE(kvplugin::ctl_paired());
  EXPECT_EQ(kvtest::read_file(path()), before) << "no rewrite";
  EXPECT_EQ(kvplugin::srt_passphrase_now(),
            kvplugin::srt_passphrase_of(reinterpret_cast<const std::uint8_t*>(sealed_key.data())));

  // One extra digit makes the sealed hex odd in length, so it is passed over without being decoded
  // and the plain key is used.
  write(json(hex_of(legacy_key), sealed(sealed_key) + "0"));
  kvplugin::pair_json_load(config_.path());
  EXPECT_TRUE(kvplugin::ctl_paired());
  EXPECT_TRUE(file_holds_sealed(legacy_key)) << "the legacy key was taken and moved";
}

// Nonce and mac have the right lengths and decode, so the line gets past the parsing and it is the
// unpaired state that refuses it. `ok` must stay untouched, since a caller could otherwise send a
// proof.
TEST_F(PairJson, NoLoginSucceedsWhileUnpaired) {
  kvplugin::pair_json_load(config_.path());
  const std::uint8_t nonce[16] = {};
  kvplugin::LineSigner signer;
  std::string ok;
  EXPECT_FALSE(kvplugin::ctl_login_check(
      "{\"t\":\"auth2\",\"ns\":\"" + std::string(32, '0') + "\",\"mac\":\"" + std::string(64, '0') + "\"}", nonce,
      &signer, &ok));
  EXPECT_TRUE(ok.empty());
}

}  // namespace
