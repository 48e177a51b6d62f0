/*
 * Checks the wording, merging and storing of Music check results against exact expected texts.
 * Whole diagnoses come from JSON fixtures or short inline strings and go through music_check_run,
 * while the advice, source and recording functions are also called directly with tables of cases.
 * expect_lines compares advice field by field, so a changed word, tone or order of lines fails
 * here. The last tests cover the stale notes, clearing, the search for the Music track and the
 * readiness JSON.
 */
#include "receiver/checks/music_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvchecks {
namespace {

// Written out again because the constants in music_check.cpp sit in an unnamed namespace. A change
// to either text there has to be repeated here.
const std::string kPath = "OBS > Edit > Advanced Audio Properties";
const std::string kNote = " (Your recording's copy of this track isn't verified yet.)";

// Reads from the source tree, so the fixtures are used as checked in and needn't be copied next to
// the test program.
std::string fixture(const char* name) {
  return kvtest::read_file(kvtest::source_dir() + "/receiver/checks/testdata/" + name);
}

// The size is asserted first so that the loop can't index past the end of `got`. ASSERT_EQ leaves
// just this helper, and the calling test carries on. The index printed after a mismatch tells
// which line differs.
void expect_lines(const std::vector<AdviceLine>& got, const std::vector<AdviceLine>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].tone, want[i].tone) << i;
    EXPECT_EQ(got[i].head, want[i].head) << i;
    EXPECT_EQ(got[i].fix, want[i].fix) << i;
  }
}

// First feeds diagnoses that must be ignored, then a good one into the same result, so the final
// generation of 1 also proves that the refused ones stored nothing.
TEST(MusicCheckRun, OnlyTheFinishedDiagnosisIsStored) {
  MusicCheckResult r;
  std::string text = fixture("music_diagnosis_full.json");
  std::string phase3 = text;
  // Nine characters are swapped for nine, so the rest of the text stays as it is. The fixture must
  // spell the member without a space after the colon; otherwise find returns npos and replace
  // throws.
  phase3.replace(phase3.find("\"phase\":4"), 9, "\"phase\":3");
  music_check_run(r, phase3, 7, 42, 9);
  EXPECT_FALSE(r.has_result);
  EXPECT_EQ(r.generation, 0u);
  // In turn: text that isn't JSON, a phase given as a string, a top level that isn't an object,
  // and a good object followed by stray text.
  for (const char* bad : {"not json", "{\"phase\":\"4\"}", "[4]", "{\"phase\":4,\"tracks\":{}} x"}) {
    music_check_run(r, bad, 7, 42, 9);
    EXPECT_FALSE(r.has_result) << bad;
  }
  // Set by hand so the store has something to keep and something to wipe: the undo mask must
  // survive and the old note must go.
  r.undo_mask = 5;
  r.stale_note = "old";
  music_check_run(r, text, 7, 42, 9);
  ASSERT_TRUE(r.has_result);
  EXPECT_EQ(r.stale_note, "");
  EXPECT_EQ(r.undo_mask, 5u);  // storing leaves the undo alone
  EXPECT_EQ(r.generation, 1u);
  EXPECT_EQ(r.sending_generation, 7u);
  EXPECT_EQ(r.obs_generation, 42);
  EXPECT_EQ(r.check_id, 9u);
  EXPECT_EQ(r.source_text, "Checked 'Spotify' (name match) on your Streaming PC. Other music sources: 2.");
  EXPECT_EQ(r.fix_id, 8u);
  EXPECT_EQ(r.fix_tracks, 1u);  // 65: only the six track bits count
  EXPECT_FALSE(r.other);
  // Track lines come first and recording lines after them. Recording track 1 is the live track and
  // is worded from the stream's finding, while track 3 is worded from the masks.
  expect_lines(r.lines,
               {{"ok", "Your stream hears your music (track 1).", ""},
                {"bad", "Your music is on the VOD track (track 2). Twitch will mute or flag your VODs.",
                 "Fix: turn off track 2 on 'Spotify' in " + kPath + "."},
                {"info", "Your recording's track 1 is your stream's sound, so it has music.", ""},
                {"warn", "Your music is on recording track 3.",
                 "Fix (only if that track should have no music): turn off track 3 on 'Spotify' in " + kPath + "."}});
}

