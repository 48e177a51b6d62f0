/*
 * Feeds message texts to brbpic_message and compares the acks, with a FakeStore in place of the
 * real picture store. The fixture's send takes the kind out of the text itself and passes a fixed
 * time unless a test gives one, so uploads go idle only where that is wanted. The state lives in
 * the fixture's upload and carries over from one send to the next, which is why tests with several
 * cases reset it or start with a new begin. The last test calls the member readers directly.
 */
#include "receiver/output/brbpic_upload.h"

#include <gtest/gtest.h>

#include "receiver/core/hex_base64.h"
#include "receiver/core/sha.h"

namespace {

using namespace kvoutput;

// A store that keeps what it was given; its answers are set by the test.
struct FakeStore {
  std::string current = "";
  std::string saved;
  std::int32_t w = 0, h = 0;
  std::string error;  // non-empty: save refuses with it
  bool clear_ok = true;
  // The three callbacks hold a pointer to this object, so it must neither move nor go away while
  // the returned store is in use.
  kvbrbpic::Store store() {
    return {[this](const std::string& b, std::int32_t ww, std::int32_t hh, std::string& d, std::string& e) {
              // A refused save returns before current is touched, so the digest of the older
              // picture remains.
              if (!error.empty()) {
                e = error;
                return false;
              }
              saved = b;
              w = ww;
              h = hh;
              // A fixed digest, not the one the sender announced, so a test can tell that the ack
              // carries what the store returned.
              current = d = std::string(64, 'c');
              return true;
            },
            [this] {
              if (clear_ok) current.clear();
              return clear_ok;
            },
            [this] { return current; }};
  }
};

// Has just the markers that end looks for, with filler between them. n must be at least 5, or the
// start and end markers would overlap.
std::string jpeg_like(std::size_t n) {
  std::string s(n, 'x');
  s[0] = '\xFF';
  s[1] = '\xD8';
  s[2] = '\xFF';
  s[n - 2] = '\xFF';
  s[n - 1] = '\xD9';
  return s;
}

// The digest is taken from bytes, but the announced size is n, so a test can announce a size that
// does not fit the data.
std::string begin_text(const std::string& bytes, std::uint64_t n, int w = 1920, int h = 1080,
                       const std::string& id = "up1") {
  return "{\"t\":\"brbpic.begin\",\"id\":\"" + id + "\",\"sha256\":\"" +
         kvcore::sha256_soft_hex(bytes.data(), bytes.size()) + "\",\"bytes\":" + std::to_string(n) +
         ",\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) + "}";
}
std::string chunk_text(const std::string& piece, int n, const std::string& id = "up1") {
  return "{\"t\":\"brbpic.chunk\",\"id\":\"" + id + "\",\"n\":" + std::to_string(n) + ",\"data\":\"" +
         kvcore::base64_encode_bits(piece) + "\"}";
}
// Skips the five characters up to the start of the value. The text must have a t member written
// without spaces.
std::string kind_of(const std::string& text) {
  const auto a = text.find("\"t\":\"") + 5;
  return text.substr(a, text.find('"', a) - a);
}

class BrbpicUploadTest : public ::testing::Test {
 protected:
  std::string send(const std::string& text, std::uint64_t now = 1000) {
    return brbpic_message(upload, kind_of(text), text, now, store_);
  }
  FakeStore fake;
  // Built from fake, which therefore has to be declared before it.
  kvbrbpic::Store store_ = fake.store();
  BrbpicUpload upload;
};

TEST_F(BrbpicUploadTest, ThreeChunksThenEndStoreThePictureAndStatusNamesIt) {
  const std::string pic = jpeg_like(100000);
  EXPECT_EQ(send(begin_text(pic, 100000)), "{\"t\":\"brbpic.ack\",\"op\":\"begin\",\"ok\":1,\"n\":0,\"pic\":\"\"}");
  // The n in the ack is the number of the chunk expected next, so chunk 0 is answered with 1.
  EXPECT_NE(send(chunk_text(pic.substr(0, 49152), 0)).find("\"n\":1"), std::string::npos);
  EXPECT_NE(send(chunk_text(pic.substr(49152, 49152), 1)).find("\"n\":2"), std::string::npos);
  // The rest is 100000 - 98304 = 1696 bytes, the only chunk that may be shorter than 49152.
  EXPECT_NE(send(chunk_text(pic.substr(98304), 2)).find("\"n\":3"), std::string::npos);
  const std::string end = send("{\"t\":\"brbpic.end\",\"id\":\"up1\"}");
  EXPECT_EQ(end, "{\"t\":\"brbpic.ack\",\"op\":\"end\",\"ok\":1,\"pic\":\"" + std::string(64, 'c') + "\"}");
  EXPECT_EQ(fake.saved, pic);
  EXPECT_EQ(fake.w, 1920);
  EXPECT_FALSE(upload.active);
  EXPECT_EQ(send("{\"t\":\"brbpic.status\"}"),
            "{\"t\":\"brbpic.ack\",\"op\":\"status\",\"ok\":1,\"pic\":\"" + std::string(64, 'c') + "\"}");
}

