/*
 * Runs the import cache against real files in a temporary folder and compares the entries it
 * records. media_cache, browser_assets, font_lookup and cache_path_rewrite add to the file list of
 * one RewriteContext, so the order of calls in a test fixes the order of entries it checks.
 * import_bundle_build then turns such a list into a manifest and the blobs to send. page_links is
 * tested on plain text alone.
 */
#include "receiver/obsimport/import_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file.h"
#include "receiver/core/crypto.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/setup_test_support.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

using test::outcome;

// The folder is canonical because a link within its path would turn the files below into
// linked_path. dir stays declared before folder: members are initialised in declaration order, and
// folder reads dir.path().
class ImportCache : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  std::string folder = std::filesystem::weakly_canonical(dir.path()).generic_string();
  RewriteContext ctx;
  ImportCache() { ctx.folder = folder; }
  std::string at(const std::string& name) const { return folder + "/" + name; }
  void put(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(at(name)).parent_path());
    kvtest::write_file(at(name), bytes);
  }
  std::string files() const { return ctx.files.to_string(); }
};

// Both files hold the 7 bytes of "picture" and so share one digest. The third call names
// b/copy.png relatively instead of absolutely; it resolves to the same path, so neither list
// grows.
TEST_F(ImportCache, EqualContentSharesOneEntry) {
  put("a/logo.PNG", "picture");
  put("b/copy.png", "picture");
  const std::string sha = kvcore::sha256_hex("picture");
  media_cache(ctx, "a/logo.PNG", "/sources/0/settings/file", "", true);
  media_cache(ctx, at("b/copy.png"), "/sources/1/settings/file", "", true);
  media_cache(ctx, "b/copy.png", "/sources/1/settings/file", "", true);
  EXPECT_EQ(files(), "[{\"cache_path\":\"korvanel-cache/" + sha + ".png\",\"sha256\":\"" + sha +
                         "\",\"size\":7,\"status\":\"ready\",\"source_paths\":[\"" + at("a/logo.PNG") + "\",\"" +
                         at("b/copy.png") + "\"],\"references\":[\"/sources/0/settings/file\",\"/sources/1/settings/file\"]}]")
      << "a reference is listed once, as the receiving side requires";
}

TEST_F(ImportCache, Extensions) {
  // Twelve characters after the dot are kept and lowered, thirteen are dropped altogether rather
  // than cut. The dot of dir.d belongs to the folder, so x has no extension.
  const struct {
    const char* name;
    const char* ext;
  } cases[] = {{"x.JPEG", ".jpeg"}, {"x.abcdefghijkl", ".abcdefghijkl"}, {"x.abcdefghijklm", ""},
               {"x.p-g", ""}, {"x", ""}, {"x.", ""}, {"dir.d/x", ""}};
  // Different content per file keeps the digests apart; equal files would share an entry.
  int n = 0;
  for (const auto& c : cases) {
    const std::string content = "content " + std::to_string(n++);
    put(c.name, content);
    const Json& e = media_cache(ctx, c.name, "/r", "", true);
    EXPECT_EQ(e.member("cache_path").as_string(), "korvanel-cache/" + kvcore::sha256_hex(content) + c.ext) << c.name;
  }
}

