// The import step protocol end to end in one process: obs_import_send against obs_import_step on a
// store of the test's own, through step functions that alter messages or replies, and the apply's
// checks of the manifest and the staged blobs.
#include "receiver/obsimport/import_step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "receiver/core/crypto.h"
#include "receiver/core/hex_base64.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

namespace fs = std::filesystem;

// Sixteen lower-case hex digits. The same id in capitals is refused further down, so the spelling
// matters; it is also the first half of the names of the folders the receiver makes.
const char k_source[] = "94de04ef77fb65fe";
// Goes with size 0 in the filler entries of the 515-entry list, so those entries are well formed
// in themselves.
const char k_empty_sha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives the message of what f throws, or "" when it throws nothing. A test that expects a message
// therefore also fails when the call quietly succeeds. An exception not derived from
// std::exception passes through to the test framework.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Content that differs along its length, so a chunk written at the wrong place shows up. With seed
// 3 the bytes start 3, 10, 17, and at i = 36 the remainder wraps (252 % 251 = 1) to give 4. The
// pattern repeats after 251 bytes, and 32768 is no multiple of that, so neighbouring chunks
// differ.
std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

Json parse(const std::string& text) { return json_parse(text); }

// A manifest entry; an empty digest writes null "sha256" and "size".
Json entry(const std::string& cache_path, const std::string& status, const std::string& sha, std::uint64_t size,
           std::vector<std::string> refs) {
  Json e = json_make_object();
  e.set("cache_path", json_make_string(cache_path));
  e.set("status", json_make_string(status));
  e.set("sha256", sha.empty() ? Json() : json_make_string(sha));
  e.set("size", sha.empty() ? Json() : json_make_number_u64(size));
  Json list = RewriteContext::empty_array();
  for (std::string& r : refs) list.values.push_back(json_make_string(std::move(r)));
  e.set("references", std::move(list));
  return e;
}

// Gives a test its own store and temporary folder, bundles made to order, and two ways in: step()
// hands the receiver one hand-written message, direct() lets the real sender drive a whole
// transfer. Both work on the same store, so a test can start a transfer one way and finish it the
// other.
class ImportStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named here but not created: the link test needs the path free to put a symlink there, and
    // the plain transfers rely on the receiver to make the folder.
    folder_ = dir_.path() + "/obs-import";
    fs::create_directories(dir_.path() + "/src");
  }

  // A bundle of the given collection, manifest entries and file contents (blob i + 2 is files[i]).
  ImportBundle bundle(const std::string& collection, const std::vector<Json>& entries,
                      const std::vector<std::string>& files, const std::string& id = std::string(32, 'a')) {
    // Fills the blob list in the order the protocol counts it: the collection is blob 0, the
    // manifest blob 1, and files[0] is blob 2. The digests come from the very texts and bytes that
    // are sent, so a bundle is consistent until a test alters it.
    ImportBundle b;
    b.transfer_id = id;
    b.collection = collection;
    Json manifest = json_make_object();
    manifest.set("version", json_make_number("1"));
    Json list = RewriteContext::empty_array();
    for (const Json& e : entries) list.values.push_back(e);
    manifest.set("files", std::move(list));
    b.manifest = manifest.to_string();
    b.blobs.push_back({kvcore::sha256_hex(b.collection), b.collection.size()});
    b.blobs.push_back({kvcore::sha256_hex(b.manifest), b.manifest.size()});
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The bundle keeps the path of a file, not its bytes. An id of 32 times 'a' gives aaaa0.bin
      // for the first file, so a later bundle of the same test whose id starts with the same four
      // characters overwrites the earlier one's files.
      const std::string path = dir_.path() + "/src/" + id.substr(0, 4) + std::to_string(i) + ".bin";
      kvtest::write_file(path, files[i]);
      b.files.push_back(path);
      b.blobs.push_back({kvcore::sha256_hex(files[i]), files[i].size()});
    }
    return b;
  }
  // Files used once each by a ready entry under korvanel-cache/<n>.bin.
  ImportBundle plain(const std::vector<std::string>& files, const std::string& id = std::string(32, 'a')) {
    // The entries carry no references because the collection has no sources to point into. A ready
    // entry without references is valid, and its file still lands in the import folder.
    std::vector<Json> entries;
    for (std::size_t i = 0; i < files.size(); ++i)
      entries.push_back(entry("korvanel-cache/f" + std::to_string(i) + ".bin", "ready", kvcore::sha256_hex(files[i]),
                              files[i].size(), {}));
    return bundle(R"({"name":"Show","sources":[]})", entries, files, id);
  }

  // Bypasses the sender and leaves sent_ alone, so a test can send what the sender would never
  // build.
  Json step(const std::string& text) { return obs_import_step(store_, k_source, folder_, text); }
  // Notes the kind before the receiver runs, so a message that is then refused is listed too. The
  // message is written out as text and read back, which takes the path of the PC link and not that
  // of obs_import_step_parsed. The function holds this fixture's pointer and must not outlive it.
  ImportStepFunction direct() {
    return [this](Json m) {
      sent_.push_back(m.member("t").as_string());
      return obs_import_step(store_, k_source, folder_, m.to_string());
    };
  }
  // v goes in as raw JSON: 2 makes a wrong version, and "1" with its quotes makes a string where a
  // number belongs.
  std::string begin_text(const ImportBundle& b, const std::string& v = "1") {
    return R"({"t":"obs.import.begin","id":")" + b.transfer_id + R"(","v":)" + v +
           R"(,"blobs":)" + blob_list_json(b.blobs).to_string() + "}";
  }
  // blob and offset are raw JSON as well, so a test can write a quoted number; b64 is passed on
  // without a check.
  std::string chunk_text(const std::string& id, const std::string& blob, const std::string& offset,
                         const std::string& b64) {
    return R"({"t":"obs.import.chunk","id":")" + id + R"(","blob":)" + blob + R"(,"offset":)" + offset +
           R"(,"b64":")" + b64 + "\"}";
  }
  static std::string b64(const std::string& bytes) { return kvcore::base64_encode(bytes.data(), bytes.size()); }
  // The final name of an applied import. While the transfer is being staged, the folder beside it
  // has the same name with ".partial" added.
  std::string dest(const ImportBundle& b) const { return folder_ + "/" + k_source + "-" + b.transfer_id; }

  // Declared before store_ and so destroyed after it: a test may end in the middle of a transfer,
  // with a staged file in this folder still open in the store.
  kvtest::TempDir dir_;
  std::string folder_;
  ImportStore store_;
  std::vector<std::string> sent_;
};