struct Refusal {
  const char* name;
  std::vector<std::string> before;  // sent first, answers not checked
  std::string text;
  std::string op, why;
};

TEST_F(BrbpicUploadTest, EveryRefusalNamesItsReasonAndDropsTheUpload) {
  const std::string pic = jpeg_like(100);
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(92, 'p');
  const std::string b = begin_text(pic, 100);
  // The limits are tried one step outside: an id of 17 characters against 16, 1966081 bytes
  // against 1966080, 65545 characters of data against 65544. The png row has 8 + 92 = 100 bytes
  // and a true digest, so only the marker check can refuse it.
  const std::vector<Refusal> rows = {
      {"chunk before begin", {}, chunk_text(pic, 0), "chunk", "order"},
      {"first chunk numbered 1", {b}, chunk_text(pic, 1), "chunk", "order"},
      {"hyphen in id", {}, begin_text(pic, 100, 1920, 1080, "a-b"), "begin", "args"},
      {"id of 17", {}, begin_text(pic, 100, 1920, 1080, std::string(17, 'a')), "begin", "args"},
      {"bytes 3", {}, begin_text(pic, 3), "begin", "size"},
      {"bytes 1966081", {}, begin_text(pic, 1966081), "begin", "size"},
      {"w 1921", {}, begin_text(pic, 100, 1921, 1080), "begin", "dim"},
      {"h 0", {}, begin_text(pic, 100, 1920, 0), "begin", "dim"},
      {"other id", {b}, chunk_text(pic, 0, "up2"), "chunk", "id"},
      {"bad padding", {b}, "{\"t\":\"brbpic.chunk\",\"id\":\"up1\",\"n\":0,\"data\":\"QQ=A\"}", "chunk", "format"},
      {"data of 65545", {b}, "{\"t\":\"brbpic.chunk\",\"id\":\"up1\",\"n\":0,\"data\":\"" + std::string(65545, 'A') + "\"}",
       "chunk", "args"},
      {"one byte too many", {b}, chunk_text(pic + "x", 0), "chunk", "size"},
      {"one byte too few", {b}, chunk_text(pic.substr(1), 0), "chunk", "size"},
      {"end before all chunks", {b}, "{\"t\":\"brbpic.end\",\"id\":\"up1\"}", "end", "size"},
      {"png", {begin_text(png, 100), chunk_text(png, 0)}, "{\"t\":\"brbpic.end\",\"id\":\"up1\"}", "end", "format"},
      {"capital kind during upload", {b}, "{\"t\":\"brbpic.Status\",\"id\":\"up1\"}", "?", "args"},
      {"capital kind without upload", {}, "{\"t\":\"brbpic.Status\",\"id\":\"up1\"}", "", "order"},
      {"id named twice", {b}, "{\"t\":\"brbpic.chunk\",\"id\":\"up1\",\"x\":{\"id\":1},\"n\":0}", "chunk", "id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share the fixture's upload, so each one has to start without a running one.
    brbpic_upload_reset(upload);
    for (const auto& t : row.before) send(t);
    const std::string a = send(row.text);
    // The whole ack is compared, which also shows that a refusal has no n member and that the
    // empty store gives an empty pic.
    EXPECT_EQ(a, brbpic_ack_json(row.op, false, row.why, "", -1));
    EXPECT_FALSE(upload.active);
  }
  // A digest that does not match the bytes.
  brbpic_upload_reset(upload);
  std::string wrong = b;
  // Changes the first digit of the digest to another valid one. The begin is therefore still
  // accepted, and the mismatch shows only at end.
  wrong.replace(wrong.find("sha256\":\"") + 9, 1, wrong[wrong.find("sha256\":\"") + 9] == '0' ? "1" : "0");
  send(wrong);
  send(chunk_text(pic, 0));
  EXPECT_EQ(send("{\"t\":\"brbpic.end\",\"id\":\"up1\"}"), brbpic_ack_json("end", false, "sha", "", -1));
  // After "order" a chunk 0 also finds no upload.
  send(b);
  send(chunk_text(pic, 1));
  EXPECT_EQ(send(chunk_text(pic, 0)), brbpic_ack_json("chunk", false, "order", "", -1));
}

TEST_F(BrbpicUploadTest, StoreRefusalsAndClearReachTheAnswer) {
  const std::string pic = jpeg_like(100);
  fake.current = std::string(64, 'a');
  // The store's own reason must reach the sender unchanged, while pic goes on naming the older
  // picture, since a refused save does not replace it.
  for (const char* why : {"decode", "dim", "size", "write"}) {
    fake.error = why;
    send(begin_text(pic, 100));
    send(chunk_text(pic, 0));
    EXPECT_EQ(send("{\"t\":\"brbpic.end\",\"id\":\"up1\"}"), brbpic_ack_json("end", false, why, std::string(64, 'a'), -1));
  }
  fake.clear_ok = false;
  EXPECT_EQ(send("{\"t\":\"brbpic.clear\"}"), brbpic_ack_json("clear", false, "write", std::string(64, 'a'), -1));
  fake.clear_ok = true;
  EXPECT_EQ(send("{\"t\":\"brbpic.clear\"}"), brbpic_ack_json("clear", true, "", "", -1));
}

TEST_F(BrbpicUploadTest, TwentySecondsOfSilenceEndTheUpload) {
  const std::string pic = jpeg_like(100);
  send(begin_text(pic, 100), 1000);
  // 21000 - 1000 is exactly the limit, so the upload goes on. The status does not restart the
  // time: the chunk 1 ms later is already too late.
  EXPECT_NE(send("{\"t\":\"brbpic.status\"}", 21000).find("\"ok\":1"), std::string::npos);  // exactly 20,000 ms
  EXPECT_TRUE(upload.active);
  EXPECT_EQ(send(chunk_text(pic, 0), 21001), brbpic_ack_json("chunk", false, "idle", "", -1));
  EXPECT_FALSE(upload.active);
  send(begin_text(pic, 100), 30000);
  // 51000 - 30000 = 21000 ms is over the limit.
  EXPECT_NE(send("{\"t\":\"brbpic.status\"}", 51000).find("\"ok\":1"), std::string::npos);
  EXPECT_FALSE(upload.active);  // the status after the idle time ends the upload but answers ok
}

TEST(BrbpicFields, ReadersTakeOnlyAMemberNamedOnce) {
  std::int64_t v = -1;
  struct Row {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  // The closing brace may be missing, as in the last row, because a number may also end with the
  // text. Ten digits are read even beyond 32 bits, while eleven are refused.
  const Row uints[] = {
      {"{\"n\":7}", true, 7},           {"{\"n\" :  12 ,\"x\":1}", true, 12}, {"{\"n\":0}", true, 0},
      {"{\"n\":01}", false, 0},         {"{\"n\":4294967295}", true, 4294967295ll},
      {"{\"n\":9999999999}", true, 9999999999ll}, {"{\"n\":12345678901}", false, 0},
      {"{\"n\":-1}", false, 0},         {"{\"n\":1a}", false, 0},           {"{\"n\":1,\"n\":2}", false, 0},
      {"{\"m\":{\"n\":1},\"n\":1}", false, 0}, {"{\"n\":}", false, 0}, {"{\"n\":5", true, 5},
  };
  for (const Row& r : uints) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(brbpic_uint_field(r.text, "n", v), r.ok);
    if (r.ok) {
      EXPECT_EQ(v, r.value);
    }
  }
  std::string s;
  EXPECT_TRUE(brbpic_text_field("{\"id\": \"abc\"}", "id", s, 16));
  EXPECT_EQ(s, "abc");
  EXPECT_TRUE(brbpic_text_field("{\"id\":\"\"}", "id", s, 16));
  EXPECT_EQ(s, "");
  EXPECT_FALSE(brbpic_text_field("{\"id\":\"a\\\"b\"}", "id", s, 16));  // a backslash
  EXPECT_FALSE(brbpic_text_field("{\"id\":\"abcdefghijklmnopq\"}", "id", s, 16));
  EXPECT_FALSE(brbpic_text_field("{\"id\":5}", "id", s, 16));
  EXPECT_FALSE(brbpic_text_field("{\"id\":\"a\",\"id\":\"b\"}", "id", s, 16));
  EXPECT_EQ(brbpic_op("brbpic.status"), "status");
  EXPECT_EQ(brbpic_op("brbpic.Status"), "");
  // The name after the dot is cut to 12 letters, and the capital letter in the line before gives
  // an empty name.
  EXPECT_EQ(brbpic_op("brbpic.abcdefghijklmnop"), "abcdefghijkl");
}

}  // namespace