// With no digest of content, a missing file is named by the digest of its resolved path, so both
// references to gone.png meet in one entry. A private file is named by the digest of its
// reference, so the entry reveals nothing of the path.
TEST_F(ImportCache, UnavailableFiles) {
  put("obs-studio/basic/profiles/Main/service.json", "{\"settings\":{\"key\":\"live_123456789_SECRETSTREAMKEY\"}}");
  media_cache(ctx, "gone.png", "/sources/0/settings/file", "", true);
  media_cache(ctx, "gone.png", "/sources/3/settings/file", "", true);
  media_cache(ctx, "obs-studio/basic/profiles/Main/service.json", "/sources/5/settings/file", "", true);
  ASSERT_EQ(ctx.files.size(), 2u);
  const Json& missing = ctx.files.values[0];
  EXPECT_EQ(missing.to_string(), "{\"cache_path\":\"korvanel-cache/unavailable-" + kvcore::sha256_hex(at("gone.png")) +
                                     ".png\",\"sha256\":null,\"size\":null,\"status\":\"missing\",\"source_paths\":[\"" +
                                     at("gone.png") + "\"],\"references\":[\"/sources/0/settings/file\",\"/sources/3/settings/file\"]}");
  const std::string secret = ctx.files.values[1].to_string();
  EXPECT_EQ(secret, "{\"cache_path\":\"korvanel-cache/unavailable-" + kvcore::sha256_hex("/sources/5/settings/file") +
                        "\",\"sha256\":null,\"size\":null,\"status\":\"private_path\",\"source_paths\":[],"
                        "\"references\":[\"/sources/5/settings/file\"]}");
  Json collection = json_make_object();
  collection.set("name", json_make_string("x"));
  Json manifest = json_make_object();
  manifest.set("files", ctx.files);
  const ImportBundle b = import_bundle_build(collection, manifest);
  EXPECT_EQ(b.files.size(), 0u) << "nothing unavailable travels";
  EXPECT_EQ(b.manifest.find("profiles"), std::string::npos);
  EXPECT_EQ(b.manifest.find("SECRETSTREAMKEY"), std::string::npos);
  EXPECT_EQ(b.manifest.find(folder), std::string::npos);
}

// The link is a folder in the middle of the path; pic.png itself is a plain file.
TEST_F(ImportCache, LinkedFileIsUnavailable) {
  KV_NEED_SYMLINKS();
  put("real/pic.png", "p");
  kvtest::make_symlink(at("real"), at("linked"));
  media_cache(ctx, "linked/pic.png", "/sources/4/settings/file", "", true);
  ASSERT_EQ(ctx.files.size(), 1u);
  EXPECT_EQ(ctx.files.values[0].member("status").as_string(), "linked_path");
  EXPECT_EQ(ctx.files.values[0].member("sha256").to_string(), "null");
}

TEST_F(ImportCache, WebPageAndItsAssets) {
  put("page/img/a.png", "A");
  put("page/js/app.js", "J");
  put("page/up.png", "U");
  put("other.png", "O");
  // img/a.png occurs twice but is listed once, and js/app.js loses its query. ../other.png and its
  // encoded form leave the page's folder and are ignored. sub/../up.png normalises to up.png
  // inside the folder, so it counts although no sub folder exists.
  put("page/index.html",
      "<img src=\"img/a.png\"><script SRC = 'js/app.js?v=2'></script>\n"
      "<div style=\"background: url( img/a.png )\"></div><a href=\"../other.png\"></a>\n"
      "<link href=\"/abs.css\"><img src=\"data:image/png;base64,AA\"><a href=\"http://example.com/x.css\">\n"
      "<a href=\"?only=query\"><a href=\"#top\"><img src=\"%2e%2e/other.png\"><img src=\"index.html\">\n"
      "<img src=\"sub/../up.png\"><img src=\"%FF.png\"><img src=\"gone.png\">");
  Json settings = json_make_object();
  settings.set("is_local_file", json_make_bool(true));
  settings.set("local_file", json_make_string(test::file_url(at("page/index.html"))));
  browser_assets(ctx, settings, "/sources/2/settings");
  // The name comes from the folder's path, not from content, so the pages of one folder agree on
  // it.
  const std::string web = "korvanel-cache/web-" + kvcore::sha256_hex(kvcore::locale_lower(at("page"))).substr(0, 16);
  EXPECT_EQ(settings.member("local_file").as_string(), web + "/index.html");
  std::vector<std::string> paths;
  for (const Json& e : ctx.files.values) paths.push_back(e.member("cache_path").as_string());
  EXPECT_EQ(paths, (std::vector<std::string>{web + "/index.html", web + "/img/a.png", web + "/js/app.js",
                                             web + "/up.png", web + "/gone.png"}));
  EXPECT_EQ(ctx.files.values[0].member("references").to_string(), "[\"/sources/2/settings/local_file\"]");
  EXPECT_FALSE(ctx.files.values[0].has("bundle_of"));
  // Assets carry no reference, since no setting names them; bundle_of leads back to their page.
  for (std::size_t i = 1; i < ctx.files.size(); ++i) {
    EXPECT_EQ(ctx.files.values[i].member("bundle_of").as_string(), web + "/index.html");
    EXPECT_EQ(ctx.files.values[i].member("references").size(), 0u);
  }
  EXPECT_EQ(ctx.files.values[4].member("status").as_string(), "missing");

  // A second page of the folder shares the web folder; the shared asset keeps its first page.
  put("page/two.htm", "<img src='img/a.png'>");
  Json second = json_make_object();
  second.set("is_local_file", json_make_bool(true));
  second.set("local_file", json_make_string(at("page/two.htm")));
  browser_assets(ctx, second, "/sources/3/settings");
  EXPECT_EQ(second.member("local_file").as_string(), web + "/two.htm");
  EXPECT_EQ(ctx.files.values[1].member("bundle_of").as_string(), web + "/index.html");
}