// --- the protocol ---

TEST_F(ImportStep, WholeTransferCommitsTheImportFolder) {
  // 100000 = 3 * 32768 + 1696, so the file takes four chunks and the last one is short.
  const std::string big = bytes_of(100000, 3);
  const ImportBundle b = plain({big, "small"});
  ASSERT_TRUE(obs_import_send(direct(), b));
  // 4 chunks of the big file, 1 of the small, the texts one each.
  EXPECT_EQ(std::count(sent_.begin(), sent_.end(), "obs.import.chunk"), 7);
  EXPECT_EQ(kvtest::read_file(dest(b) + "/korvanel-cache/f0.bin"), big);
  EXPECT_EQ(kvtest::read_file(dest(b) + "/korvanel-cache/f1.bin"), "small");
  EXPECT_FALSE(fs::exists(folder_ + "/" + k_source + "-" + b.transfer_id + ".partial"));
  const StagedImport s = store_.find(k_source);
  // The record appears with the commit and starts as not applied: building the folder and marking
  // it applied are separate steps, the second made through mark_applied.
  EXPECT_EQ(s.transfer_id, b.transfer_id);
  EXPECT_EQ(s.collection_file, dest(b) + "/collection.json");
  EXPECT_FALSE(s.applied);
  EXPECT_TRUE(store_.find("").transfer_id.empty());
  EXPECT_TRUE(store_.find("0000000000000000").transfer_id.empty());
  // The same begin once applied is answered ready: nothing more is sent.
  sent_.clear();
  EXPECT_TRUE(obs_import_send(direct(), b));
  EXPECT_EQ(sent_, std::vector<std::string>{"obs.import.begin"});
  // A second commit changes nothing and is answered ready.
  EXPECT_EQ(step(R"({"t":"obs.import.commit","id":")" + b.transfer_id + "\"}").member("t").as_string(),
            "obs.import.ready");
}

TEST_F(ImportStep, ResumeContinuesWhereTheReceiverStands) {
  const std::string big = bytes_of(100000, 5);
  const ImportBundle b = plain({big});
  int chunks = 0;
  // The counter moves for chunks alone, since && stops at any other kind. Chunks 1 and 2 are the
  // collection and the manifest, 3 is the first 32768 bytes of the file, and the fourth is lost
  // before the receiver sees it. The receiver then stands at blob 2, offset 32768.
  const ImportStepFunction breaking = [&](Json m) {
    if (m.member("t").as_string() == "obs.import.chunk" && ++chunks == 4) throw std::runtime_error("link lost");
    return obs_import_step(store_, k_source, folder_, m.to_string());
  };
  EXPECT_EQ(error_of([&] { obs_import_send(breaking, b); }), "link lost");
  // The blob list re-spaced and its members in another order still resumes at blob 2.
  std::string spaced = "[";
  for (std::size_t i = 0; i < b.blobs.size(); ++i)
    spaced += std::string(i ? " , " : "") + "{ \"size\" : " + std::to_string(b.blobs[i].size) + " , \"sha256\" : \"" +
              b.blobs[i].sha256 + "\" }";
  spaced += " ]";
  const Json reply =
      step(R"({"t":"obs.import.begin","id":")" + b.transfer_id + R"(","v":1,"blobs":)" + spaced + "}");
  EXPECT_EQ(reply.member("t").as_string(), "obs.import.offset");
  EXPECT_EQ(reply.member("blob").text, "2");
  EXPECT_EQ(reply.member("offset").text, "32768");
  // Another list under the same ids is refused.
  ImportBundle other = b;
  // A transfer id stands for one blob list, so a changed size under the same id is an error and
  // not a new transfer. The refusal must leave the staged data in place, which the resumed send
  // below depends on.
  other.blobs[2].size += 1;
  EXPECT_EQ(error_of([&] { step(begin_text(other)); }), "Invalid import");
  sent_.clear();
  ASSERT_TRUE(obs_import_send(direct(), b));
  // 100000 - 32768 = 67232 bytes are left, which is 2 * 32768 + 1696. Any higher count would mean
  // that staged data was sent again.
  EXPECT_EQ(std::count(sent_.begin(), sent_.end(), "obs.import.chunk"), 3);
  EXPECT_EQ(kvtest::read_file(dest(b) + "/korvanel-cache/f0.bin"), big);
}

