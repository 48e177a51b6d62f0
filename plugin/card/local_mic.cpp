/*
 * Sets a mic's sync offset in OBS, takes it back, and keeps the saved record in line with it.
 * mic_apply and mic_undo write the record first and touch the mic second. A change that starts
 * from an effective 0 runs as a step: the mic goes to 1 ns, two unmuted packets queue
 * mic_step_commit, and that sets the target. The audio and tick callbacks only queue tasks for the
 * UI thread, each carrying the step's generation, so a task that outlives its step does nothing.
 * Steps finish in mic_step_end, whether they commit, time out or are called off.
 */
#include <obs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "plugin/card/json_text.h"
#include "plugin/card/local_ops.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/plugin_log.h"

namespace kvcard {
namespace {

constexpr char kSave[] = "Couldn't save Korvanel's settings in OBS, so nothing was changed.";
constexpr char kRead[] = "Couldn't read Korvanel's saved settings in OBS, so nothing was changed. Try again, or restart OBS.";
constexpr std::int64_t kNsPerMs = 1'000'000;

// The generation itself travels in the pointer, so nothing is allocated or freed for a callback,
// and the pointer must not be dereferenced.
void* gen_param(std::uint32_t generation) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(generation)); }
std::uint32_t gen_of(void* param) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(param)); }

// OBS's audio thread, every packet of the mic: only atomics, no allocation, no lock. A muted
// packet is no sound.
void mic_step_audio(void* param, obs_source_t*, const struct audio_data*, bool muted) {
  kvplugin::from_obs("the mic step's mic audio", [&] {
    MicStep& step = local_delay().step;
    if (muted || gen_of(param) != step.generation.load()) return;
    // fetch_add returns the count before the addition, so the first packet sees 1 and the second
    // 2.
    const std::uint32_t seen = step.packets.fetch_add(1) + 1;
    std::uint32_t idle = 0;
    // The exchange from 0 to 1 succeeds once per step, so packets after the second queue nothing
    // more. The last argument, false, keeps the audio thread from waiting for the task.
    if (seen >= 2 && step.commit_queued.compare_exchange_strong(idle, 1))
      obs_queue_task(
          OBS_TASK_UI,
          [](void* p) {
            kvplugin::from_obs("the mic step's commit", [p] { local_delay().mic_step_commit(gen_of(p)); });
          },
          gen_param(step.generation.load()), false);
  });
}

// OBS's video tick: queues the timeout once the mic stayed silent for 3 s.
void mic_step_tick(void* param, float) {
  kvplugin::from_obs("the mic step's tick", [&] {
    LocalDelay& l = local_delay();
    MicStep& step = l.step;
    if (gen_of(param) != step.generation.load()) return;
    // Only time is tested here, and strictly: at exactly 3 s the step still runs. A commit made in
    // time removes this callback through mic_step_end.
    if (l.now_ns() - step.started_ns.load() <= kMicStepTimeoutNs) return;
    std::uint32_t idle = 0;
    if (step.timeout_queued.compare_exchange_strong(idle, 1))
      obs_queue_task(
          OBS_TASK_UI,
          [](void* p) {
            kvplugin::from_obs("the mic step's time limit", [p] { local_delay().mic_step_timeout(gen_of(p)); });
          },
          param, false);
  });
}

const char* silent_text(bool undo) {
  return undo ? "The mic sent no sound, so its offset wasn't put back yet. Is it on and unmuted?"
              : "The mic sent no sound, so nothing was changed. Is it on and unmuted?";
}

// Ends a first change that never took effect, when there is no earlier slot to return to. have,
// staged and the uuid stay, so a 1 ns offset met later still reads as 0.
void close_slot(MicSlot* s) {
  s->done = true;
  s->applied_ns = s->base_ns;
  s->ms = 0;
  s->alt_ns.clear();
  s->user = s->uncommitted = false;
}

}  // namespace