TEST_F(ImportCache, PagesThatAreNotScanned) {
  put("p/page.html", "<img src='a.png'>");
  put("p/a.png", "A");
  put("p/notes.txt", "<img src='a.png'>");
  // The page changes after its readiness was taken: its links are not trusted.
  media_readiness_for(ctx, at("p/page.html"));
  put("p/page.html", "<img src='a.png'> changed");
  Json settings = json_make_object();
  settings.set("local_file", json_make_string(at("p/page.html")));
  browser_assets(ctx, settings, "/sources/0/settings");
  // One entry means that a.png was not collected, though the changed page still links it.
  ASSERT_EQ(ctx.files.size(), 1u);
  // Not a web page: cached like any file, named by its digest.
  Json text = json_make_object();
  text.set("local_file", json_make_string(at("p/notes.txt")));
  browser_assets(ctx, text, "/sources/1/settings");
  ASSERT_EQ(ctx.files.size(), 2u);
  EXPECT_EQ(text.member("local_file").as_string(), "korvanel-cache/" + kvcore::sha256_hex("<img src='a.png'>") + ".txt");
  // A web link is no local page.
  Json web = json_make_object();
  web.set("local_file", json_make_string("https://example.com/p.html"));
  browser_assets(ctx, web, "/sources/2/settings");
  EXPECT_EQ(ctx.files.size(), 2u);
}

