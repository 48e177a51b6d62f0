/*
 * Runs the import and the check on small in-memory profiles and compares the resulting text, names
 * and messages exactly. The encoder test feeds one imported profile through check_setup_profile
 * with three inventories, so differences in the previews come from the encoder list alone.
 */
#include "receiver/obsimport/setup_profile.h"

#include <gtest/gtest.h>

#include "receiver/obsimport/setup_test_support.h"

namespace kvobsimport {
namespace {

using test::outcome;

// Flattens each check to "severity/code: text", so a single comparison covers wording, order and
// the absence of extra entries.
std::vector<std::string> codes(const SetupChecks& checks) {
  std::vector<std::string> out;
  for (const SetupCheck& c : checks.entries()) out.push_back(c.severity + "/" + c.code + ": " + c.text);
  return out;
}

// A profile as the gaming PC's OBS writes it: CR LF, a byte order mark, a stream service section,
// recording paths and a plug-in's section.
const char k_basic_ini[] =
    "\xEF\xBB\xBF[General]\r\nName=Gaming\r\n\r\n[Output]\r\nMode=Advanced\r\nRecType=Standard\r\n\r\n"
    "[AdvOut]\r\nEncoder=jim_nvenc\r\nRecEncoder=jim_nvenc\r\nRecFilePath=C:\\Users\\gamer\\Videos\r\nTrackIndex=1\r\n"
    "KeyframeIntervalSec=2\r\n\r\n[SimpleOutput]\r\nStreamEncoder=nvenc\r\nVBitrate=6000\r\nFilePath=C:\\Videos\r\n\r\n"
    "[Video]\r\nBaseCX=1920\r\nBaseCY=1080\r\nFPSCommon=30.5\r\nFPSType=0\r\n; comment\r\n\r\n"
    "[Audio]\r\nSampleRate=48000\r\n[Twitch]\r\nAddonChoice=3\r\n[Stream1]\r\nkey=abc\r\n";

// Covers both file kinds in one import, since left_out is a total across basic.ini and the encoder
// files.
TEST(SetupProfile, ImportKeepsTheAllowListInOrder) {
  const ImportedProfile p = profile_import({{"basic.ini", k_basic_ini},
                                            {"streamEncoder.json", R"({"bitrate":6000,"rate_control":"CBR","preset":"p5","keyint_sec":2.5})"},
                                            {"RecordEncoder.json", "{not json"}});
  // Three files go in and two come out: "{not json" cannot be parsed, so the record encoder file
  // is dropped and only leaves a message.
  ASSERT_EQ(p.files.size(), 2u);
  EXPECT_EQ(p.files[0].name, "basic.ini");
  // The blank lines and the comment are gone, as are [Twitch] and [Stream1], because a header is
  // written only with its section's first kept key. The byte order mark and CR LF survive.
  EXPECT_EQ(p.files[0].content,
            "\xEF\xBB\xBF[General]\r\nName=Gaming\r\n[Output]\r\nMode=Advanced\r\n[AdvOut]\r\nEncoder=jim_nvenc\r\n"
            "RecEncoder=jim_nvenc\r\nTrackIndex=1\r\nKeyframeIntervalSec=2\r\n[SimpleOutput]\r\nStreamEncoder=nvenc\r\n"
            "VBitrate=6000\r\n[Video]\r\nBaseCX=1920\r\nBaseCY=1080\r\nFPSType=0\r\n[Audio]\r\nSampleRate=48000\r\n");
  EXPECT_EQ(p.files[1].name, "streamEncoder.json");
  EXPECT_EQ(p.files[1].content, R"({"bitrate":6000,"rate_control":"CBR"})");
  EXPECT_EQ(p.name, "Gaming");
  // RecType, RecFilePath, FilePath, FPSCommon 30.5, AddonChoice, key; preset and keyint_sec 2.5.
  EXPECT_EQ(p.left_out, 8u);
  // The unreadable file is reported while the files are read; the left-out total can only follow
  // after the loop.
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_EQ(p.messages[0].code, "encoder_settings_unreadable");
  EXPECT_EQ(p.messages[0].text,
            "RecordEncoder.json could not be read and stays behind. Check the encoder settings on the streaming PC.");
  EXPECT_EQ(p.messages[1].text, "8 private setting(s) were left out of the profile.");
}

TEST(SetupProfile, NameFallbackAndRefusedEncodings) {
  // name_line is placed under [General] as it stands; name is what the import should settle on.
  // The 181 and 180 byte cases sit on either side of the length limit, and the empty line leaves
  // the key out altogether.
  struct Case {
    std::string name_line;
    std::string name;
  } cases[] = {
      {"Name=rtmp://live/app", "Imported"},
      {"Name=https://x", "Imported"},
      {"Name=" + std::string(181, 'n'), "Imported"},
      {"Name=" + std::string(180, 'n'), std::string(180, 'n')},
      {"Name=live_abcdefghijklmnopqrstu", "Imported"},
      {"Name=  Spaced  ", "Spaced"},
      {"", "Imported"},
  };
  for (const Case& c : cases) {
    const ImportedProfile p = profile_import({{"basic.ini", "[General]\n" + c.name_line + "\n"}});
    EXPECT_EQ(p.name, c.name) << c.name_line;
  }
  // A profile with nothing to drop comes through unchanged, and with left_out at 0 no message is
  // added.
  EXPECT_EQ(profile_import({{"basic.ini", "[General]\nName=x\n"}}).files[0].content, "[General]\nName=x\n");
  EXPECT_TRUE(profile_import({{"basic.ini", "[General]\nName=x\n"}}).messages.empty());
  // The explicit length 17 ends the text just after the NUL; built from a plain pointer, the
  // string would stop before it. The byte 0xFF cannot occur in valid UTF-8.
  for (const std::string& bad : {std::string("[General]\nName=a\0b\n", 17), std::string("[General]\nName=\xff\n")})
    EXPECT_EQ(outcome([&] { profile_import({{"basic.ini", bad}}); }), "Unsupported OBS profile encoding.");
  for (const char* fps : {"30", "60", "29.97", "59.94", "23.976"}) EXPECT_TRUE(profile_setting_carried("Video", "FPSCommon", fps));
  // "30.5" is neither a listed fraction nor all digits, and the last value has 11 digits, one over
  // the limit.
  for (const char* fps : {"30.5", "", "12345678901"}) EXPECT_FALSE(profile_setting_carried("Video", "FPSCommon", fps));
}

// One call for each path of ini_set: a new key in an existing section, a changed value, and a new
// section. z must land before the two blank lines that end [A].
TEST(SetupProfile, IniSetPlacesKeys) {
  IniFile ini = ini_read("[A]\nx=1\n\n\n[B]\ny=2\n");
  ini_set(ini, "A", "z", "3");
  ini_set(ini, "B", "y", "9");
  ini_set(ini, "C", "w", "4");
  EXPECT_EQ(profile_settings_text(ini), "[A]\nx=1\nz=3\n\n\n[B]\ny=9\n[C]\nw=4\n");
}

// The fixed profile list already holds the name an imported "Gaming" would first be given, which
// forces a numbered one.
ObsInventory inventory_with_encoders(std::vector<std::string> encoders) {
  ObsInventory inv;
  inv.encoders = std::move(encoders);
  inv.profiles = {{"Untitled", "Untitled"}, {"Gaming (Korvanel)", "Gaming (Korvanel)"}};
  return inv;
}

// The profile mixes both vocabularies: full ids in AdvOut and short names in SimpleOutput.
TEST(SetupProfile, EncoderFallbackAndNames) {
  const ImportedProfile imported =
      profile_import({{"basic.ini", "[General]\nName=Gaming\n[Output]\nMode=Advanced\n[AdvOut]\nEncoder=jim_nvenc\n"
                                    "RecEncoder=jim_nvenc\n[SimpleOutput]\nStreamEncoder=x264\nRecEncoder=nvenc\n"},
                      {"streamEncoder.json", R"({"bitrate":6000})"},
                      {"recordEncoder.json", R"({"bitrate":9000})"}});
  SetupPreview only_x264;
  // StreamEncoder "x264" passes here only through the table, which maps it to "obs_x264"; no
  // inventory entry is called "x264".
  check_setup_profile(only_x264, imported, inventory_with_encoders({"obs_x264", "ffmpeg_aac"}));
  EXPECT_EQ(only_x264.profile_name, "Gaming (Korvanel 2)");
  EXPECT_EQ(only_x264.profile_folder, "Gaming (Korvanel 2)");
  ASSERT_EQ(only_x264.profile_files.size(), 1u);  // both encoder files replaced
  EXPECT_EQ(only_x264.profile_files[0].content,
            "[General]\nName=Gaming (Korvanel 2)\n[Output]\nMode=Advanced\n[AdvOut]\nEncoder=obs_x264\n"
            "RecEncoder=obs_x264\n[SimpleOutput]\nStreamEncoder=x264\nRecEncoder=x264\n");
  // The SimpleOutput message comes first because that section is checked first. Encoder and
  // RecEncoder both lack jim_nvenc, yet the identical text is expected once.
  EXPECT_EQ(codes(only_x264.checks),
            (std::vector<std::string>{
                "info/recording_folder: Check the recording folder in OBS Settings > Output.",
                "check/encoder_replaced: This PC has no nvenc encoder, so OBS will use x264 (CPU). Pick your GPU "
                "encoder in Settings > Output.",
                "check/encoder_replaced: This PC has no jim_nvenc encoder, so OBS will use x264 (CPU). Pick your GPU "
                "encoder in Settings > Output."}));

  SetupPreview with_nvenc;
  // "jim_nvenc" satisfies AdvOut directly and the short name "nvenc" through the table, so nothing
  // is swapped, all three files stay and only the recording folder note remains.
  check_setup_profile(with_nvenc, imported, inventory_with_encoders({"obs_x264", "jim_nvenc"}));
  EXPECT_EQ(with_nvenc.profile_files.size(), 3u);
  EXPECT_EQ(with_nvenc.checks.entries().size(), 1u);

  SetupPreview unknown;
  // With no encoder list nothing may be replaced. The GPU encoders are flagged for a manual look,
  // while x264 passes without a message.
  check_setup_profile(unknown, imported, inventory_with_encoders({}));
  EXPECT_EQ(unknown.profile_files.size(), 3u);
  EXPECT_EQ(codes(unknown.checks),
            (std::vector<std::string>{
                "info/recording_folder: Check the recording folder in OBS Settings > Output.",
                "check/encoder_unknown: The profile uses the nvenc encoder. Check it is available on this PC (Settings "
                "> Output).",
                "check/encoder_unknown: The profile uses the jim_nvenc encoder. Check it is available on this PC "
                "(Settings > Output)."}));
}

}  // namespace
}  // namespace kvobsimport