// Works on values alone: it touches neither OBS nor the record, and mic_apply fills in uuid, name
// and collection. With base 0 and 40 ms applied, asking for 60 gives a target of 60 ms, no step,
// and 40 ms in the list.
MicPlan mic_plan(const MicSlot& before, std::int64_t current_ns, int ms) {
  MicPlan plan;
  std::int64_t a = current_ns;
  if (before.have) {
    if (!before.done && (before.user || effective_offset(before, a) != before.applied_ns)) {
      plan.code = 1;
      return plan;
    }
    a = effective_offset(before, a);
    // After an undo only the base is accepted as a starting point: with base 0 and the mic now at
    // 25 ms the answer is 3.
    if (before.done && a != before.base_ns) {
      plan.code = 3;
      return plan;
    }
  }
  // The base is fixed by the first change, so values don't add up: from 5 ms, setting 40 and then
  // 50 gives 55 ms, not 95.
  const std::int64_t base = before.have ? before.base_ns : a;
  const std::int64_t target = base + static_cast<std::int64_t>(ms) * kNsPerMs;
  // Only leaving 0 needs the step; going from -20 ms to 0 is done at once.
  plan.step = a == 0 && target != 0;
  std::vector<std::int64_t> list;
  // False means just one thing, a new value with no room left. Values that needn't be listed
  // return true before the size is looked at, so a full list still accepts a repeat. During a step
  // the target isn't on the mic yet, so an equal earlier value stays listed.
  auto offer = [&](std::int64_t e) {
    if (e == base || e == 1 || std::find(list.begin(), list.end(), e) != list.end() || (e == target && !plan.step))
      return true;
    if (list.size() >= kAltListMax) return false;
    list.push_back(e);
    return true;
  };
  if (before.have) {
    bool fits = true;
    for (std::int64_t e : before.alt_ns) fits = fits && offer(e);
    // The value being replaced joins the list too, unless it was the user's or never got past the
    // 1 ns step.
    if (fits && !before.user && !before.uncommitted) fits = offer(before.applied_ns);
    if (!fits) {
      plan.code = 2;
      return plan;
    }
  }
  MicSlot& s = plan.slot;
  s.have = true;
  // Once set, staged is carried from slot to slot, so effective_offset goes on reading 1 ns as 0.
  s.staged = plan.step || (before.have && before.staged);
  s.done = false;
  s.ms = ms;
  s.base_ns = base;
  s.applied_ns = target;
  s.alt_ns = std::move(list);
  s.user = false;
  s.uncommitted = plan.step;
  s.uuid = before.uuid;
  s.collection = before.collection;
  s.name = before.name;
  return plan;
}