TEST_F(ImportCache, PageScanLimitsAndOddNames) {
  put("p/a.png", "A");
  std::string two_byte;
  // 1,999,000 characters of two bytes are 3,998,000 bytes, far below the byte limit that the first
  // two cases test.
  for (int i = 0; i < 1999000; ++i) two_byte += "\xc3\xa9";
  // The link is 11 bytes long. In the first pair it ends at byte 7,999,991 and is found, then
  // starts after 8,000,000 bytes and is not. In the second pair it ends at character 1,999,011,
  // then starts after 1,999,000 + 1,000 = 2,000,000 characters.
  const struct {
    std::string page;
    std::size_t assets;
  } cases[] = {
      // Bytes that start no character count against the byte limit only.
      {std::string(7999980, '\x80') + "src='a.png'", 1},
      {std::string(8000000, '\x80') + "src='a.png'" + std::string(1000000, ' '), 0},
      {two_byte + "src='a.png'", 1},
      {two_byte + std::string(1000, 'x') + "src='a.png'" + std::string(1000000, 'x'), 0},
      {"src='%FF.png' src='\xff.png' src='a%00.png'", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    RewriteContext fresh;
    fresh.folder = folder;
    const std::string name = "p/page" + std::to_string(n++) + ".html";
    put(name, c.page);
    Json settings = json_make_object();
    settings.set("local_file", json_make_string(at(name)));
    browser_assets(fresh, settings, "/s");
    // The page itself is one entry, and the fresh context holds nothing from earlier cases.
    EXPECT_EQ(fresh.files.size(), 1 + c.assets) << name;
  }
}

// A file whose name is not UTF-8 is still this PC's file; only its digest names it.
TEST_F(ImportCache, FileNamedOutsideUtf8IsCarriedUnderItsDigest) {
  if (kvos::path_separator != '/') GTEST_SKIP() << "Windows names files in UTF-16, so no file name is outside UTF-8";
  // The raw byte FF here is what %FF in the URL below decodes to.
  put("p/\xff.png", "not UTF-8");
  Json settings = json_make_object();
  settings.set("file", json_make_string(test::file_url(at("p/%FF.png"))));
  cache_path_rewrite(ctx, settings, "file", "/sources/0/settings", "");
  EXPECT_EQ(settings.member("file").as_string(), "korvanel-cache/" + kvcore::sha256_hex("not UTF-8") + ".png");
  EXPECT_EQ(ctx.files.values.at(0).member("status").as_string(), "ready");
}

TEST(PageLinks, Scan) {
  // data-src counts because it ends in src, while srcset does not, as '=' must follow the name.
  // Empty values give nothing, but the two blanks in url(  ) come out as a link.
  EXPECT_EQ(page_links("<a HREF\t=\n\"x.css\"> url(\"y.png\") url('z.png') url(w.png) src='' src=\"q?x\" url(  ) "
                       "data-src=\"d.png\" srcset=\"no.png\" url(\"\")"),
            (std::vector<std::string>{"x.css", "y.png", "z.png", "w.png", "q", "  ", "d.png"}));
  EXPECT_TRUE(page_links("").empty());
  // Without a closing quote the value runs to the end of the text.
  EXPECT_EQ(page_links("src=\"unterminated"), (std::vector<std::string>{"unterminated"}));
}

class ImportFonts : public ImportCache {
 protected:
  // The folder and the name are joined without a separator, so dejavu_folder() has to end in one.
  void copy_font(const std::string& name, const std::string& to) const {
    std::filesystem::create_directories(at(to));
    std::filesystem::copy_file(test::dejavu_folder() + name, at(to + "/" + name));
  }
};

TEST_F(ImportFonts, FacesMatchFilesOfTheFolders) {
  if (test::dejavu_folder().empty() || !std::filesystem::exists(test::dejavu_folder() + "DejaVuSans-Bold.ttf"))
    GTEST_SKIP() << "fonts-dejavu-core is not installed";
  for (const char* name : {"DejaVuSans-Bold.ttf", "DejaVuSans-BoldOblique.ttf", "DejaVuSans.ttf", "DejaVuSerif-Bold.ttf"})
    copy_font(name, "fonts");
  std::filesystem::copy_file(at("fonts/DejaVuSans.ttf"), at("fonts/arial.ttf"));
  std::filesystem::create_directories(at("fonts/dejavusansbold.ttf"));  // a folder is no font file
  copy_font("DejaVuSans-Bold.ttf", "elsewhere/real");
  kvtest::make_symlink(at("elsewhere/real"), at("elsewhere/link"));
  // Just the first folder contributes: the second is reached through a link, the third is relative
  // and the last does not exist.
  ctx.font_folders = {at("fonts"), at("elsewhere/link"), "relative/fonts", at("missing")};
  // "DejaVu Sans Bold" also brings in DejaVuSans-BoldOblique.ttf, but not DejaVuSerif-Bold.ttf. "
  // - " has no letters to match.
  ctx.font_faces = {"DejaVu Sans Bold", "Arial", "ARIAL", " - ", "Segoe UI"};
  font_lookup(ctx);
  std::vector<std::string> found;
  for (const Json& e : ctx.files.values) {
    found.push_back(e.member("cache_path").as_string());
    EXPECT_EQ(e.member("status").as_string(), "ready");
    EXPECT_EQ(e.member("references").size(), 0u);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"korvanel-cache/fonts/DejaVuSans-Bold.ttf",
                                             "korvanel-cache/fonts/DejaVuSans-BoldOblique.ttf"}));
}