TEST_F(ImportStep, EmptyBlobAtTheEndIsStagedWithThePreviousOne) {
  // A chunk has to decode to at least one byte, so an empty blob can have no chunk of its own. The
  // receiver creates it along with the blob before it, and the position goes from blob 2 straight
  // to 4, the length of the list.
  const ImportBundle b = plain({"abc", ""});
  step(begin_text(b));
  step(chunk_text(b.transfer_id, "0", "0", b64(b.collection)));
  step(chunk_text(b.transfer_id, "1", "0", b64(b.manifest)));
  const Json reply = step(chunk_text(b.transfer_id, "2", "0", b64("abc")));
  EXPECT_EQ(reply.member("blob").text, "4");
  EXPECT_EQ(reply.member("offset").text, "0");
  EXPECT_TRUE(fs::exists(staged_blob_path(store_, 3)));
  EXPECT_EQ(fs::file_size(staged_blob_path(store_, 3)), 0u);
  // The sender expects the same position after its last non-empty blob.
  ImportStore fresh;
  // A second folder as well as a second store: the first transfer's staging folder is still on
  // disk under folder_, and a begin is refused when its staging folder already exists.
  const ImportStepFunction to_fresh = [&](Json m) {
    return obs_import_step(fresh, k_source, folder_ + "2", m.to_string());
  };
  EXPECT_TRUE(obs_import_send(to_fresh, b));
}

TEST_F(ImportStep, SenderRefusesRepliesItDidNotAskFor) {
  const ImportBundle b = plain({bytes_of(50000, 1)});
  // alter gets the kind of the request and the receiver's genuine reply, and changes the reply in
  // place for the kind it is aimed at. The receiver's own state stays correct, so the error can
  // come only from the sender's checks.
  struct Case {
    const char* name;
    std::function<void(const std::string& kind, Json& reply)> alter;
    std::string error;
  };
  // The list has three blobs, so a begin reply of 3 would mean that nothing is left to send, and 4
  // is the first value out of range. After the first chunk the sender expects blob 1 at offset 0,
  // which makes offset 1 wrong. A value that is no whole number gives "Invalid number"; a whole
  // number that does not fit gives "Invalid import".
  const std::vector<Case> cases = {
      {"begin reply id", [](const std::string& k, Json& r) { if (k == "obs.import.begin") r.set("id", json_make_string(std::string(32, 'b'))); }, "Invalid import"},
      {"chunk reply id", [](const std::string& k, Json& r) { if (k == "obs.import.chunk") r.set("id", json_make_string(std::string(32, 'b'))); }, "Invalid import"},
      {"commit reply id", [](const std::string& k, Json& r) { if (k == "obs.import.commit") r.set("id", json_make_string("")); }, "Invalid import"},
      {"begin kind", [](const std::string& k, Json& r) { if (k == "obs.import.begin") r.set("t", json_make_string("obs.import.chunk")); }, "Invalid import"},
      {"chunk kind ready", [](const std::string& k, Json& r) { if (k == "obs.import.chunk") r.set("t", json_make_string("obs.import.ready")); }, "Invalid import"},
      {"begin blob past the list", [](const std::string& k, Json& r) { if (k == "obs.import.begin") r.set("blob", json_make_number("4")); }, "Invalid import"},
      {"begin blob text", [](const std::string& k, Json& r) { if (k == "obs.import.begin") r.set("blob", json_make_string("0")); }, "Invalid number"},
      {"begin offset past the blob", [](const std::string& k, Json& r) { if (k == "obs.import.begin") r.set("offset", json_make_number("999999")); }, "Invalid import"},
      {"chunk offset wrong", [](const std::string& k, Json& r) { if (k == "obs.import.chunk") r.set("offset", json_make_number("1")); }, "Invalid import"},
      {"chunk offset fraction", [](const std::string& k, Json& r) { if (k == "obs.import.chunk") r.set("offset", json_make_number("0.5")); }, "Invalid number"},
  };
  for (const Case& c : cases) {
    ImportStore store;
    std::vector<std::string> kinds;
    const ImportStepFunction altered = [&](Json m) {
      const std::string kind = m.member("t").as_string();
      kinds.push_back(kind);
      Json reply = obs_import_step(store, k_source, folder_, m.to_string());
      c.alter(kind, reply);
      return reply;
    };
    ImportBundle fresh = b;
    // An id of its own for each case, because they share folder_: the staging folder of an earlier
    // case would otherwise get this begin refused before the altered reply is reached.
    fresh.transfer_id = kvcore::sha256_hex(c.name).substr(0, 32);
    EXPECT_EQ(error_of([&] { obs_import_send(altered, fresh); }), c.error) << c.name;
    // Nothing more is sent after the bad reply.
    const std::string last = kinds.back();
    // A chunk case must stop after one chunk, although this bundle would need four (two texts and
    // 50000 bytes in two parts). For a begin or commit case it is enough that the altered kind was
    // the last one sent.
    EXPECT_TRUE(last == "obs.import.begin" || last == "obs.import.commit" ||
                std::count(kinds.begin(), kinds.end(), "obs.import.chunk") == 1)
        << c.name;
  }
  // A begin reply at blob = number of blobs goes straight to commit.
  std::vector<std::string> kinds;
  // Canned replies with no store behind them, since a real receiver would reach this position only
  // after taking the chunks.
  const ImportStepFunction all_in = [&](Json m) {
    kinds.push_back(m.member("t").as_string());
    Json r = json_make_message(kinds.back() == "obs.import.commit" ? "obs.import.ready" : "obs.import.offset",
                               b.transfer_id);
    r.set("blob", json_make_number_u64(b.blobs.size()));
    r.set("offset", json_make_number("0"));
    return r;
  };
  EXPECT_TRUE(obs_import_send(all_in, b));
  EXPECT_EQ(kinds, (std::vector<std::string>{"obs.import.begin", "obs.import.commit"}));
}

