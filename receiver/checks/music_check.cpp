/*
 * Turns the plug-in's JSON diagnosis into sentences for the streamer and keeps the latest result
 * in a shared record guarded by a mutex. music_check_run drives the path: it parses the text,
 * accepts phase 4, lets vod_track_check word and merge the track lines (recording_music_check adds
 * its own at the end), then stores everything under the lock in one go. A stored result can later
 * be cleared or given a stale note, and the first note stays until the next store or clear.
 * Separately, the card layout is searched for the Music track, and a readiness code becomes a
 * small JSON object.
 */
#include "receiver/checks/music_check.h"

#include <cstring>

namespace kvchecks {

namespace {

using kvobsimport::Json;

// The leading space belongs to the text: the note is appended straight to a finished head, and
// vod_track_check compares heads against the same concatenation when it merges lines.
constexpr std::string_view k_recording_note = " (Your recording's copy of this track isn't verified yet.)";
constexpr const char* k_path = "OBS > Edit > Advanced Audio Properties";

// An integer as the JSON reader gives it (decimal digits only), within `most`.
bool int_of(const Json& v, std::uint64_t most, std::uint64_t& out) {
  // Parsed into a local first, so `out` keeps its old value when the number is missing, malformed
  // or above `most`.
  std::uint64_t n = 0;
  if (!v.as_int(n) || n > most) return false;
  out = n;
  return true;
}

// A zero in the JSON and an unreadable or too large number look the same to the caller, so this
// suits members where 0 can stand for "none".
std::uint64_t int_or_0(const Json& v, std::uint64_t most) {
  std::uint64_t n = 0;
  return int_of(v, most, n) ? n : 0;
}

bool truth(const Json& v) { return v.as_bool(); }

// The selection's status is not looked at here, so the advice can name a source even when
// music_sources_text returns nothing. An absent or empty name falls back to a generic phrase.
std::string source_name_of(const Json& d) {
  const Json& sel = d.member("selection");
  std::string name = sel.kind == Json::k_object ? sel.member("selected_name").as_string() : std::string();
  return name.empty() ? "your music source" : name;
}

}  // namespace

MusicCheckResult& music_check_result() {
  static MusicCheckResult* r = new MusicCheckResult;  // panel threads may still read it at exit
  return *r;
}

// An unknown reason is shown word for word, so a plug-in that sends a new one still gets a
// readable line: "hunch" ends up as "(hunch)".
std::string music_source_choice(std::string_view reason) {
  if (reason == "source_name") return "name match";
  if (reason == "app_capture") return "music app capture";
  if (reason == "chosen_source") return "your saved choice";
  if (reason == "korvanel_music") return "Korvanel Music track from your Gaming PC";
  if (reason.empty()) return "picked automatically";
  return std::string(reason);
}

// Returns an empty string unless a source was really selected; a selection that isn't an object
// counts as none.
std::string music_sources_text(const Json& d) {
  const Json& sel = d.member("selection");
  if (sel.kind != Json::k_object || sel.member("status").as_string() != "selected") return {};
  std::string text = "Checked '" + sel.member("selected_name").as_string() + "' (" +
                     music_source_choice(sel.member("selected_reason").as_string()) + ")";
  if (sel.member("source_pc").as_string() == "Streaming PC") text += " on your Streaming PC";
  if (truth(sel.member("ambiguous"))) {
    const Json& c = sel.member("candidates");
    // The candidate list includes the selected source, so one is taken off: three candidates read
    // as "Other music sources: 2". The zero case is handled apart because n is unsigned and 0 - 1
    // would wrap to a huge number.
    const std::size_t n = c.kind == Json::k_array ? c.size() : 0;
    text += ". Other music sources: " + std::to_string(n == 0 ? 0 : n - 1);
  }
  return text + ".";
}

// The live test comes first, so a track that is both the stream and the VOD track is worded as the
// stream.
std::string track_name_text(const TrackFinding& t) {
  const std::string n = std::to_string(t.track);
  if (t.live) return "your stream (track " + n + ")";
  if (t.vod) return "your VOD track (track " + n + ")";
  return "track " + n;
}

// Findings are matched exactly, including case, and an unknown word falls through to the last
// line, which quotes it. The tone and fix texts matter beyond display: vod_track_check merges
// lines by comparing them.
AdviceLine music_routing_advice(std::string_view f, const TrackFinding& t) {
  const std::string n = std::to_string(t.track);
  const std::string s = "'" + t.source_name + "'";
  const std::string p = k_path;
  const std::string name = track_name_text(t);
  if (f == "heard") {
    if (t.live) return {"ok", "Your stream hears your music (track " + n + ").", ""};
    return {"info", "Your music is on track " + n + ".", ""};
  }
  if (f == "music_on_protected") {
    const std::string fix = "Fix: turn off track " + n + " on " + s + " in " + p + ".";
    if (t.vod)
      return {"bad", "Your music is on the VOD track (track " + n + "). Twitch will mute or flag your VODs.", fix};
    return {"bad", "Your music is on track " + n + ", which should stay music-free.", fix};
  }
  if (f == "clean") {
    if (t.vod) return {"ok", "Your VOD is music-free.", ""};
    return {"ok", "Track " + n + " is music-free.", ""};
  }
  if (f == "missing")
    return {"bad", "Your music isn't reaching " + name + ".", "Fix: turn on track " + n + " for " + s + " in " + p + "."};
  if (f == "doubled") {
    const std::string head = "Another source also carries your music to " + name + " (often Desktop Audio).";
    // A protected track should carry no music at all, so both sources have to be switched off
    // there. A live track, even a protected one, should keep the music once, so it gets the milder
    // tone and loses just the extra copy.
    if (t.is_protected && !t.live)
      return {"bad", head,
              "Fix: in " + p + ", turn off track " + n + " on that other source, and on " + s + " if it is ticked there."};
    return {"warn", head, "Fix: in " + p + ", turn off track " + n + " on that other source, or mute it."};
  }
  if (f == "muted")
    return {"warn", s + " is muted or at zero in OBS, so nothing could be checked.",
            "Fix: unmute it in the OBS Audio Mixer and turn it up, then run the check again."};
  if (f == "monitor_only")
    return {"bad", s + " is set to Monitor Only, so viewers never hear it.",
            "Fix: in " + p + ", set Audio Monitoring to \"Monitor and Output\"."};
  if (f == "monitoring_loop")
    return {"warn", "Your music comes back into " + name + " through Desktop Audio because OBS monitors it.",
            "Fix: set OBS > Settings > Audio > Monitoring Device to a different output, or turn off monitoring for " +
                s + "."};
  if (f == "silent_capture")
    return {"warn", "We heard nothing from " + s + " while your music was playing.",
            "Fix: check that " + s + " captures your music app or device, then run the check again."};
  if (f == "fallback") return {"warn", "The check paused because your Gaming PC's audio capture changed.", "Run the check again."};
  if (f == "conflicting_layout")
    return {"bad", "Your stream and your VOD use the same track (track " + n + "), so the VOD can't stay music-free.",
            "Fix: in OBS > Settings > Output > Streaming, pick a different Twitch VOD Track."};
  if (f == "retry")
    return {"warn", "Not enough music to decide for " + name + ".",
            "Fix: play music when asked, pause it when asked, then run the check again."};
  if (f == "unverified") return {"info", "Track " + n + " wasn't measured in this build (Preview).", ""};
  return {"info", "Track " + n + ": this version doesn't know the result \"" + std::string(f) + "\" yet.",
          "Update Korvanel on your Gaming PC to read it."};
}

// Appends to `lines` after the track advice. An absent "rec" adds nothing, while "unverified" adds
// one line and ends the check.
void recording_music_check(const Json& d, const std::string& source, std::vector<AdviceLine>& lines) {
  const Json& profile = d.member("profile");
  const std::string rec = profile.member("rec").as_string();
  if (rec.empty()) return;
  if (rec == "unverified") {
    lines.push_back({"info", "Your recording settings couldn't be read, so your recording wasn't checked.", ""});
    return;
  }
  // An unreadable live track becomes 0. Recording tracks are kept from 1 up, so that 0 can't match
  // one of them by accident.
  const std::uint64_t live = int_or_0(profile.member("live_track"), 0xFFFFFFFFull);
  std::vector<std::uint64_t> rec_tracks;
  const Json& rt = profile.member("rec_tracks");
  if (rt.kind == Json::k_array)
    for (const Json& e : rt.values) {
      std::uint64_t z = 0;
      // The range 1 to 6 also protects the shift further down: z - 1 stays within 0 to 5. Entries
      // outside it, or that aren't whole numbers, are dropped without a line.
      if (int_of(e, 6, z) && z >= 1) rec_tracks.push_back(z);
    }
  bool stream_music = false;
  const Json& tracks = d.member("tracks");
  if (tracks.kind == Json::k_array)
    for (const Json& e : tracks.values)
      if (e.kind == Json::k_object && truth(e.member("live"))) {
        const std::string f = e.member("finding").as_string();
        // Plain assignment, so with several live entries the last one decides.
        // "conflicting_layout" counts as music in the stream too.
        stream_music = f == "heard" || f == "doubled" || f == "conflicting_layout";
      }
  // A recording made of just the live track is the same sound as the stream, whatever "rec" says,
  // so the masks aren't needed for it.
  if (rec == "same_as_stream" || (rec_tracks.size() == 1 && rec_tracks[0] == live)) {
    if (stream_music)
      lines.push_back({"warn", "Your recording uses the same sound as your stream, so it has music.",
                       "Fix (only if the recording should have no music): in OBS > Settings > Output, use Advanced "
                       "mode and give the recording its own track."});
    else
      lines.push_back({"info", "Your recording uses the same sound as your stream.", ""});
    return;
  }
  std::uint64_t music_mask = 0, clean_mask = 0;
  // Both masks must be readable. With one alone, a clear bit could mean either "no music" or "not
  // measured", so the tracks other than the live one are reported as unchecked instead.
  const bool masks = d.member("rec_music_mask").as_int(music_mask) && d.member("rec_clean_mask").as_int(clean_mask);
  bool unchecked = false;
  for (std::uint64_t z : rec_tracks) {
    // Track n uses bit n-1, as in fix_tracks: track 3 is bit 2, value 4.
    const std::uint64_t bit = 1ull << (z - 1);
    const std::string zt = std::to_string(z);
    // The live track is judged by its stream finding before the masks are consulted, and it gets
    // no line when no music was found there.
    if (z == live) {
      if (stream_music) lines.push_back({"info", "Your recording's track " + zt + " is your stream's sound, so it has music.", ""});
    } else if (!masks) {
      // Remembered here and reported once after the loop, so three unmeasured tracks don't give
      // three equal lines.
      unchecked = true;
    } else if (music_mask & bit) {
      lines.push_back({"warn", "Your music is on recording track " + zt + ".",
                       "Fix (only if that track should have no music): turn off track " + zt + " on '" + source +
                           "' in OBS > Edit > Advanced Audio Properties."});
    } else if (clean_mask & bit) {
      lines.push_back({"ok", "No music heard on recording track " + zt + ".", ""});
    } else {
      lines.push_back({"info", "Recording track " + zt + " couldn't be checked.",
                       "Talk or let game sound play when asked, then run the check again."});
    }
  }
  if (unchecked)
    lines.push_back({"info", "Your recording's other tracks weren't checked.",
                     "Update Korvanel on your Streaming PC to check your recording's other tracks."});
}

// Words one line per entry of "tracks", folding equal ones together, then appends the recording
// lines, which take no part in the merging.
std::vector<AdviceLine> vod_track_check(const Json& d) {
  std::vector<AdviceLine> lines;
  const std::string source = source_name_of(d);
  const std::uint64_t vod_track = int_or_0(d.member("profile").member("vod_track"), 0xFFFFFFFFull);
  const Json& tracks = d.member("tracks");
  bool any = false;
  if (tracks.kind == Json::k_array)
    for (const Json& e : tracks.values) {
      TrackFinding t;
      // The limit is the largest int32, so the cast can't change the value. A missing or bad
      // number is worded as track 0.
      t.track = static_cast<std::int32_t>(int_or_0(e.member("track"), 0x7FFFFFFF));
      t.live = truth(e.member("live"));
      t.is_protected = truth(e.member("protected"));
      // The profile's VOD track counts as such only when the entry is also marked protected. The
      // test for 0 keeps an unknown VOD track from matching an entry whose own number was
      // unreadable.
      t.vod = t.is_protected && vod_track != 0 && vod_track == static_cast<std::uint64_t>(t.track);
      t.recording_pending = truth(e.member("recording_pending_mask"));
      t.source_name = source;
      AdviceLine line = music_routing_advice(e.member("finding").as_string(), t);
      any = true;
      bool merged = false;
      for (AdviceLine& old : lines) {
        if (old.tone != line.tone || old.fix != line.fix) continue;
        // Taken before old.head changes. Two equal heads, the second one pending, give one line
        // with the note; a third such entry then matches through the noted form and adds nothing,
        // so the note appears once.
        const bool exact = old.head == line.head;
        if (!exact && old.head != line.head + std::string(k_recording_note)) continue;
        if (t.recording_pending && exact) old.head += k_recording_note;
        merged = true;
        break;
      }
      if (merged) continue;
      // Added after the search because the comparison above needs the bare head.
      if (t.recording_pending) line.head += k_recording_note;
      lines.push_back(std::move(line));
    }
  if (!any)
    lines.push_back({"info", "No stream or VOD track could be checked.", "Check your OBS output settings, then try again."});
  recording_music_check(d, source, lines);
  return lines;
}

// The slow work, parsing and wording, is done before the lock is taken. An early return or an
// exception on the way leaves the stored result and its generation untouched.
void music_check_run(MusicCheckResult& r, std::string_view text, std::uint32_t sending_generation,
                     std::int32_t obs_generation, std::uint32_t check_id) {
  try {
    const Json d = kvobsimport::json_try_parse(text);
    if (d.kind != Json::k_object) return;
    std::uint64_t phase = 0;
    if (!d.member("phase").as_int(phase) || phase != 4) return;
    std::string source = music_sources_text(d);
    std::vector<AdviceLine> lines = vod_track_check(d);
    const Json& fix = d.member("fix");
    // The mask is cut to six track bits rather than rejected when higher bits are set: 67 becomes
    // 3.
    const std::uint32_t tracks = static_cast<std::uint32_t>(int_or_0(fix.member("tracks"), UINT64_MAX) & 0x3F);
    std::uint64_t id = 0;
    // 0 means there is no fix to offer. An id without tracks is dropped, and one beyond 32 bits is
    // refused, since truncating it would name a different fix.
    const std::uint32_t fix_id =
        tracks != 0 && int_of(fix.member("id"), 0xFFFFFFFFull, id) ? static_cast<std::uint32_t>(id) : 0;
    const bool other = truth(fix.member("other"));
    // From here on there are just moves, plain assignments and a clear, so readers who take the
    // mutex see either the old result or the whole new one.
    std::lock_guard<std::mutex> l(r.mutex);
    r.has_result = true;
    r.source_text = std::move(source);
    r.lines = std::move(lines);
    r.sending_generation = sending_generation;
    r.obs_generation = obs_generation;
    r.check_id = check_id;
    r.stale_note.clear();
    r.fix_id = fix_id;
    r.fix_tracks = tracks;
    r.other = other;
    ++r.generation;
  } catch (const std::exception&) {
    // Building failed part-way (memory): the stored result stays as it was.
  }
}

// has_result turns off the stale checks, and fix_id 0 withdraws the offer; the generations and
// check_id keep their last values. Raising the generation lets a reader notice that the result
// went away.
void music_check_clear(MusicCheckResult& r) {
  std::lock_guard<std::mutex> l(r.mutex);
  r.has_result = false;
  r.source_text.clear();
  r.lines.clear();
  r.stale_note.clear();
  r.fix_id = 0;
  ++r.generation;
}

// An id of 0 matches no check, and an existing note is kept. The generation isn't raised, so a new
// note can't be noticed from that counter.
void music_check_cancelled(MusicCheckResult& r, std::uint32_t check_id) {
  std::lock_guard<std::mutex> l(r.mutex);
  if (check_id != 0 && r.has_result && r.check_id == check_id && r.stale_note.empty())
    r.stale_note = "Your Gaming PC says this result is out of date. Run the check again on your Gaming PC.";
}

// Doesn't lock: std::mutex isn't recursive, and the caller already holds it. A current value of 0
// is not compared, and a sending restart takes precedence when both values changed.
void check_stale_text(MusicCheckResult& r, std::uint32_t sending_now, std::int32_t obs_now) {
  if (!r.has_result || !r.stale_note.empty()) return;
  if (sending_now != 0 && sending_now != r.sending_generation)
    r.stale_note = "Korvanel restarted sending since this check. Run it again on your Gaming PC.";
  else if (obs_now != 0 && obs_now != r.obs_generation)
    r.stale_note = "Your scene or settings in OBS changed since this check. Run it again on your Gaming PC.";
}

std::int32_t music_track_index(const std::array<std::array<char, 16>, 9>& layout) {
  std::int32_t head[4];
  std::memcpy(head, layout[0].data(), sizeof head);
  // The count comes from the record itself, so it is clamped to the eight entries that follow the
  // head; the loop reads layout[i + 1].
  const std::int32_t count = head[1] < 0 ? 0 : head[1] > 8 ? 8 : head[1];
  std::int32_t found = -1;
  for (std::int32_t i = 0; i < count; ++i) {
    std::int32_t e[4];
    std::memcpy(e, layout[static_cast<std::size_t>(i) + 1].data(), sizeof e);
    if (e[3] != 4) continue;
    // Stops at the second Music entry, so three of them also give -2.
    if (found != -1) return -2;
    found = e[0];
  }
  return found;
}

std::string music_check_readiness(int code) {
  switch (code) {
    case k_music_not_sending: return "Start sending from your Gaming PC to run Music check (Preview).";
    case k_music_no_track: return "Pick your music app, then choose Music on its own track.";
    case k_music_two_tracks: return "Two tracks are marked Music. Keep one Music track to run Music check (Preview).";
    default: return {};
  }
}

std::string music_check_json(int code, std::int32_t track_index) {
  const char* word = code == k_music_not_sending ? "not_sending"
                     : code == k_music_no_track  ? "no_music_track"
                     : code == k_music_two_tracks ? "two_music_tracks"
                                                  : "ready";
  std::string note;
  // Escaping quotes and backslashes is enough because the notes are fixed texts without control
  // characters.
  for (char c : music_check_readiness(code)) {
    if (c == '"' || c == '\\') note += '\\';
    note += c;
  }
  // The track number is given in the ready state alone; with another code it is -1, whatever the
  // caller passed in.
  return std::string("{\"music_check\":\"") + word + "\",\"music_note\":\"" + note +
         "\",\"music_track\":" + std::to_string(code == k_music_ready ? track_index : -1) + "}";
}

}  // namespace kvchecks