// Having no track to report doesn't end the work: the recording check still runs and adds its line
// after the general one.
TEST(MusicCheckRun, WithoutTracksOneLineThenTheRecordingLines) {
  MusicCheckResult r;
  music_check_run(r, fixture("music_diagnosis_no_tracks.json"), 1, 1, 1);
  ASSERT_TRUE(r.has_result);
  EXPECT_EQ(r.source_text, "");  // an ambiguous selection names no source
  EXPECT_EQ(r.fix_id, 0u);
  expect_lines(r.lines, {{"info", "No stream or VOD track could be checked.", "Check your OBS output settings, then try again."},
                         {"info", "Your recording settings couldn't be read, so your recording wasn't checked.", ""}});
}

// Members of the wrong kind must behave as if they were absent, and the diagnosis is still stored
// because its phase is right. A profile of 7 has no "rec", so no recording line follows.
TEST(MusicCheckRun, OddShapesAreReadAsMissing) {
  MusicCheckResult r;
  music_check_run(r, "{\"phase\":4,\"tracks\":{},\"selection\":[],\"profile\":7,\"fix\":\"x\"}", 1, 1, 1);
  ASSERT_TRUE(r.has_result);
  EXPECT_EQ(r.source_text, "");
  EXPECT_EQ(r.fix_id, 0u);
  expect_lines(r.lines, {{"info", "No stream or VOD track could be checked.", "Check your OBS output settings, then try again."}});
  // A diagnosis as large as the reply slot is read like any other.
  std::string big = fixture("music_diagnosis_full.json");
  // The padding goes in before the last two characters, inside the document, so that place must
  // not split a token. The fixture has to be shorter than 12288 bytes: the subtraction is unsigned
  // and would wrap, and insert would then throw.
  big.insert(big.size() - 2, 12288 - big.size(), ' ');
  ASSERT_EQ(big.size(), 12288u);
  MusicCheckResult b;
  music_check_run(b, big, 1, 1, 1);
  EXPECT_TRUE(b.has_result);
  EXPECT_EQ(b.fix_id, 8u);
}

// Covers entries that end up with the same tone, head and fix. They share one line, and the
// recording note appears in it once even if several of them ask for it.
TEST(MusicCheckRun, SameLinesMergeWithTheRecordingNoteOnce) {
  MusicCheckResult r;
  music_check_run(r, fixture("music_diagnosis_merge.json"), 1, 1, 1);
  ASSERT_TRUE(r.has_result);
  // The checked-source text prints the empty name as it stands, while the advice below replaces it
  // with "your music source".
  EXPECT_EQ(r.source_text, "Checked '' (picked automatically).");
  EXPECT_EQ(r.fix_id, 0u);  // an id beyond 32 bits offers no fix
  // The track bits are stored independently of the id, so a refused id doesn't blank them.
  EXPECT_EQ(r.fix_tracks, 1u);
  EXPECT_TRUE(r.other);
  expect_lines(r.lines,
               {{"warn", "'your music source' is muted or at zero in OBS, so nothing could be checked." + kNote,
                 "Fix: unmute it in the OBS Audio Mixer and turn it up, then run the check again."},
                {"ok", "Track 0 is music-free." + kNote, ""}});
}

// Each case puts a different "fix" value into an otherwise minimal diagnosis. The phase alone is
// enough for a result to be stored, so the other members can be left out.
TEST(MusicCheckRun, FixOffer) {
  struct Case {
    const char* fix;
    std::uint32_t id, tracks;
  };
  // 4294967295 is the largest id that still fits. 8589934591 has the same low 32 bits, so a
  // truncating cast would turn it into that very id instead of 0. An id in quotes counts as
  // missing, and an id without tracks is dropped.
  for (const Case& c : std::vector<Case>{{"{\"id\":8,\"tracks\":65}", 8, 1},
                                         {"{\"id\":8,\"tracks\":0}", 0, 0},
                                         {"{\"id\":4294967295,\"tracks\":3}", 4294967295u, 3},
                                         {"{\"id\":8589934591,\"tracks\":3}", 0, 3},
                                         {"{\"id\":\"8\",\"tracks\":3}", 0, 3},
                                         {"{\"tracks\":3}", 0, 3},
                                         {"null", 0, 0}}) {
    MusicCheckResult r;
    music_check_run(r, std::string("{\"phase\":4,\"fix\":") + c.fix + "}", 1, 1, 1);
    EXPECT_EQ(r.fix_id, c.id) << c.fix;
    EXPECT_EQ(r.fix_tracks, c.tracks) << c.fix;
  }
}