TEST_F(ImportStep, ReceiverRefusesBadSteps) {
  const ImportBundle b = plain({bytes_of(40000, 9)});
  const std::string id = b.transfer_id;
  // One capital letter in an otherwise correct digest: the receiver takes lower-case hex and does
  // not fold case.
  std::vector<BlobEntry> upper = b.blobs;
  upper[2].sha256[0] = 'A';
  // The first two entries are the real collection and manifest, which leaves the length of the
  // list as the thing to refuse.
  std::vector<BlobEntry> many(515, BlobEntry{k_empty_sha, 0});
  many[0] = b.blobs[0];
  many[1] = b.blobs[1];
  const auto begin_with = [&](const std::vector<BlobEntry>& blobs) {
    return R"({"t":"obs.import.begin","id":")" + id + R"(","v":1,"blobs":)" + blob_list_json(blobs).to_string() + "}";
  };
  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> before_begin = {
      {"v 2", begin_text(b, "2"), "Invalid import"},
      {"v text", begin_text(b, "\"1\""), "Invalid number"},
      {"one blob", begin_with({b.blobs[0]}), "Invalid import"},
      {"515 blobs", begin_with(many), "Invalid import"},
      {"upper-case digest", begin_with(upper), "Invalid import"},
      {"short id", R"({"t":"obs.import.begin","id":"abc","v":1,"blobs":[]})", "Invalid import"},
      {"upper-case id", begin_text(plain({"x"}, std::string(32, 'A'))), "Invalid import"},
      {"chunk before begin", chunk_text(id, "0", "0", b64("x")), "Invalid import"},
      {"not json", "{\"t\":", "Invalid JSON"},
  };
  for (const Case& c : before_begin) EXPECT_EQ(error_of([&] { step(c.text); }), c.error) << c.name;
  // None of the refused messages may have opened a transfer, or the begin that follows would not
  // start from a clean store.
  EXPECT_TRUE(store_.staging_folder.empty());

  step(begin_text(b));
  const std::string collection64 = b64(b.collection);
  // These run one after another on the same open transfer, which stands at blob 0, offset 0. A
  // case that was wrongly accepted would move the position and upset the ones after it. "past the
  // end" is one byte more than the collection's size, and "offset step" is a kind the receiver
  // sends but does not take.
  const std::vector<Case> cases = {
      {"blob as text", chunk_text(id, "\"0\"", "0", collection64), "Invalid number"},
      {"offset missing", R"({"t":"obs.import.chunk","id":")" + id + R"(","blob":0,"b64":"eA=="})", "Invalid number"},
      {"wrong blob", chunk_text(id, "1", "0", collection64), "Invalid import"},
      {"wrong offset", chunk_text(id, "0", "1", collection64), "Invalid import"},
      {"past the end", chunk_text(id, "0", "0", b64(b.collection + "x")), "Invalid import"},
      {"empty b64", chunk_text(id, "0", "0", ""), "Invalid import"},
      {"inner padding", chunk_text(id, "0", "0", "eA==eA=="), "Invalid import"},
      {"white space", chunk_text(id, "0", "0", "eA= ="), "Invalid import"},
      {"b64 too long", chunk_text(id, "0", "0", std::string(43693, 'A')), "Invalid import"},
      {"commit early", R"({"t":"obs.import.commit","id":")" + id + "\"}", "Invalid import"},
      {"other transfer", chunk_text(std::string(32, 'c'), "0", "0", collection64), "Invalid import"},
      {"offset step", R"({"t":"obs.import.offset","id":")" + id + R"(","blob":0,"offset":0})", "Unknown import step"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { step(c.text); }), c.error) << c.name;
  EXPECT_EQ(store_.next_blob, 0u);
  EXPECT_EQ(store_.next_offset, 0u);
  // The refused chunks left no file behind either: checks come before the staged file is created.
  EXPECT_FALSE(fs::exists(staged_blob_path(store_, 0)));
  // Another source id for the same transfer.
  EXPECT_EQ(error_of([&] {
              // Right transfer, right position and a well-formed source id, but not the one that
              // began the transfer.
              obs_import_step(store_, "0123456789abcdef", folder_, chunk_text(id, "0", "0", collection64));
            }),
            "Invalid import");
  EXPECT_EQ(error_of([&] { obs_import_step(store_, "94DE04EF77FB65FE", folder_, begin_text(b)); }), "Invalid import");
  // Import folders that are not absolute.
  for (const char* bad : {"obs-import", "C:obs-import", "", "./x"})
    EXPECT_EQ(error_of([&] { obs_import_step(store_, k_source, bad, chunk_text(id, "0", "0", collection64)); }),
              "Invalid import")
        << bad;
  // Exactly to the blob's end completes it.
  EXPECT_EQ(step(chunk_text(id, "0", "0", collection64)).member("blob").text, "1");
}