bool LocalDelay::mic_apply(std::string* reply, LocalDelayRecord* record, const std::string& uuid, int ms) {
  // 0 means undo and acts on the mic in the record; uuid isn't looked at.
  if (ms == 0) {
    std::string answer;
    bool started = false;
    if (!mic_undo(reply, record, &answer, &started)) return false;
    *reply = started ? "{\"t\":\"local.ok\",\"ms\":0,\"mic\":true,\"pending\":true,\"text\":"
                     : "{\"t\":\"local.ok\",\"ms\":0,\"mic\":true,\"text\":";
    json_quote(reply, answer.c_str());
    *reply += "}";
    return true;
  }
  if (step.pending) {
    *reply = local_error_reply("busy", "One moment: Korvanel is still setting the mic.");
    return false;
  }
  const MicSlot before = record->mic;
  // A finished slot of another mic also blocks the change, since its record is still needed; only
  // the wording differs.
  if ((before.have && before.uuid != uuid) || record->mic2.have) {
    *reply = local_error_reply(
        "other_mic", before.active() ? "Undo or finish the other mic first."
                                     : "Undo or finish the other mic first: Korvanel keeps the other mic's record until "
                                       "OBS restarts (or you switch scene collections and back).");
    return false;
  }
  obs_source_t* mic = find_mic(uuid);
  if (!mic) {
    *reply = local_error_reply("gone", "That mic isn't in OBS any more. Look again.");
    return false;
  }
  const std::int64_t c = obs_source_get_sync_offset(mic);
  const char* code = nullptr;
  // owned adds what the offset alone can't show: a slot whose value is the user's even though the
  // number matches.
  if (before.active() && (owned(before) || before.applied_ns != effective_offset(before, c))) {
    code = "mic_changed";
  } else {
    const MicPlan plan = mic_plan(before, c, ms);
    if (plan.code == 0) {
      LocalDelayRecord next = *record;
      next.mic = plan.slot;
      next.mic.uuid = uuid;
      next.mic.name = obs_source_get_name(mic) ? obs_source_get_name(mic) : "";
      if (next.mic.name.size() > kSourceNameMax) next.mic.name.resize(kSourceNameMax);
      next.mic.collection = current_collection();
      // Saved before the mic is touched, so a failed write leaves the offset, the caller's record
      // and the file's meaning unchanged.
      if (!store.file_write(next)) {
        obs_source_release(mic);
        *reply = local_error_reply("save", kSave);
        return false;
      }
      *record = next;
      tracked_set_uuids(next);
      char buf[128];
      if (plan.step) {
        if (c != 1) mic_set_offset(mic, 1);
        LocalDelayRecord rollback = next;
        rollback.mic = before;
        // mic_step_end looks at have to choose between restoring this slot and closing the new
        // one.
        if (!before.have) rollback.mic = MicSlot{};
        mic_step_start(mic, false, next.mic.applied_ns, rollback);
        std::snprintf(buf, sizeof buf,
                      "{\"t\":\"local.ok\",\"ms\":%d,\"mic\":true,\"pending\":true,\"text\":\"Setting the mic to %d ms. "
                      "Say something.\"}",
                      ms, ms);
      } else {
        mic_set_offset(mic, next.mic.applied_ns);
        // Only the direct change saves the collection here; a step does so in mic_step_commit,
        // once the 1 ns is gone.
        save_collection();
        std::snprintf(buf, sizeof buf, "{\"t\":\"local.ok\",\"ms\":%d,\"mic\":true,\"text\":\"Mic offset set to %d ms.\"}",
                      ms, ms);
      }
      obs_source_release(mic);
      *reply = buf;
      return true;
    }
    code = plan.code == 1 ? "mic_changed" : plan.code == 2 ? "too_many" : "wait_load";
  }
  obs_source_release(mic);
  // Comparing two char pointers with == would compare addresses; the view compares the text.
  const std::string_view c_code = code;
  const char* refusal = c_code == "mic_changed" ? "The mic's offset was changed in OBS. Undo, then set it again."
            : c_code == "too_many"
                ? "Korvanel changed this mic's offset many times since OBS last loaded this scene collection. Restart "
                  "OBS, then set it again."
                : "The mic's offset was changed in OBS after Korvanel's Undo. Restart OBS (or switch scene collections "
                  "and back), then set it again.";
  *reply = local_error_reply(code, refusal);
  return false;
}