// Runs through the known reasons, a missing one and an unknown one, and through selections that
// must give no text.
TEST(MusicSourcesText, StatusReasonAndPlace) {
  struct Case {
    const char* selection;
    std::string text;
  };
  // The first case shows that candidates are counted, not inspected: {} and a numeric name count
  // too, so three entries less the selected one make 2. The lower-case "streaming pc" shows that
  // the place must match exactly, since no place is added for it.
  const std::vector<Case> cases = {
      {"{\"status\":\"selected\",\"selected_name\":\"X\",\"selected_reason\":\"source_name\",\"source_pc\":\"Streaming "
       "PC\",\"ambiguous\":true,\"candidates\":[{\"name\":\"X\"},{},{\"name\":3}]}",
       "Checked 'X' (name match) on your Streaming PC. Other music sources: 2."},
      {"{\"status\":\"selected\",\"selected_name\":\"X\",\"selected_reason\":\"app_capture\",\"source_pc\":\"Gaming PC\"}",
       "Checked 'X' (music app capture)."},
      {"{\"status\":\"selected\",\"selected_name\":\"X\",\"selected_reason\":\"chosen_source\"}",
       "Checked 'X' (your saved choice)."},
      {"{\"status\":\"selected\",\"selected_name\":\"X\",\"selected_reason\":\"korvanel_music\"}",
       "Checked 'X' (Korvanel Music track from your Gaming PC)."},
      {"{\"status\":\"selected\",\"selected_name\":\"X\"}", "Checked 'X' (picked automatically)."},
      {"{\"status\":\"selected\",\"selected_name\":\"X\",\"selected_reason\":\"hunch\",\"source_pc\":\"streaming pc\"}",
       "Checked 'X' (hunch)."},
      {"{\"status\":\"chosen_source_unavailable\",\"selected_name\":\"X\"}", ""},
      {"\"selected\"", ""},
  };
  for (const Case& c : cases) {
    const kvobsimport::Json d = kvobsimport::json_parse(std::string("{\"selection\":") + c.selection + "}");
    EXPECT_EQ(music_sources_text(d), c.text) << c.selection;
  }
}

// Sets what the advice is worded from. recording_pending keeps its default because
// music_routing_advice doesn't read it; vod_track_check handles the note afterwards.
TrackFinding finding(int track, bool live, bool prot, bool vod, std::string name = "Spotify") {
  TrackFinding t;
  t.track = track;
  t.live = live;
  t.is_protected = prot;
  t.vod = vod;
  t.source_name = std::move(name);
  return t;
}