TEST_F(ImportStep, Base64ChunkLimits) {
  EXPECT_EQ(import_base64_read(b64(std::string(32768, 'z'))).size(), 32768u);
  // 32768 bytes make 10923 groups of three, the last one byte short, and 10923 * 4 = 43692
  // characters.
  EXPECT_EQ(b64(std::string(32768, 'z')).size(), 43692u);
  EXPECT_EQ(error_of([] { import_base64_read(std::string(43693, 'A')); }), "Invalid import");
  // The text length is within the limit here, but without padding the 10923 groups decode to 32769
  // bytes. The decoded size therefore needs a check of its own.
  EXPECT_EQ(error_of([] { import_base64_read(std::string(43692, 'A')); }), "Invalid import");  // 32769 bytes
  EXPECT_EQ(import_base64_read("eA=="), "x");
}

TEST_F(ImportStep, DigestMismatchRestartsTheBlob) {
  const std::string data = bytes_of(40000, 2);
  ImportBundle b = plain({data});
  // The size stays right, so both chunks are accepted and the digest is the one thing that can
  // fail.
  b.blobs[2].sha256 = kvcore::sha256_hex("something else");
  step(begin_text(b));
  step(chunk_text(b.transfer_id, "0", "0", b64(b.collection)));
  step(chunk_text(b.transfer_id, "1", "0", b64(b.manifest)));
  step(chunk_text(b.transfer_id, "2", "0", b64(data.substr(0, 32768))));
  EXPECT_EQ(error_of([&] { step(chunk_text(b.transfer_id, "2", "32768", b64(data.substr(32768)))); }),
            "Invalid import");
  // A mismatch shows only when the last byte is in, and which chunk was bad cannot be told, so the
  // whole blob goes back to offset 0. Blobs 0 and 1 were checked on their own and stay staged.
  EXPECT_EQ(store_.next_blob, 2u);
  EXPECT_EQ(store_.next_offset, 0u);
  // The blob is sent again from its start, the first chunk truncating the file.
  step(chunk_text(b.transfer_id, "2", "0", b64(data.substr(0, 32768))));
  // The size tells truncating from writing over the old bytes: a file still at its full 40000
  // bytes would fail here.
  EXPECT_EQ(fs::file_size(staged_blob_path(store_, 2)), 32768u);
}

TEST_F(ImportStep, StagedFileAlteredBetweenChunksFailsAtCompletion) {
  const std::string data = bytes_of(40000, 4);
  const ImportBundle b = plain({data});
  int chunks = 0;
  const ImportStepFunction tampering = [&](Json m) {
    // The fourth chunk is the second half of blob 2, after the two texts and the first half. At
    // this moment the file holds the first 32768 bytes and the last chunk is yet to be written.
    if (m.member("t").as_string() == "obs.import.chunk" && ++chunks == 4) {
      std::string staged = kvtest::read_file(staged_blob_path(store_, 2));
      // One flipped bit keeps the size the same. A digest gathered from the incoming chunks would
      // still match; reading the finished file back from its path is what finds the change.
      staged[10] ^= 1;
      kvtest::write_file(staged_blob_path(store_, 2), staged);
    }
    return obs_import_step(store_, k_source, folder_, m.to_string());
  };
  EXPECT_EQ(error_of([&] { obs_import_send(tampering, b); }), "Invalid import");
  EXPECT_EQ(store_.next_blob, 2u);
  EXPECT_EQ(store_.next_offset, 0u);
  // A resumed transfer sends the blob again and commits.
  EXPECT_TRUE(obs_import_send(direct(), b));
  EXPECT_EQ(kvtest::read_file(dest(b) + "/korvanel-cache/f0.bin"), data);
}