TEST_F(ImportCache, BundleOrderAndRefusals) {
  put("one.png", "1");
  put("two.png", "2");
  put("one-copy.png", "1");
  media_cache(ctx, "two.png", "/a", "", true);
  media_cache(ctx, "gone.png", "/b", "", true);
  media_cache(ctx, "one.png", "/c", "", true);
  media_cache(ctx, "one-copy.png", "/d", "", true);
  // Same content under a second cache path: the digest is already known, so no further blob is
  // sent.
  media_cache(ctx, "one.png", "/e", "korvanel-cache/fonts/one.png", false);
  Json collection = json_make_object();
  collection.set("name", json_make_string("Scenes"));
  Json manifest = json_make_object();
  manifest.set("version", json_make_number("1"));
  manifest.set("files", ctx.files);
  const ImportBundle b = import_bundle_build(collection, manifest);
  EXPECT_EQ(b.transfer_id.size(), 32u);
  EXPECT_EQ(b.transfer_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(b.transfer_id, import_bundle_build(collection, manifest).transfer_id);
  EXPECT_EQ(b.collection, "{\"name\":\"Scenes\"}");
  EXPECT_EQ(b.manifest.find("source_paths"), std::string::npos);
  EXPECT_TRUE(b.manifest.starts_with("{\"version\":1,\"files\":[{\"cache_path\":\"korvanel-cache/" + kvcore::sha256_hex("2")));
  // Blob order is collection, manifest, then the ready files by first appearance: 2 before 1, with
  // gone.png left out. files names the paths behind the blobs from the third on, so files[0]
  // belongs to blobs[2].
  ASSERT_EQ(b.blobs.size(), 4u);
  EXPECT_EQ(b.blobs[0].sha256, kvcore::sha256_hex(b.collection));
  EXPECT_EQ(b.blobs[1].sha256, kvcore::sha256_hex(b.manifest));
  EXPECT_EQ(b.blobs[1].size, b.manifest.size());
  EXPECT_EQ(b.blobs[2].sha256, kvcore::sha256_hex("2"));
  EXPECT_EQ(b.blobs[3].sha256, kvcore::sha256_hex("1"));
  EXPECT_EQ(b.files, (std::vector<std::string>{at("two.png"), at("one.png")}));

  // Each change works on its own copy of the accepted manifest, so a refusal comes from that
  // change alone.
  const auto refused = [&](auto change) {
    Json m = manifest;
    change(m.require("files"));
    return outcome([&] { import_bundle_build(collection, m); });
  };
  EXPECT_EQ(refused([](Json&) {}), "ok");
  // Entry 0 is ready, so without a source path there is nothing to read its bytes from.
  EXPECT_EQ(refused([](Json& f) { f.values[0].set("source_paths", RewriteContext::empty_array()); }), "Invalid import");
  // 1.0 equals the true size in value, but the form with a fraction is refused.
  EXPECT_EQ(refused([](Json& f) { f.values[0].set("size", json_make_number("1.0")); }), "Invalid number");
  // Entry 1 is the missing gone.png, so the path rules hold for unavailable entries too.
  for (const char* bad : {"cache/x.png", "korvanel-cache/", "korvanel-cache/x/", "korvanel-cache/../x", "korvanel-cache/a//b"})
    EXPECT_EQ(refused([&](Json& f) { f.values[1].set("cache_path", json_make_string(bad)); }), "Invalid import") << bad;
  // 15 + 200 + 1 + 200 + 1 + 95 makes 512 characters, the longest accepted path; one more is
  // refused.
  const std::string long_path = "korvanel-cache/" + std::string(200, 'x') + "/" + std::string(200, 'y') + "/" + std::string(95, 'z');
  ASSERT_EQ(long_path.size(), 512u);
  EXPECT_EQ(refused([&](Json& f) { f.values[1].set("cache_path", json_make_string(long_path)); }), "ok");
  EXPECT_EQ(refused([&](Json& f) { f.values[1].set("cache_path", json_make_string(long_path + "y")); }),
            "Invalid import");
  EXPECT_EQ(refused([](Json& f) { while (f.size() < 513) f.values.push_back(f.values[1]); }), "Invalid import");
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds.
  EXPECT_EQ(refused([](Json& f) { f.values[0].set("size", json_make_number("2147483648")); }), "Invalid import")
      << "the receiver's limits are checked before anything is sent";
}

}  // namespace
}  // namespace kvobsimport