// Calls the wording function directly, with a case for each finding it knows and, where the flags
// change the answer, for each of the branches.
TEST(MusicRoutingAdvice, EveryRow) {
  struct Case {
    const char* finding;
    TrackFinding t;
    AdviceLine line;
  };
  const std::string s = "'Spotify'";
  const std::string doubled_head = "Another source also carries your music to ";
  // In "doubled", track 1 is both live and protected and still gets "warn", so being live
  // outweighs being protected. "Heard" with a capital is treated as unknown, like "loud" and the
  // empty finding, because the comparison is exact.
  const std::vector<Case> cases = {
      {"heard", finding(1, true, false, false), {"ok", "Your stream hears your music (track 1).", ""}},
      {"heard", finding(3, false, false, false), {"info", "Your music is on track 3.", ""}},
      {"music_on_protected", finding(2, false, true, true),
       {"bad", "Your music is on the VOD track (track 2). Twitch will mute or flag your VODs.",
        "Fix: turn off track 2 on " + s + " in " + kPath + "."}},
      {"music_on_protected", finding(4, false, true, false),
       {"bad", "Your music is on track 4, which should stay music-free.", "Fix: turn off track 4 on " + s + " in " + kPath + "."}},
      {"clean", finding(2, false, true, true), {"ok", "Your VOD is music-free.", ""}},
      {"clean", finding(5, false, true, false), {"ok", "Track 5 is music-free.", ""}},
      {"missing", finding(1, true, false, false),
       {"bad", "Your music isn't reaching your stream (track 1).", "Fix: turn on track 1 for " + s + " in " + kPath + "."}},
      {"missing", finding(2, false, true, true),
       {"bad", "Your music isn't reaching your VOD track (track 2).", "Fix: turn on track 2 for " + s + " in " + kPath + "."}},
      {"missing", finding(6, false, false, false),
       {"bad", "Your music isn't reaching track 6.", "Fix: turn on track 6 for " + s + " in " + kPath + "."}},
      {"doubled", finding(2, false, true, true),
       {"bad", doubled_head + "your VOD track (track 2) (often Desktop Audio).",
        "Fix: in " + kPath + ", turn off track 2 on that other source, and on " + s + " if it is ticked there."}},
      {"doubled", finding(1, true, true, false),
       {"warn", doubled_head + "your stream (track 1) (often Desktop Audio).",
        "Fix: in " + kPath + ", turn off track 1 on that other source, or mute it."}},
      {"doubled", finding(3, false, false, false),
       {"warn", doubled_head + "track 3 (often Desktop Audio).",
        "Fix: in " + kPath + ", turn off track 3 on that other source, or mute it."}},
      {"muted", finding(1, true, false, false),
       {"warn", s + " is muted or at zero in OBS, so nothing could be checked.",
        "Fix: unmute it in the OBS Audio Mixer and turn it up, then run the check again."}},
      {"monitor_only", finding(1, true, false, false),
       {"bad", s + " is set to Monitor Only, so viewers never hear it.",
        "Fix: in " + kPath + ", set Audio Monitoring to \"Monitor and Output\"."}},
      {"monitoring_loop", finding(2, false, true, true),
       {"warn", "Your music comes back into your VOD track (track 2) through Desktop Audio because OBS monitors it.",
        "Fix: set OBS > Settings > Audio > Monitoring Device to a different output, or turn off monitoring for " + s + "."}},
      {"silent_capture", finding(1, true, false, false, "your music source"),
       {"warn", "We heard nothing from 'your music source' while your music was playing.",
        "Fix: check that 'your music source' captures your music app or device, then run the check again."}},
      {"fallback", finding(1, true, false, false),
       {"warn", "The check paused because your Gaming PC's audio capture changed.", "Run the check again."}},
      {"conflicting_layout", finding(1, true, true, true),
       {"bad", "Your stream and your VOD use the same track (track 1), so the VOD can't stay music-free.",
        "Fix: in OBS > Settings > Output > Streaming, pick a different Twitch VOD Track."}},
      {"retry", finding(1, true, false, false),
       {"warn", "Not enough music to decide for your stream (track 1).",
        "Fix: play music when asked, pause it when asked, then run the check again."}},
      {"unverified", finding(2, false, false, false), {"info", "Track 2 wasn't measured in this build (Preview).", ""}},
      {"loud", finding(4, false, false, false),
       {"info", "Track 4: this version doesn't know the result \"loud\" yet.", "Update Korvanel on your Gaming PC to read it."}},
      {"Heard", finding(1, true, false, false),
       {"info", "Track 1: this version doesn't know the result \"Heard\" yet.", "Update Korvanel on your Gaming PC to read it."}},
      {"", finding(0, false, false, false),
       {"info", "Track 0: this version doesn't know the result \"\" yet.", "Update Korvanel on your Gaming PC to read it."}},
  };
  for (const Case& c : cases) {
    // Names the finding and track in a failure message; the line index from expect_lines would be
    // 0 in every case here.
    SCOPED_TRACE(std::string(c.finding) + " track " + std::to_string(c.t.track));
    // Both sides are wrapped as one-element lists so the same field-by-field comparison can be
    // used.
    expect_lines({music_routing_advice(c.finding, c.t)}, {c.line});
  }
}

// Takes the inside of a JSON object without its braces, so cases can be joined from pieces. The
// source name is fixed, and the fix texts expected below quote it.
std::vector<AdviceLine> recording(const std::string& members) {
  const kvobsimport::Json d = kvobsimport::json_parse("{" + members + "}");
  std::vector<AdviceLine> lines;
  recording_music_check(d, "Spotify", lines);
  return lines;
}