TEST_F(ImportStep, NewBeginRemovesTheOldStagingFolder) {
  const ImportBundle first = plain({bytes_of(40000, 6)});
  step(begin_text(first));
  step(chunk_text(first.transfer_id, "0", "0", b64(first.collection)));
  // A copy of the path, because the next begin replaces the member.
  const std::string old = store_.staging_folder;
  // A staged blob is a file named by its index in the list.
  ASSERT_TRUE(fs::exists(old + "/0"));
  const ImportBundle second = plain({"other"}, std::string(32, 'd'));
  step(begin_text(second));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::is_directory(store_.staging_folder));
  EXPECT_EQ(store_.next_blob, 0u);
  // A chunk of the old transfer is now refused.
  EXPECT_EQ(error_of([&] { step(chunk_text(first.transfer_id, "1", "0", b64(first.manifest))); }), "Invalid import");
  // A staging folder already on disk (an earlier run's) refuses the begin.
  fs::create_directories(folder_ + "/" + k_source + "-" + std::string(32, 'e') + ".partial");
  EXPECT_EQ(error_of([&] { step(begin_text(plain({"x"}, std::string(32, 'e')))); }), "Invalid import");
  // The begin was refused after the second transfer had been given up, so the store is left with
  // no transfer at all, not with the old one.
  EXPECT_TRUE(store_.staging_folder.empty());
}

TEST_F(ImportStep, ImportFolderThatIsALinkIsRefused) {
  KV_NEED_SYMLINKS();
  fs::create_directories(dir_.path() + "/elsewhere");
  kvtest::make_symlink(dir_.path() + "/elsewhere", folder_);
  const ImportBundle b = plain({"x"});
  // The refusal has to come before any folder is made. Once a staging folder was created through
  // the link, it would already stand in "elsewhere", which the next check expects to be empty.
  EXPECT_EQ(error_of([&] { step(begin_text(b)); }), "Invalid import");
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/elsewhere"));
}

TEST_F(ImportStep, LinkRefusesTheWholeFamily) {
  EXPECT_EQ(import_failed_json().to_string(), R"({"t":"obs.import.failed"})");
}

// --- the apply ---