// Returns true whenever there is an answer for the user, even if nothing was undone; false means
// reply holds an error about saving or reading.
bool LocalDelay::mic_undo(std::string* reply, LocalDelayRecord* record, std::string* answer, bool* step_started) {
  *answer = "Nothing to undo on the mic.";
  *step_started = false;
  // A running step is called off first, which may rewrite the stored slot. That is why the record
  // is read again below instead of using the caller's copy.
  if (step.pending) mic_step_end(true, nullptr, false);
  store.flush_pending();
  if (store.pending()) {
    *reply = local_error_reply("save", kSave);
    return false;
  }
  LocalDelayRecord r;
  if (!store.get(&r)) {
    *reply = local_error_reply("read", kRead);
    return false;
  }
  const LocalDelayRecord as_read = r;
  *record = r;
  if (!r.mic.active()) {
    if (!r.mic2.active()) return true;
    // Undo works on the main slot only, so the other mic's record is moved there first.
    std::swap(r.mic, r.mic2);
    if (!store.file_write(r)) {
      *reply = local_error_reply("save", kSave);
      return false;
    }
    *record = r;
    tracked_set_uuids(r);
    kvplugin::plugin_log_at(LOG_INFO, "local mic offset: Undo of the other mic's record (kept from an older version)");
  }
  obs_source_t* mic = find_mic(r.mic.uuid);
  if (!mic) {
    *answer = "That mic isn't in OBS any more. Nothing to undo.";
    return true;
  }
  const std::int64_t c = obs_source_get_sync_offset(mic);
  const std::int64_t e = effective_offset(r.mic, c);
  enum { kLeft, kStep, kNow } how;
  // A changed offset is left and the slot just closed. With base -20 ms and 0 applied, going back
  // leaves 0, so it needs the step, and done waits for the commit. Otherwise the base is set at
  // once.
  if (owned(r.mic) || r.mic.applied_ns != e) {
    r.mic.done = true;
    how = kLeft;
  } else if (e == 0 && r.mic.base_ns != 0) {
    r.mic.staged = true;
    how = kStep;
  } else {
    r.mic.done = true;
    how = kNow;
  }
  if (!store.file_write(r)) {
    obs_source_release(mic);
    *reply = local_error_reply("save", kSave);
    return false;
  }
  *record = r;
  if (how == kLeft) {
    *answer = "The mic's offset was changed in OBS, so Korvanel left it.";
  } else if (how == kStep) {
    if (c != 1) mic_set_offset(mic, 1);
    mic_step_start(mic, true, r.mic.base_ns, as_read);
    *answer = "Putting the mic's offset back. Say something.";
    *step_started = true;
  } else {
    mic_set_offset(mic, r.mic.base_ns);
    save_collection();
    *answer = "Mic offset put back.";
  }
  obs_source_release(mic);
  return true;
}

// The callbacks go in last, because they may run on other threads at once and read the counters,
// start time and generation. The generation isn't raised here but when a step ends. The weak
// reference doesn't keep the mic alive.
void LocalDelay::mic_step_start(obs_source_t* mic, bool undo, std::int64_t target_ns, const LocalDelayRecord& rollback) {
  step.packets = 0;
  step.commit_queued = 0;
  step.timeout_queued = 0;
  step.error_text.clear();
  step.target_ns = target_ns;
  step.started_ns = now_ns();
  step.undo = undo;
  step.rollback = rollback;
  step.mic = obs_source_get_weak_source(mic);
  step.pending = true;
  void* param = gen_param(step.generation.load());
  obs_add_tick_callback(mic_step_tick, param);
  obs_source_add_audio_capture_callback(mic, mic_step_audio, param);
}

// Does nothing without a running step, so it can be called at any time. The callbacks are removed
// with the same param they were added with, so the generation may only rise after that.
void LocalDelay::mic_step_end(bool put_back, const char* text, bool no_save) {
  if (!step.pending) return;
  void* param = gen_param(step.generation.load());
  if (obs_source_t* mic = obs_weak_source_get_source(step.mic)) {
    obs_source_remove_audio_capture_callback(mic, mic_step_audio, param);
    // Only the step's own 1 ns is replaced by 0; any other value was set by someone else and
    // stays.
    if (put_back && obs_source_get_sync_offset(mic) == 1) mic_set_offset(mic, 0);
    obs_source_release(mic);
  }
  obs_remove_tick_callback(mic_step_tick, param);
  step.generation.fetch_add(1);
  obs_weak_source_release(step.mic);
  step.mic = nullptr;
  step.pending = false;
  if (put_back) {
    LocalDelayRecord r;
    if (store.get(&r) && r.mic.have && r.mic.staged) {
      // A called-off undo leaves the slot active, so it can be tried again. A called-off change
      // gets its earlier slot back or is closed: a first 40 ms from 0 ends as done, with 0 ms
      // applied.
      if (!step.undo) {
        if (step.rollback.mic.have) {
          r.mic = step.rollback.mic;
        } else {
          close_slot(&r.mic);
        }
      }
      // The offset has already been put back, so a record that can't be written is kept for a
      // later try.
      if (!store.file_write(r)) store.keep_pending(r);
      if (!no_save) save_collection();
    }
    step.error_text = text ? text : "";
  }
  step.undo = false;
}

void LocalDelay::mic_step_timeout(std::uint32_t generation) {
  if (!step.pending || generation != step.generation.load()) return;
  // silent_text is evaluated before the call, while step.undo still holds; mic_step_end clears it.
  mic_step_end(true, silent_text(step.undo), false);
}