TEST(RecordingMusicCheck, Cases) {
  // Two versions of the same live track, one with music and one without. The finding on this entry
  // decides whether the stream, and so a recording of it, counts as having music.
  const std::string live_heard = "\"tracks\":[{\"track\":1,\"live\":true,\"finding\":\"heard\"}]";
  const std::string live_clean = "\"tracks\":[{\"track\":1,\"live\":true,\"finding\":\"clean\"}]";
  const AdviceLine same_music{"warn", "Your recording uses the same sound as your stream, so it has music.",
                              "Fix (only if the recording should have no music): in OBS > Settings > Output, use "
                              "Advanced mode and give the recording its own track."};
  const AdviceLine same{"info", "Your recording uses the same sound as your stream.", ""};
  const AdviceLine others{"info", "Your recording's other tracks weren't checked.",
                          "Update Korvanel on your Streaming PC to check your recording's other tracks."};
  // Builds the expected warning for a track other than the live one, the kind that is decided by
  // the music mask.
  auto music_on = [](int z) {
    return AdviceLine{"warn", "Your music is on recording track " + std::to_string(z) + ".",
                      "Fix (only if that track should have no music): turn off track " + std::to_string(z) +
                          " on 'Spotify' in " + kPath + "."};
  };
  struct Case {
    const char* what;
    std::string members;
    std::vector<AdviceLine> lines;
  };
  // Mask values follow bit n-1: music 4 is track 3, music 8 is track 4 and clean 2 is track 2.
  // With recording tracks 1, 2 and 5, track 5 would need the value 16, which neither mask has, so
  // it couldn't be checked; the clean live track 1 gets no line. Of the odd entries, 0 and 7 are
  // out of range, "2" is a string and 2.5 isn't whole, which leaves track 4. With one mask
  // missing, the music bit of track 2 is not used.
  const std::vector<Case> cases = {
      {"no layout", "\"profile\":{\"live_track\":1}," + live_heard, {}},
      {"unverified", "\"profile\":{\"rec\":\"unverified\"}," + live_heard,
       {{"info", "Your recording settings couldn't be read, so your recording wasn't checked.", ""}}},
      {"same as stream with music", "\"profile\":{\"rec\":\"same_as_stream\",\"live_track\":1}," + live_heard, {same_music}},
      {"same as stream, clean", "\"profile\":{\"rec\":\"same_as_stream\",\"live_track\":1}," + live_clean, {same}},
      {"one track equal to live", "\"profile\":{\"rec\":\"tracks\",\"live_track\":1,\"rec_tracks\":[1]}," + live_heard,
       {same_music}},
      {"masks present",
       "\"profile\":{\"rec\":\"tracks\",\"live_track\":1,\"rec_tracks\":[1,3]},\"rec_music_mask\":4,\"rec_clean_mask\":0," +
           live_heard,
       {{"info", "Your recording's track 1 is your stream's sound, so it has music.", ""}, music_on(3)}},
      {"clean and unknown tracks",
       "\"profile\":{\"rec\":\"tracks\",\"live_track\":1,\"rec_tracks\":[1,2,5]},\"rec_music_mask\":0,"
       "\"rec_clean_mask\":2," + live_clean,
       {{"ok", "No music heard on recording track 2.", ""},
        {"info", "Recording track 5 couldn't be checked.", "Talk or let game sound play when asked, then run the check again."}}},
      {"masks absent", "\"profile\":{\"rec\":\"tracks\",\"live_track\":1,\"rec_tracks\":[1,2,3]}," + live_heard,
       {{"info", "Your recording's track 1 is your stream's sound, so it has music.", ""}, others}},
      {"one mask only", "\"profile\":{\"rec\":\"tracks\",\"live_track\":1,\"rec_tracks\":[2]},\"rec_music_mask\":2," + live_heard,
       {others}},
      {"odd entries skipped",
       "\"profile\":{\"rec\":\"tracks\",\"live_track\":1,\"rec_tracks\":[0,7,\"2\",2.5,4]},\"rec_music_mask\":8,"
       "\"rec_clean_mask\":0," + live_heard,
       {music_on(4)}},
      {"the last live entry decides",
       "\"profile\":{\"rec\":\"single\",\"live_track\":2,\"rec_tracks\":[2]},\"tracks\":[{\"live\":true,\"finding\":"
       "\"heard\"},{\"live\":true,\"finding\":\"missing\"}]",
       {same}},
  };
  for (const Case& c : cases) {
    // The cases differ by small pieces of JSON, so the label is what tells them apart in a
    // failure.
    SCOPED_TRACE(c.what);
    expect_lines(recording(c.members), c.lines);
  }
}