TEST_F(ImportStep, ApplyRefusesBadManifests) {
  const std::string pic = "picture bytes";
  const std::string sha = kvcore::sha256_hex(pic);
  // One string that equals the cache path ("file"), one number ("n") and one other string ("o"),
  // as targets for good and bad references.
  const std::string with_ref =
      R"({"name":"Show","sources":[{"id":"image_source","settings":{"file":"korvanel-cache/a.png","n":5,"o":"x"}}]})";
  const std::string ref = "/sources/0/settings/file";
  struct Case {
    std::string name;
    std::vector<Json> entries;
    std::string error;
  };
  // The bundle is sound as far as blobs go, so each transfer gets through staging and fails at the
  // commit. A reference has to lead to a string equal to the entry's own cache path. "case twins"
  // would be one file where names ignore case, con.txt is a reserved name on Windows even with an
  // extension, and "unused blob" sends a file that no ready entry claims.
  const std::vector<Case> cases = {
      {"prefix alone", {entry("korvanel-cache/", "ready", sha, pic.size(), {})}, "Invalid import"},
      {"dot dot", {entry("korvanel-cache/../a.png", "ready", sha, pic.size(), {})}, "Invalid import"},
      {"empty segment", {entry("korvanel-cache//a.png", "ready", sha, pic.size(), {})}, "Invalid import"},
      {"device name", {entry("korvanel-cache/con.txt", "ready", sha, pic.size(), {})}, "Invalid import"},
      {"trailing slash", {entry("korvanel-cache/a/", "ready", sha, pic.size(), {})}, "Invalid import"},
      {"outside the cache", {entry("other/a.png", "ready", sha, pic.size(), {})}, "Invalid import"},
      {"case twins",
       {entry("korvanel-cache/A.png", "ready", sha, pic.size(), {}),
        entry("korvanel-cache/a.png", "ready", sha, pic.size(), {})},
       "Invalid import"},
      {"reference to a number", {entry("korvanel-cache/a.png", "ready", sha, pic.size(), {"/sources/0/settings/n"})},
       "Invalid import"},
      {"reference to another string",
       {entry("korvanel-cache/a.png", "ready", sha, pic.size(), {"/sources/0/settings/o"})}, "Invalid import"},
      {"reference to nothing",
       {entry("korvanel-cache/a.png", "ready", sha, pic.size(), {"/sources/0/settings/gone"})}, "Missing JSON field"},
      {"repeated reference", {entry("korvanel-cache/a.png", "ready", sha, pic.size(), {ref, ref})}, "Invalid import"},
      {"empty reference", {entry("korvanel-cache/a.png", "ready", sha, pic.size(), {""})}, "Invalid import"},
      {"unused blob", {entry("korvanel-cache/a.png", "missing", "", 0, {ref})}, "Invalid import"},
      {"missing with a digest",
       {entry("korvanel-cache/a.png", "ready", sha, pic.size(), {ref}),
        entry("korvanel-cache/b.png", "missing", sha, pic.size(), {})},
       "Invalid import"},
      {"unknown digest", {entry("korvanel-cache/a.png", "ready", kvcore::sha256_hex("x"), 1, {ref})}, "Invalid import"},
      {"size differs", {entry("korvanel-cache/a.png", "ready", sha, pic.size() + 1, {ref})}, "Invalid import"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The id comes from the case name, so every case has its own destination and the check that it
    // does not exist cannot be confused by another case.
    const std::string id = kvcore::sha256_hex(c.name).substr(0, 32);
    const ImportBundle b = bundle(with_ref, c.entries, {pic}, id);
    EXPECT_EQ(error_of([&] { obs_import_send(direct(), b); }), c.error) << c.name;
    EXPECT_FALSE(fs::exists(dest(b))) << c.name;
    EXPECT_FALSE(fs::exists(store_.staging_folder + "/content")) << c.name;
    EXPECT_FALSE(store_.ready) << c.name;
    ++n;
  }
  // A failed commit must not touch the committed record, and so far none has succeeded.
  EXPECT_TRUE(store_.find(k_source).transfer_id.empty());
  // Collections without a name or sources.
  for (const char* bad : {R"({"name":"  ","sources":[]})", R"({"name":"Show"})", R"([1])"}) {
    // No entries and no files: the list is just the two texts, and the fault lies in the
    // collection alone (a blank name, no sources, not an object).
    const ImportBundle b = bundle(bad, {}, {}, kvcore::sha256_hex(bad).substr(0, 32));
    EXPECT_EQ(error_of([&] { obs_import_send(direct(), b); }), "Invalid import") << bad;
  }
}

TEST_F(ImportStep, ApplyBuildsTheFolderWithItsCounts) {
  const std::string pic = "picture bytes";
  const std::string font = "font bytes";
  const std::string sha = kvcore::sha256_hex(pic);
  const std::string collection =
      R"({"name":"Show","sources":[)"
      R"({"id":"image_source","settings":{"file":"korvanel-cache/a.png"}},)"
      R"({"id":"image_source","settings":{"file":"korvanel-cache/b.png"}},)"
      R"({"id":"ffmpeg_source","settings":{"local_file":"korvanel-cache/gone.mp4"}},)"
      R"({"id":"korvanel_dorezo_app","settings":{"app":""}},)"
      R"({"id":"korvanel_dorezo_app","settings":{"app":"game.exe"}}],)"
      R"("modules":{"scripts-tool":[{"path":"a.lua"},{"path":"b.py"}],"other":{}}})";
  // a.png and b.png share one digest, so the single picture blob is copied to two places: three
  // ready entries are served by two files. gone.mp4 has no blob, and its entry therefore has no
  // digest or size.
  const std::vector<Json> entries = {
      entry("korvanel-cache/a.png", "ready", sha, pic.size(), {"/sources/0/settings/file"}),
      entry("korvanel-cache/b.png", "ready", sha, pic.size(), {"/sources/1/settings/file"}),
      entry("korvanel-cache/gone.mp4", "missing", "", 0, {"/sources/2/settings/local_file"}),
      entry("korvanel-cache/fonts/Face.ttf", "ready", kvcore::sha256_hex(font), font.size(), {}),
  };
  const ImportBundle b = bundle(collection, entries, {pic, font});
  ASSERT_TRUE(obs_import_send(direct(), b));
  const std::string d = dest(b);
  EXPECT_EQ(kvtest::read_file(d + "/korvanel-cache/a.png"), pic);
  EXPECT_EQ(kvtest::read_file(d + "/korvanel-cache/b.png"), pic);
  EXPECT_EQ(kvtest::read_file(d + "/korvanel-cache/fonts/Face.ttf"), font);
  EXPECT_FALSE(fs::exists(d + "/korvanel-cache/gone.mp4"));
  // The list moves out of the collection into a file of its own; the check further down that
  // "scripts-tool" is gone while "other" remains is the other half of this.
  EXPECT_EQ(kvtest::read_file(d + "/scripts.json"), R"([{"path":"a.lua"},{"path":"b.py"}])");
  const Json written = parse(kvtest::read_file(d + "/collection.json"));
  EXPECT_EQ(written.member("sources").values[0].member("settings").member("file").as_string(),
            d + "/korvanel-cache/a.png");
  // A reference to a missing file is made absolute like the rest, although nothing is at that
  // path.
  EXPECT_EQ(written.member("sources").values[2].member("settings").member("local_file").as_string(),
            d + "/korvanel-cache/gone.mp4");
  EXPECT_FALSE(written.member("modules").has("scripts-tool"));
  EXPECT_TRUE(written.member("modules").has("other"));
  const StagedImport s = store_.find(k_source);
  EXPECT_EQ(s.missing, 1u);
  EXPECT_EQ(s.fonts, 1u);
  EXPECT_EQ(s.scripts, 2u);
  // Of the two korvanel_dorezo_app sources, one with an empty "app" and one with game.exe, one is
  // counted.
  EXPECT_EQ(s.apps, 1u);
}

TEST_F(ImportStep, EmptyScriptsListStaysInTheCollection) {
  // With nothing to move, the member is left where it is and no scripts.json is written. This
  // bundle is also the shortest list a begin accepts, two blobs.
  const ImportBundle b = bundle(R"({"name":"Show","sources":[],"modules":{"scripts-tool":[]}})", {}, {});
  ASSERT_TRUE(obs_import_send(direct(), b));
  EXPECT_FALSE(fs::exists(dest(b) + "/scripts.json"));
  EXPECT_TRUE(parse(kvtest::read_file(dest(b) + "/collection.json")).member("modules").has("scripts-tool"));
  EXPECT_EQ(store_.find(k_source).scripts, 0u);
}

TEST_F(ImportStep, ExistingDestinationFailsTheRenameAndLeavesNoContent) {
  const ImportBundle b = plain({"abc"});
  fs::create_directories(dest(b));
  // The whole import is built before this fails, since the rename into place is the last step on
  // disk. The filesystem error reaches the sender's caller with its own text, not as "Invalid
  // import".
  EXPECT_NE(error_of([&] { obs_import_send(direct(), b); }).find("rename"), std::string::npos);
  EXPECT_FALSE(fs::exists(store_.staging_folder + "/content"));
  // The blobs are copied into "content", not moved, so they outlive a failed commit. The retry
  // below can then go from the begin straight to the commit without sending a chunk.
  EXPECT_TRUE(fs::exists(staged_blob_path(store_, 2)));
  // The next commit of the same transfer runs the whole apply again.
  fs::remove(dest(b));
  EXPECT_TRUE(obs_import_send(direct(), b));
  EXPECT_EQ(kvtest::read_file(dest(b) + "/korvanel-cache/f0.bin"), "abc");
}

TEST_F(ImportStep, BlobChangedBeforeCommitIsRefused) {
  const ImportBundle b = plain({"abcdef"});
  const ImportStepFunction tampering = [&](Json m) {
    // Same length, last byte different, and changed after the blob had passed its check on
    // arrival. The commit has to check the content again instead of relying on the earlier result.
    if (m.member("t").as_string() == "obs.import.commit") kvtest::write_file(staged_blob_path(store_, 2), "abcdeX");
    return obs_import_step(store_, k_source, folder_, m.to_string());
  };
  EXPECT_EQ(error_of([&] { obs_import_send(tampering, b); }), "Invalid import");
  EXPECT_FALSE(fs::exists(dest(b)));
  EXPECT_FALSE(store_.ready);
}

TEST_F(ImportStep, AppliedFlagFollowsTheCommittedRecord) {
  const ImportBundle b = plain({"abc"});
  ASSERT_TRUE(obs_import_send(direct(), b));
  // A late confirmation for another transfer is answered false and must leave the current record
  // as it was, or a newer import would count as applied without having been opened.
  EXPECT_FALSE(store_.mark_applied(k_source, std::string(32, 'f')));
  EXPECT_FALSE(store_.find(k_source).applied);
  EXPECT_TRUE(store_.mark_applied(k_source, b.transfer_id));
  EXPECT_TRUE(store_.find(k_source).applied);
  // A new commit replaces the record, applied cleared.
  ASSERT_TRUE(obs_import_send(direct(), plain({"def"}, std::string(32, '1'))));
  EXPECT_FALSE(store_.find(k_source).applied);
  EXPECT_EQ(store_.find(k_source).transfer_id, std::string(32, '1'));
}

TEST_F(ImportStep, ReadersDoNotWaitBehindAStep) {
  const ImportBundle b = plain({"abc"});
  ASSERT_TRUE(obs_import_send(direct(), b));
  // A step in progress (a commit copying its files) holds the step lock; the panel's reader does not
  // take it.
  std::unique_lock<std::mutex> step(store_.step_mutex);
  // Runs on another thread while this one holds step_mutex. If find() took that lock, the wait
  // would run out after 60 seconds and the test would fail instead of hanging at get().
  auto read = std::async(std::launch::async, [&] { return store_.find(k_source).transfer_id; });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(read.get(), b.transfer_id);
  // mark_applied changes the record and still needs only the record's own lock, so it does not
  // wait behind a step either.
  auto mark = std::async(std::launch::async, [&] { return store_.mark_applied(k_source, b.transfer_id); });
  ASSERT_EQ(mark.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(mark.get());
}

TEST_F(ImportStep, LongPathIsTheAbsolutePath) {
  // Chosen at run time, so both branches are compiled on every platform and the one for the
  // current path style is run.
  if (kvos::path_separator == '/') {
    EXPECT_EQ(import_long_path("/a/b"), "/a/b");
  } else {
    EXPECT_EQ(import_long_path("C:\\a\\b"), "C:\\a\\b");
    EXPECT_EQ(error_of([] { (void)import_long_path("\\\\server\\share\\x"); }), "Invalid import") << "a network share";
  }
  // A relative path is resolved against the current folder and not refused here. The refusal of
  // relative import folders, tested above, must therefore come from a check on the path as it was
  // given, before it is resolved.
  EXPECT_EQ(import_long_path("rel"), fs::absolute("rel").string());
}

}  // namespace
}  // namespace kvobsimport