void LocalDelay::mic_step_check_timeout() {
  // Ends an overdue step without waiting for the queued task. With two packets counted, a commit
  // is on its way and judges the time itself.
  if (!step.pending || step.packets.load() >= 2 || now_ns() - step.started_ns.load() <= kMicStepTimeoutNs) return;
  mic_step_end(true, silent_text(step.undo), false);
}

void LocalDelay::mic_step_commit(std::uint32_t generation) {
  if (!step.pending || (env.closing && env.closing()) || generation != step.generation.load()) return;
  // A commit that runs too late counts as silence, even though sound did arrive.
  if (now_ns() - step.started_ns.load() > kMicStepTimeoutNs) {
    mic_step_end(true, silent_text(step.undo), false);
    return;
  }
  if (busy()) {
    mic_step_end(true, "You went live before the mic was set, so nothing was changed.", false);
    return;
  }
  obs_source_t* mic = obs_weak_source_get_source(step.mic);
  if (!mic || obs_source_get_sync_offset(mic) != 1) {
    // mic may be null here, which obs_source_release accepts.
    obs_source_release(mic);
    mic_step_end(true, "The mic's offset changed in OBS meanwhile, so Korvanel left it.", false);
    return;
  }
  LocalDelayRecord r;
  if (!store.get(&r)) {
    obs_source_release(mic);
    mic_step_end(true, kRead, false);
    return;
  }
  // Copied because mic_step_end clears step.undo before the log line reads it.
  const bool undo = step.undo;
  if (r.mic.have) {
    r.mic.done = undo;
    r.mic.staged = true;
    r.mic.uncommitted = false;
    // The mic is still at 1 ns at this point, so on a failed write mic_step_end can return it to
    // 0.
    if (!store.file_write(r)) {
      obs_source_release(mic);
      mic_step_end(true, "Couldn't save Korvanel's settings in OBS, so the mic was put back.", false);
      return;
    }
  }
  mic_set_offset(mic, step.target_ns);
  obs_source_release(mic);
  mic_step_end(false, nullptr, false);
  save_collection();
  kvplugin::plugin_log_at(LOG_INFO, "local mic offset: %s after the 1 ns step", undo ? "put back" : "committed");
}

// The main slot is described if active, otherwise the other mic's, otherwise the result is null.
// Steps run on the main slot only, so the other one is never pending.
std::string LocalDelay::mic_object(const LocalDelayRecord& record, const std::string& current) {
  const bool main = record.mic.active();
  const MicSlot* slot = main ? &record.mic : record.mic2.active() ? &record.mic2 : nullptr;
  if (!slot) return "null";
  obs_source_t* mic = find_mic(slot->uuid);
  const std::int64_t c = mic ? obs_source_get_sync_offset(mic) : 0;
  obs_source_release(mic);
  const bool owns = owned(*slot);
  std::string o = "{\"uuid\":";
  json_quote(&o, slot->uuid.c_str());
  o += ",\"name\":";
  struct dstr d = {};
  dstr_json_quote_name(&d, slot->name.c_str());
  o += d.array ? d.array : "\"\"";
  dstr_free(&d);
  const char* state = "on";
  if (main && step.pending) {
    if (step.undo) o += ",\"undo\":true";
    state = "pending";
  } else if (slot->staged && mic && c == 1) {
    state = "staged";
  }
  const bool still_ours = mic && !owns && slot->applied_ns == effective_offset(*slot, c);
  char buf[192];
  // base_ms drops the fraction towards zero: -1,500,000 ns is shown as -1.
  std::snprintf(buf, sizeof buf, ",\"ms\":%d,\"base_ms\":%lld,\"here\":%s,\"there\":%s,\"still_ours\":%s,\"state\":\"%s\"}",
                slot->ms, static_cast<long long>(slot->base_ns / kNsPerMs), slot->collection == current ? "true" : "false",
                mic ? "true" : "false", still_ours ? "true" : "false", state);
  return o + buf;
}

}  // namespace kvcard