// One result goes through its whole life: empty, current, stale, stored again, cancelled and
// cleared. The steps build on each other, so their order matters.
TEST(MusicCheckStale, GenerationsClearAndCancel) {
  MusicCheckResult r;
  check_stale_text(r, 9, 9);
  EXPECT_EQ(r.stale_note, "");  // nothing stored: nothing to mark
  music_check_run(r, fixture("music_diagnosis_full.json"), 7, 42, 9);
  // Zeros mean that the current values aren't known, and 7 and 42 equal the stored ones, so
  // neither call may set a note.
  check_stale_text(r, 0, 0);
  check_stale_text(r, 7, 42);
  EXPECT_EQ(r.stale_note, "");
  // The sending value of 0 is skipped, which leaves the changed OBS generation, 43 against 42, as
  // the reason.
  check_stale_text(r, 0, 43);
  EXPECT_EQ(r.stale_note, "Your scene or settings in OBS changed since this check. Run it again on your Gaming PC.");
  check_stale_text(r, 8, 42);  // a note once set stays
  EXPECT_EQ(r.stale_note, "Your scene or settings in OBS changed since this check. Run it again on your Gaming PC.");
  // Storing again removes the note; without this the next check would return early and keep the
  // OBS text.
  music_check_run(r, fixture("music_diagnosis_full.json"), 7, 42, 9);
  // Both values differ now, and the sending restart is the one that gets reported.
  check_stale_text(r, 8, 43);
  EXPECT_EQ(r.stale_note, "Korvanel restarted sending since this check. Run it again on your Gaming PC.");

  music_check_run(r, fixture("music_diagnosis_full.json"), 7, 42, 9);
  // The stored result belongs to check 9, so cancelling check 10 must leave it alone.
  music_check_cancelled(r, 10);
  EXPECT_EQ(r.stale_note, "");
  music_check_cancelled(r, 9);
  EXPECT_EQ(r.stale_note, "Your Gaming PC says this result is out of date. Run the check again on your Gaming PC.");

  r.undo_mask = 2;
  // Taken just before the clear, so the last expectation measures the effect of that call alone:
  // three stores have brought the counter to 3, and the clear makes it 4.
  const std::uint32_t g = r.generation;
  music_check_clear(r);
  EXPECT_FALSE(r.has_result);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.source_text, "");
  EXPECT_EQ(r.stale_note, "");
  EXPECT_EQ(r.fix_id, 0u);
  EXPECT_EQ(r.undo_mask, 2u);
  EXPECT_EQ(r.generation, g + 1);
}

// Builds a card layout as raw bytes, the form music_track_index reads. It takes at most eight
// entries, because entry i is written to slot i + 1 of nine. Unused slots stay zero.
std::array<std::array<char, 16>, 9> layout(std::vector<std::array<std::int32_t, 4>> entries) {
  std::array<std::array<char, 16>, 9> out{};
  const std::int32_t head[4] = {1, static_cast<std::int32_t>(entries.size()), 0, 0};
  std::memcpy(out[0].data(), head, sizeof head);
  // Sixteen bytes are the four int32 values of an entry, which fill one slot exactly.
  for (std::size_t i = 0; i < entries.size(); ++i) std::memcpy(out[i + 1].data(), entries[i].data(), 16);
  return out;
}

// The second layout has its Music role, 4, on stream index 2, and that index is what comes back.
// With three Music entries the result is still -2, not a count.
TEST(MusicCheckReadiness, CodesNotesAndTrack) {
  EXPECT_EQ(music_track_index(layout({})), -1);
  EXPECT_EQ(music_track_index(layout({{1, 48000, 2, 1}, {2, 48000, 2, 4}})), 2);
  EXPECT_EQ(music_track_index(layout({{1, 48000, 2, 4}, {2, 48000, 2, 4}, {3, 48000, 2, 4}})), -2);
  // Passes a real track number with a code that isn't ready, to show that -1 is written in its
  // place.
  EXPECT_EQ(music_check_json(k_music_not_sending, 2),
            "{\"music_check\":\"not_sending\",\"music_note\":\"Start sending from your Gaming PC to run Music check "
            "(Preview).\",\"music_track\":-1}");
  EXPECT_EQ(music_check_json(k_music_no_track, -1),
            "{\"music_check\":\"no_music_track\",\"music_note\":\"Pick your music app, then choose Music on its own "
            "track.\",\"music_track\":-1}");
  // The -2 for two Music tracks must not reach the panel; the word carries that fact and the
  // number reads -1.
  EXPECT_EQ(music_check_json(k_music_two_tracks, -2),
            "{\"music_check\":\"two_music_tracks\",\"music_note\":\"Two tracks are marked Music. Keep one Music track "
            "to run Music check (Preview).\",\"music_track\":-1}");
  // Ready is the one state here with an empty note and a real track number.
  EXPECT_EQ(music_check_json(k_music_ready, 2), "{\"music_check\":\"ready\",\"music_note\":\"\",\"music_track\":2}");
}

}  // namespace
}  // namespace kvchecks
