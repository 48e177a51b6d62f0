/*
 * Tests the guarded JSON parse, the manifest checks and the member paths, mostly by the exact text
 * of each refusal. A call is reduced to "ok" or its exception's text, so one table can hold
 * accepted and refused input side by side, and the text tells which stage refused. The parse tests
 * build input on both sides of each limit. The manifest tests edit a fresh copy of one good
 * manifest for each case and send it through as text. The folder tests let a Python script build a
 * bundle on disk, altered by a variant name, and then read it back.
 */
#include "receiver/obsimport/setup_bundle.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "receiver/core/setup_guard.h"
#include "testing/child.h"
#include "receiver/obsimport/setup_test_support.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

// The runtime error's text, or "ok" when the call returned.
using test::outcome;

// Runs the whole guarded parse, so the text names the stage: an encoding or size message comes
// from the first check, "too complex" from the prescan and "Invalid JSON" from the parser.
std::string parse_outcome(const std::string& text) {
  return outcome([&] { (void)setup_json_parse(text); });
}

// Reaches a depth equal to levels and costs as many tokens; nested(2) is [[]].
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// object_of(2) gives {"k0":0,"k1":0}. The keys are numbered because the parser refuses repeated
// ones, and value is pasted in as raw JSON.
std::string object_of(std::size_t members, const std::string& value = "0") {
  std::string s = "{";
  for (std::size_t i = 0; i < members; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
  return s + "}";
}

// Costs exactly as many tokens as it has elements, one bracket and a comma before each element but
// the first, so array_of(250000) lands right on the token limit.
std::string array_of(std::size_t elements) {
  std::string s = "[";
  for (std::size_t i = 0; i < elements; ++i) s += i ? ",0" : "0";
  return s + "]";
}

TEST(SetupJsonParse, SizeEncodingAndByteOrderMark) {
  // A string filling exactly the limit, and one byte more.
  std::string exact = "\"" + std::string(k_setup_json_max_bytes - 2, 'a') + "\"";
  EXPECT_EQ(parse_outcome(exact), "ok");
  // The extra letter goes inside the quotation marks, so the text stays well-formed and its size
  // is the one thing wrong with it.
  exact.insert(1, "b");
  EXPECT_EQ(parse_outcome(exact), "Invalid setup JSON encoding or size.");
  EXPECT_EQ(parse_outcome("\"\xff\""), "Invalid setup JSON encoding or size.");
  // 0xC3 opens a two-byte character, and the quotation mark after it can't be its second byte.
  EXPECT_EQ(parse_outcome("\"\xc3\""), "Invalid setup JSON encoding or size.");
  EXPECT_EQ(parse_outcome("\xEF\xBB\xBF{\"a\":1}"), "ok");
  // Shows that the text behind the mark is really parsed, and that a number is kept as its written
  // text.
  EXPECT_EQ(setup_json_parse("\xEF\xBB\xBF{\"a\":1}").member("a").text, "1");
  // Just one mark is dropped; the second is left in front of the object, where the parser refuses
  // it.
  EXPECT_EQ(parse_outcome("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "Invalid JSON");
  // The strict parser's own refusals.
  EXPECT_EQ(parse_outcome("{\"a\":1,\"a\":2}"), "Invalid JSON");
  EXPECT_EQ(parse_outcome("{} x"), "Invalid JSON");
  EXPECT_EQ(parse_outcome(""), "Invalid JSON");
}

TEST(SetupJsonParse, DepthWidthAndTokenLimits) {
  // The last three rows test where a string ends. With an escaped quote, or with three backslashes
  // before the quote, the string goes on and its 200 brackets don't count. With two backslashes it
  // ends, so the 129 brackets behind it join the one already open and pass the depth limit. In the
  // row with ten commas at top level, no bracket is open, so the prescan counts nothing and the
  // parser refuses.
  struct Case {
    const char* what;
    std::string text;
    const char* want;
  } cases[] = {
      {"128 levels", nested(128), "ok"},
      {"129 levels", nested(129), "Setup JSON is too complex."},
      {"stray closer", "[]]", "Invalid setup JSON."},
      {"closer first", "}", "Invalid setup JSON."},
      {"kinds left to the parser", "[}", "Invalid JSON"},
      {"2048 members", object_of(2048), "ok"},
      {"2049 members", object_of(2049), "Setup JSON is too complex."},
      {"5000 elements", array_of(5000), "ok"},
      {"250,000 tokens", array_of(250000), "ok"},
      {"250,001 tokens", array_of(250001), "Setup JSON is too complex."},
      {"commas at top level do not count", "1" + std::string(10, ','), "Invalid JSON"},
      {"brackets and commas in strings",
       object_of(2048, "\"" + std::string(300, '[') + std::string(3000, ',') + "}}\""), "ok"},
      {"after an escaped quote", "[\"\\\"" + std::string(200, '[') + "\\\\\"]", "ok"},
      {"three backslashes escape the quote", "[\"\\\\\\\"" + std::string(200, '[') + "\"]", "ok"},
      {"an escaped backslash ends the string", "[\"\\\\\"" + std::string(129, '['), "Setup JSON is too complex."},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_outcome(c.text), c.want) << c.what;
}

TEST(SetupJsonParse, DepthBombIsRefusedByThePreScan) {
  // 16 MiB of open brackets: the linear pass refuses it at level 129, the recursive parser never
  // sees it (its own refusal would be "Invalid JSON").
  const std::string bomb(k_setup_json_max_bytes, '[');
  // Called on its own first, to prove that the prescan refuses without help. The bomb is exactly
  // as long as the size limit allows, so in the full parse on the next line the size check lets it
  // through.
  EXPECT_EQ(outcome([&] { setup_json_prescan(bomb); }), "Setup JSON is too complex.");
  EXPECT_EQ(parse_outcome(bomb), "Setup JSON is too complex.");
  const std::string wide(k_setup_json_max_bytes, ',');
  // One bracket and 300,000 commas run past the token limit. It is an array, so the member limit
  // plays no part.
  EXPECT_EQ(outcome([&] { setup_json_prescan("[" + wide.substr(0, 300000) + "]"); }), "Setup JSON is too complex.");
}

// --- the manifest ---

Json base_manifest() {
  // Covers the accepted variety in one text: a name with outer spaces, a profile file in mixed
  // case, an original given as a path and one as a file URL, a flag written as the number 1, and
  // an unknown member that must be ignored.
  return json_parse(R"({"format":"korvanel-obs-setup","version":1,"created_utc":"2026-12-01T10:00:00Z",
    "obs_version":"31.0.2","collection":{"name":" My Scenes ","file":"collection.json"},
    "profile":{"name":"Stream","files":["profile/basic.ini","profile/streamEncoder.json"]},
    "media":[{"original":"C:\\Media\\a.png","bundle_path":"media/a.png","size":10},
             {"original":"file:///C:/Media/b%20c.png","bundle_path":"media/b.png","size":0,"missing":true,"url":1}],
    "plugins":[{"module":"obs-x264","version":"1.0"}],"extra":[1,2]})");
}

// The two strings are quoted here, so backslashes survive, but size is pasted in as raw JSON. That
// lets a case pass -1, 1.5 or a quoted "1".
Json media_entry(const std::string& original, const std::string& bundle_path, const std::string& size = "1") {
  return json_parse("{\"original\":" + json_quote(original) + ",\"bundle_path\":" + json_quote(bundle_path) +
                    ",\"size\":" + size + "}");
}

// Writes the edited tree out as text again, so each case goes through the guarded parse as a
// file's content would.
std::string validate_outcome(const Json& manifest) {
  return outcome([&] { (void)setup_validate(manifest.to_string()); });
}

TEST(SetupValidate, GoodManifestIntoItsRecord) {
  const SetupManifest m = setup_validate(base_manifest().to_string());
  EXPECT_EQ(m.created_utc, "2026-12-01T10:00:00Z");
  EXPECT_EQ(m.obs_version, "31.0.2");
  // The outer spaces stay: trimming serves the blank check and is not applied to the stored name.
  EXPECT_EQ(m.collection_name, " My Scenes ");
  EXPECT_TRUE(m.has_profile);
  EXPECT_EQ(m.profile_name, "Stream");
  EXPECT_EQ(m.profile_files, (std::vector<std::string>{"profile/basic.ini", "profile/streamEncoder.json"}));
  // ASSERT and not EXPECT, because the lines below index into the list and must not run if it is
  // shorter.
  ASSERT_EQ(m.media.size(), 2u);
  EXPECT_EQ(m.media[0].original, "C:\\Media\\a.png");
  EXPECT_EQ(m.media[0].bundle_path, "media/a.png");
  EXPECT_EQ(m.media[0].size, 10u);
  EXPECT_FALSE(m.media[0].missing);
  EXPECT_FALSE(m.media[0].url);
  EXPECT_TRUE(m.media[1].missing);
  EXPECT_TRUE(m.media[1].url);
  ASSERT_EQ(m.plugins.size(), 1u);
  EXPECT_EQ(m.plugins[0].module, "obs-x264");
  EXPECT_EQ(m.plugins[0].version, "1.0");
}

TEST(SetupValidate, EveryStepRefusesWithItsText) {
  using Edit = std::function<void(Json&)>;
  // The entries are already parsed values, so the array is put together by hand instead of from
  // text.
  const auto media_list = [](std::vector<Json> items) {
    Json list;
    list.kind = Json::k_array;
    list.values = std::move(items);
    return list;
  };
  const auto profile_files_of = [](const std::string& files_json) {
    // Captured by value: the edit runs later, in the loop, when the argument given to
    // profile_files_of is gone.
    return [files_json](Json& m) { m.require("profile").set("files", json_parse(files_json)); };
  };
  // The inner lambda copies both the items and media_list, so the edit needs nothing from the call
  // that made it.
  const auto media_of = [&](std::vector<Json> items) { return [=](Json& m) { m.set("media", media_list(items)); }; };
  // Some rows break more than one rule, and their text shows which check comes first. Four profile
  // files include a duplicate, yet the list length is what gets refused; the 513 media entries all
  // share one name, yet the list is refused before any entry is read. An entry that is no object
  // is reported as a bad size, since the size is the first thing checked in an entry. The sum rows
  // sit on the limit: 1073741824 twice is 2147483648 and passes, one byte more does not.
  struct Case {
    const char* what;
    Edit edit;
    const char* want;
  } cases[] = {
      {"not an object", [](Json& m) { m = json_parse("[1]"); }, "Setup file: not a Korvanel OBS setup"},
      {"other format", [](Json& m) { m.set("format", json_make_string("korvanel-obs-setup2")); },
       "Setup file: not a Korvanel OBS setup"},
      {"format absent", [](Json& m) { m.erase("format"); }, "Setup file: not a Korvanel OBS setup"},
      {"version 1.0", [](Json& m) { m.set("version", json_make_number("1.0")); },
       "Setup file: made by a newer Korvanel; update Korvanel Live"},
      {"version \"1\"", [](Json& m) { m.set("version", json_make_string("1")); },
       "Setup file: made by a newer Korvanel; update Korvanel Live"},
      {"version 2", [](Json& m) { m.set("version", json_make_number("2")); },
       "Setup file: made by a newer Korvanel; update Korvanel Live"},
      {"version 1e0", [](Json& m) { m.set("version", json_make_number("1e0")); },
       "Setup file: made by a newer Korvanel; update Korvanel Live"},
      {"blank collection name", [](Json& m) { m.require("collection").set("name", json_make_string(" \t\r\n")); },
       "Setup file: collection missing"},
      {"collection name not a string", [](Json& m) { m.require("collection").set("name", json_make_number("5")); },
       "Setup file: collection missing"},
      {"other collection file", [](Json& m) { m.require("collection").set("file", json_make_string("Collection.json")); },
       "Setup file: collection missing"},
      {"collection absent", [](Json& m) { m.erase("collection"); }, "Setup file: collection missing"},
      {"profile without files", [](Json& m) { m.require("profile").erase("files"); }, "Setup file: bad profile list"},
      {"profile files not an array", profile_files_of("\"profile/basic.ini\""), "Setup file: bad profile list"},
      {"four profile files",
       profile_files_of(R"(["profile/basic.ini","profile/streamencoder.json","profile/recordencoder.json","profile/basic.ini"])"),
       "Setup file: bad profile list"},
      {"Profile/ prefix", profile_files_of(R"(["Profile/basic.ini"])"), "Setup file: bad profile file"},
      {"unknown profile file", profile_files_of(R"(["profile/service.json"])"), "Setup file: bad profile file"},
      {"profile file climbing out", profile_files_of(R"(["profile/../basic.ini"])"), "Setup file: bad profile file"},
      {"profile file not a string", profile_files_of(R"([7])"), "Setup file: bad profile file"},
      {"profile file in a subfolder", profile_files_of(R"(["profile/x/basic.ini"])"), "Setup file: bad profile file"},
      {"duplicate in another case", profile_files_of(R"(["profile/basic.ini","profile/BASIC.ini"])"),
       "Setup file: duplicate profile file"},
      {"only a stream encoder", profile_files_of(R"(["profile/streamencoder.json"])"), "Setup file: basic.ini missing"},
      {"empty profile list", profile_files_of("[]"), "Setup file: basic.ini missing"},
      {"Basic.INI counts", profile_files_of(R"(["profile/Basic.INI"])"), "ok"},
      {"media absent", [](Json& m) { m.erase("media"); }, "Setup file: bad media list"},
      {"media an object", [](Json& m) { m.set("media", json_make_object()); }, "Setup file: bad media list"},
      {"513 media", media_of(std::vector<Json>(513, media_entry("C:\\a.png", "media/a.png"))), "Setup file: bad media list"},
      {"empty media", media_of({}), "ok"},
      {"size -1", media_of({media_entry("C:\\a.png", "media/a.png", "-1")}), "Setup file: bad media size"},
      {"size 1.5", media_of({media_entry("C:\\a.png", "media/a.png", "1.5")}), "Setup file: bad media size"},
      {"size as text", media_of({media_entry("C:\\a.png", "media/a.png", "\"1\"")}), "Setup file: bad media size"},
      {"size 1e3", media_of({media_entry("C:\\a.png", "media/a.png", "1e3")}), "Setup file: bad media size"},
      {"size beyond 64 bits", media_of({media_entry("C:\\a.png", "media/a.png", "18446744073709551616")}),
       "Setup file: bad media size"},
      {"size absent", [](Json& m) { m.require("media").values[0].erase("size"); }, "Setup file: bad media size"},
      {"entry not an object", media_of({json_make_number("3")}), "Setup file: bad media size"},
      {"sizes summing to 2 GiB",
       media_of({media_entry("C:\\a.png", "media/a.png", "1073741824"), media_entry("C:\\b.png", "media/b.png", "1073741824")}),
       "ok"},
      {"sizes summing to 2 GiB + 1",
       media_of({media_entry("C:\\a.png", "media/a.png", "1073741824"), media_entry("C:\\b.png", "media/b.png", "1073741825")}),
       "Setup file: bad media size"},
      {"one size of 2 GiB + 1", media_of({media_entry("C:\\a.png", "media/a.png", "2147483649")}),
       "Setup file: bad media size"},
      {"relative original", media_of({media_entry("media\\a.png", "media/a.png")}), "Setup file: bad media path"},
      {"empty original", media_of({media_entry("", "media/a.png")}), "Setup file: bad media path"},
      {"Media/ prefix", media_of({media_entry("C:\\a.png", "Media/x.png")}), "Setup file: bad media name"},
      {"two levels", media_of({media_entry("C:\\a.png", "media/a/b.png")}), "Setup file: bad media name"},
      {"media/ alone", media_of({media_entry("C:\\a.png", "media/")}), "Setup file: bad media name"},
      {"climbing out", media_of({media_entry("C:\\a.png", "../x")}), "Setup file: bad media name"},
      {"absolute", media_of({media_entry("C:\\a.png", "/etc/x")}), "Setup file: bad media name"},
      {"climbing out below media", media_of({media_entry("C:\\a.png", "media/../../x")}), "Setup file: bad media name"},
      {"backslash", media_of({media_entry("C:\\a.png", "media\\x.png")}), "Setup file: bad media name"},
      {"bundle path not a string", [](Json& m) { m.require("media").values[0].set("bundle_path", json_make_number("1")); },
       "Setup file: bad media name"},
      {"names differing in case",
       media_of({media_entry("C:\\a.png", "media/X.png"), media_entry("C:\\b.png", "media/x.png")}),
       "Setup file: duplicate media name"},
      {"originals differing in case",
       media_of({media_entry("C:\\M\\a.png", "media/a.png"), media_entry("c:\\m\\A.PNG", "media/b.png")}),
       "Setup file: duplicate original media path"},
      {"originals differing in slash",
       media_of({media_entry("C:\\M\\a.png", "media/a.png"), media_entry("C:/M/a.png", "media/b.png")}),
       "Setup file: duplicate original media path"},
      {"profile absent", [](Json& m) { m.erase("profile"); }, "ok"},
      {"profile not an object", [](Json& m) { m.set("profile", json_make_string("x")); }, "ok"},
      {"unknown members and wrong types stored unchanged",
       [](Json& m) {
         // None of these three members can cause a refusal, whatever its kind. The next test shows
         // what a numeric created_utc and a mixed plugin list turn into.
         m.set("created_utc", json_make_number("5"));
         m.set("obs_version", json_make_object());
         m.set("plugins", json_make_string("x"));
       },
       "ok"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so no edit leaks into the next case.
    Json m = base_manifest();
    c.edit(m);
    EXPECT_EQ(validate_outcome(m), c.want) << c.what;
  }
  // The guarded parse runs first, with its own texts.
  EXPECT_EQ(outcome([] { (void)setup_validate("{\"format\":"); }), "Invalid JSON");
  // 200 levels pass the depth limit of 128, so the refusal comes from the prescan before any
  // manifest check runs.
  EXPECT_EQ(outcome([] { (void)setup_validate(nested(200)); }), "Setup JSON is too complex.");
}

TEST(SetupValidate, OptionalPartsAndFlags) {
  Json m = base_manifest();
  m.erase("profile");
  m.set("created_utc", json_make_number("5"));
  // Seven items, of which two survive. Dropped are the ones with no module, an empty one, a number
  // as module, a module of 129 bytes, and the bare 5. The module of 128 bytes stays, with its
  // version cut from 70 to 64 bytes. The version of "x" is 63 letters and one two-byte character,
  // 65 bytes in all; a cut at 64 would split that character, so it goes as a whole and 63 bytes
  // remain.
  m.set("plugins", json_parse(R"([{"version":"1"},{"module":""},{"module":7},
      {"module":")" + std::string(129, 'm') + R"("},{"module":")" + std::string(128, 'm') + R"(","version":")" +
                              std::string(70, 'v') + R"("},{"module":"x","version":")" + std::string(63, 'v') +
                              "\xc3\xa9" + R"("}, 5])"));
  const SetupManifest r = setup_validate(m.to_string());
  EXPECT_FALSE(r.has_profile);
  // Without a profile the name and the file list keep their empty defaults, so has_profile is what
  // tells an absent profile from one with an empty name.
  EXPECT_TRUE(r.profile_name.empty());
  EXPECT_TRUE(r.profile_files.empty());
  EXPECT_EQ(r.created_utc, "");
  ASSERT_EQ(r.plugins.size(), 2u);
  EXPECT_EQ(r.plugins[0].module.size(), 128u);
  EXPECT_EQ(r.plugins[0].version, std::string(64, 'v'));
  // Cut at 64 bytes, never inside a character.
  EXPECT_EQ(r.plugins[1].version, std::string(63, 'v'));

  // Numbers are judged by the digits before any exponent, so 0e5 and 0.0E9 are false while 0.5 and
  // -3 are true. Strings and containers go by being non-empty, whatever they hold: "0" and [0] are
  // both true.
  struct Flag {
    const char* json;
    bool want;
  } flags[] = {
      {"null", false}, {"true", true},    {"false", false}, {"0", false},     {"0.0", false}, {"0.5", true},
      {"-3", true},    {"0e5", false},    {"0.0E9", false}, {"10", true},     {"\"\"", false}, {"\"0\"", true},
      {"[]", false},   {"[0]", true},     {"{}", false},    {"{\"a\":0}", true},
  };
  for (const Flag& f : flags) EXPECT_EQ(setup_flag(json_parse(f.json)), f.want) << f.json;
  EXPECT_FALSE(setup_flag(json_null()));
}

TEST(SetupBundle, PathKeyAndProfileFiles) {
  std::string text = "C:\\Media\\A.PNG";
  EXPECT_EQ(setup_path_key(text), "c:/media/a.png");
  // The slashes are changed in the argument itself while its letter case stays; the lower-casing
  // goes into the returned key alone.
  EXPECT_EQ(text, "C:/Media/A.PNG");
  EXPECT_EQ(profile_files().size(), 3u);
  EXPECT_EQ(profile_files().count("streamencoder.json"), 1u);
  // The same address twice: callers share one set instead of getting a copy.
  EXPECT_EQ(&profile_files(), &profile_files());
}

// Builds bundle folders the way the sender's unpacked archive looks, hostile ones included.
const char* k_make_bundle = R"PY(
import json, os, sys
out, variant = sys.argv[1], sys.argv[2]
os.makedirs(out + "/media", exist_ok=True)
os.makedirs(out + "/profile", exist_ok=True)
media = [{"original": "C:\\Media\\a.png", "bundle_path": "media/a.png", "size": 4}]
with open(out + "/media/a.png", "wb") as f: f.write(b"\x89PNG")
with open(out + "/collection.json", "w") as f: json.dump({"name": "Imported", "sources": []}, f)
with open(out + "/profile/basic.ini", "w") as f: f.write("[General]\nName=Stream\n")
manifest = {"format": "korvanel-obs-setup", "version": 1, "created_utc": "2026-12-01T10:00:00Z",
            "obs_version": "31.0.2", "collection": {"name": "Imported", "file": "collection.json"},
            "profile": {"name": "Stream", "files": ["profile/basic.ini"]}, "media": media}
if variant.startswith("name:"):
    media[0]["bundle_path"] = variant[5:]
text = json.dumps(manifest).encode()
if variant == "bom": text = b"\xef\xbb\xbf" + text
if variant == "invalid-utf8": text = text.replace(b"Imported", b"Imp\xc3orted", 1)
if variant == "4mib": text = text + b" " * (4194304 - len(text))
if variant == "4mib+1": text = text + b" " * (4194305 - len(text))
with open(out + "/korvanel-setup.json", "wb") as f: f.write(text)
if variant == "media-file-link":
    os.rename(out + "/media/a.png", out + "/real.png")
    os.symlink(out + "/real.png", out + "/media/a.png")
if variant == "media-folder-link":
    os.rename(out + "/media", out + "/real-media")
    os.symlink(out + "/real-media", out + "/media")
if variant == "bundle-link":
    os.rename(out, out + ".real")
    os.symlink(out + ".real", out)
)PY";

// Runs the script with the target folder and the variant as its two arguments. A variant the
// script doesn't know, such as "good", leaves the bundle unaltered. The folder is always named
// "bundle", so each case needs a temporary folder of its own.
std::string make_bundle(const kvtest::TempDir& dir, const std::string& variant) {
  const std::string out = dir.file("bundle");
  const int rc = kvtest::run_program({"/usr/bin/env", "python3", "-c", k_make_bundle, out, variant});
  // EXPECT because the ASSERT macros return without a value and can't be used in a function that
  // returns a string. A failed script is reported here, and the test goes on.
  EXPECT_EQ(rc, 0) << variant;
  return out;
}

// Shared by the link cases below; it must match the path check's message to the letter.
const char* const k_link_refusal = "Setup paths must not contain filesystem links or reparse points.";

TEST(SetupBundle, FoldersBuiltBySenderRulesReadOrAreRefused) {
  {
    kvtest::TempDir dir;
    const std::string b = make_bundle(dir, "good");
    const SetupManifest m = setup_manifest_read(b);
    ASSERT_EQ(m.media.size(), 1u);
    // The bundle path from the manifest goes into the member check as it is, the way the two
    // functions are meant to be chained.
    const std::string media = setup_member_name(b, m.media[0].bundle_path);
    EXPECT_EQ(media, b + "/media/a.png");
    // The manifest's size, 4, serves as the read limit, and the file holds exactly 4 bytes, so a
    // file that fills its limit must still be read.
    EXPECT_EQ(setup_read_limited(media, m.media[0].size), "\x89PNG");
    // The "/./" at the end of the folder disappears from the result, so equal members get equal
    // paths however the folder was written.
    EXPECT_EQ(setup_member_name(b + "/./", "profile/basic.ini"), b + "/profile/basic.ini");
    // Besides climbing, absolute and backslash names, this covers an empty name, a trailing slash
    // and an empty part between two slashes.
    for (const char* bad : {"../x", "/etc/x", "media/../../x", "media\\x.png", "media/", "", "media//a.png"})
      EXPECT_EQ(outcome([&] { (void)setup_member_name(b, bad); }), "Invalid setup member name.") << bad;
    // Safe names the manifest check refuses: the member check alone lets them through.
    EXPECT_EQ(setup_member_name(b, "media/a/b.png"), b + "/media/a/b.png");
  }
  // The two columns are independent. A "name:" variant changes the path written in the manifest
  // and leaves the files alone, so the manifest is refused while media/a.png still resolves.
  // "4mib" pads the text with spaces to exactly 4194304 bytes, which the parser accepts as
  // trailing blanks. One space more is refused by the limited read, before any parsing, and so
  // with a message that names the file.
  struct Case {
    const char* variant;
    const char* manifest;  // setup_manifest_read
    const char* media;     // setup_member_name of media/a.png
  } cases[] = {
      {"name:../x", "Setup file: bad media name", "ok"},
      {"name:/etc/x", "Setup file: bad media name", "ok"},
      {"name:media/../../x", "Setup file: bad media name", "ok"},
      {"name:media\\x.png", "Setup file: bad media name", "ok"},
      {"name:media/a/b.png", "Setup file: bad media name", "ok"},
      {"bom", "ok", "ok"},
      {"invalid-utf8", "Invalid setup JSON encoding or size.", "ok"},
      {"4mib", "ok", "ok"},
      {"4mib+1", "korvanel-setup.json is too large.", "ok"},
  };
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    const std::string b = make_bundle(dir, c.variant);
    EXPECT_EQ(outcome([&] { (void)setup_manifest_read(b); }), c.manifest) << c.variant;
    EXPECT_EQ(outcome([&] { (void)setup_member_name(b, "media/a.png"); }), c.media) << c.variant;
  }
}

TEST(SetupBundle, FoldersWithLinksAreRefused) {
  // Under Wine the links Python makes are followed as plain files and folders, not seen as links.
  KV_NEED_SYMLINKS();
  // The script adds the links after writing the manifest. A link at or above the media file
  // doesn't touch the manifest's own path, so the manifest reads well and the refusal comes when
  // the member is resolved. The folder variant shows that a link in the middle of a path is found
  // too, not just one at its end. When the bundle folder itself is the link, it is part of both
  // paths, so both calls are refused.
  const struct {
    const char* variant;
    const char* manifest;  // setup_manifest_read
    const char* media;     // setup_member_name of media/a.png
  } cases[] = {
      {"media-file-link", "ok", k_link_refusal},
      {"media-folder-link", "ok", k_link_refusal},
      {"bundle-link", k_link_refusal, k_link_refusal},
  };
  for (const auto& c : cases) {
    kvtest::TempDir dir;
    const std::string b = make_bundle(dir, c.variant);
    EXPECT_EQ(outcome([&] { (void)setup_manifest_read(b); }), c.manifest) << c.variant;
    EXPECT_EQ(outcome([&] { (void)setup_member_name(b, "media/a.png"); }), c.media) << c.variant;
  }
}

TEST(SetupBundle, ManifestThatGrowsWhileReadIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a file that grows while it is read, which Linux gives in /proc";
#else
  // Goes straight to the limited read, since the growing file can't sit in a bundle under the
  // manifest's name. The expected text differs from the one for a file that is too large, so the
  // two causes stay distinguishable.
  EXPECT_EQ(outcome([] { (void)setup_read_limited(kvtest::growing_file_path(), k_manifest_max_bytes); }),
            "Setup file changed while reading.");
#endif
}

}  // namespace
}  // namespace kvobsimport
