/*
 * Requests from any thread go into a linked list under the state lock, and a single wake message
 * covers everything queued until the next drain. The draining thread takes one request at a time,
 * runs it with the state lock released, and does session work under the session lock. Outcomes of
 * numbered requests go into a ring that snapshot copies for the status text. Where both locks are
 * needed, the session lock is taken first and the state lock held only briefly inside it. A thread
 * that already holds the session lock defers its stops to session_unlock instead of locking again.
 */
#include "projector/core/requests.h"

#include <cstring>
#include <new>

namespace kvproj {

// A target that does not parse counts as not named, so a collection switch neither refuses it nor
// makes it stale; session_start gets to judge it.
bool named_target(const char* target) {
  Target t;
  return projector_target_parse(target, &t) && t.kind != kProgram;
}

ProjectorCore::~ProjectorCore() {
  ProjectorRequest* r = st_.head;
  while (r) {
    ProjectorRequest* next = r->next;
    delete r;
    r = next;
  }
}

std::uint64_t ProjectorCore::request_new(std::int32_t kind, const char* target, const char* placement,
                                         const char* uuid, std::string* error) {
  auto* r = new (std::nothrow) ProjectorRequest();
  if (!r) {
    *error = "out of memory";
    return 0;
  }
  if (!target) target = "";
  if (!placement) placement = "";
  if (!uuid) uuid = "";
  // The limit leaves one byte for the terminator: 287 characters fit the 288-byte target field.
  // The fields start zeroed, so the copies below need not write a terminator.
  if (std::strlen(target) >= kTargetField || std::strlen(placement) >= kShortField ||
      std::strlen(uuid) >= kShortField) {
    delete r;
    *error = "target or placement too long";
    return 0;
  }
  r->kind = kind;
  std::memcpy(r->target, target, std::strlen(target));
  std::memcpy(r->placement, placement, std::strlen(placement));
  std::memcpy(r->uuid, uuid, std::strlen(uuid));
  std::uint64_t number = 0;
  // From here r belongs to the queue and may already have been run and freed by the mailbox
  // thread, so the number comes back through the out parameter, not from r.
  if (!request_enqueue(r, error, &number)) return 0;
  return number;
}

// Owns r on every path: it is linked into the queue or deleted here, so callers must not touch it
// afterwards, even on false.
bool ProjectorCore::request_enqueue(ProjectorRequest* r, std::string* error, std::uint64_t* number) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!r) {
    *error = "out of memory";
    return false;
  }
  const bool named = r->kind == kStart && named_target(r->target);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    const bool closing = st_.closing || st_.unloaded;
    const bool full = st_.count >= kMaxQueued;
    const bool switching = named && st_.switching;
    if (closing || !st_.mailbox || full || switching) {
      // A session stop must not be lost to a full queue. The highest number is kept, so with 7
      // pending a stop for 5 changes nothing, and drain acts on it once the queue is empty.
      if (r->kind == kStopSession && full && !closing && st_.mailbox) {
        if (r->value > st_.pending_stop) st_.pending_stop = r->value;
        delete r;
        return true;
      }
      if (closing) *error = "OBS is closing";
      else if (!st_.mailbox) *error = "Send to LIVE Studio is not ready in OBS";
      else if (switching) *error = "OBS is switching scene collections. Pick again.";
      else *error = "busy; try again";
      delete r;
      return false;
    }
    // Numbers are given only on acceptance and under the lock, so they follow queue order and
    // refusals leave no gaps. The collection generation is kept for the stale check in
    // request_finish.
    if (r->kind == kStart || r->kind == kStop) {
      r->number = ++st_.request_counter;
      r->coll_gen = st_.coll_gen;
      if (number) *number = r->number;
    }
    r->next = nullptr;
    if (st_.tail) st_.tail->next = r;
    else st_.head = r;
    st_.tail = r;
    ++st_.count;
    if (!st_.wake_posted) {
      st_.wake_posted = true;
      wake = true;
    }
  }
  // Posted after the lock is released, because the host is not to be called with the state lock
  // held.
  if (wake && !host_.post_wake()) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    st_.wake_posted = false;  // the sweep picks the queue up
  }
  return true;
}

bool ProjectorCore::queue_simple(std::int32_t kind, std::uint64_t value) {
  auto* r = new (std::nothrow) ProjectorRequest();
  if (!r) return false;
  r->kind = kind;
  r->value = value;
  return request_enqueue(r, nullptr);
}

void ProjectorCore::on_wake() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (st_.unloaded) return;
  }
  drain();
}

void ProjectorCore::on_sweep() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A coalesced stop counts as work even when the queue itself is empty.
    if (st_.unloaded || (st_.count <= 0 && st_.pending_stop == 0)) return;
  }
  drain();
}

void ProjectorCore::drain() {
  if (holds_session_lock()) {
    // A session operation on this thread is waiting: run the queue once it is done.
    if (!host_.post_wake()) {
      std::lock_guard<std::mutex> lock(state_mutex_);
      st_.wake_posted = false;
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Cleared before the first look at the queue, so a request arriving during the loop posts its
    // own wake. Clearing it at the end could swallow the wake for a request that came just after
    // the last look.
    st_.wake_posted = false;
  }
  for (;;) {
    ProjectorRequest* r = nullptr;
    std::uint64_t pending = 0;
    bool unloaded = false;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      r = st_.head;
      if (r) {
        st_.head = r->next;
        if (!st_.head) st_.tail = nullptr;
        --st_.count;
      } else {
        // Reached only with an empty queue, so the stop runs after the starts queued ahead of it.
        // The loop then looks again, since requests may have arrived during the stop.
        pending = st_.pending_stop;
        st_.pending_stop = 0;
        unloaded = st_.unloaded;
      }
    }
    if (r) {
      request_run(r);
      delete r;
      continue;
    }
    if (pending == 0) return;
    if (!unloaded) stop_session_number(pending);
  }
}

void ProjectorCore::request_run(ProjectorRequest* r) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (st_.unloaded) return;
  }
  switch (r->kind) {
    case kStart:
    case kStop:
      request_finish(r);
      break;
    case kStopSession:
      stop_session_number(r->value);
      break;
    case kSourceCheck: {
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        st_.source_check_pending = false;
      }
      // The session mutex is not recursive, so a check that comes up inside a session operation is
      // dropped instead of locking twice.
      if (holds_session_lock()) break;
      session_lock();
      host_.source_check(r->value);
      session_unlock();
      break;
    }
    case kToggle: {
      if (holds_session_lock()) break;
      session_lock();
      // Read after taking the session lock, so no other session operation can change the answer
      // before it is acted on. While closing, a toggle may still stop a session but not start one.
      bool has_session = false, closing = false;
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        has_session = st_.current != 0;
        closing = st_.closing || st_.unloaded;
      }
      if (has_session) {
        host_.session_stop();
      } else if (!closing) {
        const std::string placement = host_.settings_placement();
        std::string error;
        if (host_.session_start("program", placement.c_str(), nullptr, &error))
          host_.settings_save("program", placement.c_str());
        else
          host_.log_warning(std::string(kLogPrefix) + "could not send to LIVE Studio: " + error);
      }
      session_unlock();
      break;
    }
    default:
      break;
  }
}

// Overwrites the oldest slot once the ring is full. Number 0 marks an empty slot and is never
// recorded.
void ProjectorCore::record_result(std::uint64_t number, bool ok, const std::string& error) {
  if (number == 0) return;
  RequestResult& slot = st_.results[st_.write_index % kResultSlots];
  slot = RequestResult{};
  slot.request = number;
  slot.ok = ok;
  const std::size_t n = utf8_cut_length(error, kErrorBytes);
  std::memcpy(slot.error, error.data(), n);
  ++st_.write_index;
  // Results can arrive out of order: if close_down drops 2 and 3 while 1 is still running, the
  // late result of 1 goes into the ring but the latest outcome stays that of 3.
  if (number >= st_.request_done) {
    st_.request_done = number;
    st_.request_ok = ok;
  }
}

void ProjectorCore::request_finish(ProjectorRequest* r) {
  bool closing = false, stale = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    closing = st_.closing || st_.unloaded;
    // Checked again when the request runs. A change that has already settled still shows, because
    // the generation moved on from the one noted at queueing.
    stale = r->kind == kStart && named_target(r->target) && (st_.switching || st_.coll_gen != r->coll_gen);
  }
  bool ok = false;
  std::string error;
  if (closing) {
    error = "OBS is closing";
  } else if (r->kind == kStop) {
    stop_now();
    ok = true;
  } else if (stale) {
    error = "OBS switched scene collections. Pick again.";
  } else if (holds_session_lock()) {
    error = "busy";
  } else {
    session_lock();
    ok = host_.session_start(r->target, r->placement, r->uuid[0] ? r->uuid : nullptr, &error);
    session_unlock();
    if (ok) {
      error.clear();
      host_.settings_save(r->target, r->placement);
    }
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  record_result(r->number, ok, error);
}

// The holder is stored only by the thread that owns the mutex, so a thread that finds its own id
// there really holds the lock.
void ProjectorCore::session_lock() {
  session_mutex_.lock();
  holder_.store(std::this_thread::get_id());
}

void ProjectorCore::session_unlock() {
  // Stopping a session may defer another stop on this thread, hence the loop until none is left. A
  // deferred number that is no longer the current session is dropped.
  for (;;) {
    std::uint64_t stop = 0, current = 0;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      stop = deferred_stop_;
      deferred_stop_ = 0;
      current = st_.current;
    }
    if (stop == 0) break;
    if (stop == current) host_.session_stop();
  }
  // Cleared before the unlock; the other way round it could wipe out the id the next owner has
  // just stored.
  holder_.store(std::thread::id{});
  session_mutex_.unlock();
}

void ProjectorCore::stop_now() {
  if (holds_session_lock()) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    deferred_stop_ = st_.current;
    return;
  }
  session_lock();
  host_.session_stop();
  session_unlock();
}

// The number is compared under the session lock, so a late stop for session 3 cannot end session
// 4.
void ProjectorCore::stop_session_number(std::uint64_t n) {
  if (holds_session_lock()) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    deferred_stop_ = n;
    return;
  }
  session_lock();
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    current = n != 0 && n == st_.current;
  }
  if (current) host_.session_stop();
  session_unlock();
}

void ProjectorCore::close_down() {
  ProjectorRequest* dropped = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Closing is set and the list detached in one locked step: nothing can be queued in between,
    // and each dropped start or stop gets its result.
    st_.closing = true;
    dropped = st_.head;
    st_.head = st_.tail = nullptr;
    st_.count = 0;
    st_.wake_posted = false;
    st_.pending_stop = 0;
    st_.source_check_pending = false;
    for (ProjectorRequest* r = dropped; r; r = r->next)
      if (r->kind == kStart || r->kind == kStop) record_result(r->number, false, "OBS is closing");
  }
  while (dropped) {
    ProjectorRequest* next = dropped->next;
    delete dropped;
    dropped = next;
  }
  if (holds_session_lock()) {
    stop_now();
    return;
  }
  session_lock();
  host_.session_stop();
  host_.reap_threads(5000);
  session_unlock();
}

void ProjectorCore::collection_changing() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The generation moves before any session is stopped, so named starts already queued are stale
    // from this moment.
    ++st_.coll_gen;
    st_.switching = true;
  }
  if (holds_session_lock()) return;
  session_lock();
  bool stop = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    stop = st_.current != 0 && st_.target.kind != kProgram;
  }
  if (stop) host_.session_stop();
  session_unlock();
}

// Leaves the generation alone, so starts queued before the change stay stale.
void ProjectorCore::collection_settled() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  st_.switching = false;
}

StatusSnapshot ProjectorCore::snapshot(const std::string& session_id) {
  StatusSnapshot s;
  s.session = session_id;
  std::lock_guard<std::mutex> lock(state_mutex_);
  s.request = st_.request_counter;
  s.request_done = st_.request_done;
  s.request_ok = st_.request_ok;
  for (std::size_t i = 0; i < kResultSlots; ++i) {
    s.results[i] = st_.results[i];
    // The error text is looked up in the ring by the latest finished number. Without the zero
    // test, empty slots would match before anything has finished.
    if (st_.request_done != 0 && st_.results[i].request == st_.request_done)
      s.done_error.assign(st_.results[i].error, strnlen(st_.results[i].error, kErrorBytes));
  }
  s.active = st_.active;
  if (st_.active) {
    s.target = target_text(st_.target);
    s.placement = st_.placement;
  }
  s.width = st_.draw.display.w;
  s.height = st_.draw.display.h;
  s.client_w = st_.draw.client.w;
  s.client_h = st_.draw.client.h;
  s.drawn_w = st_.draw.drawn.w;
  s.drawn_h = st_.draw.drawn.h;
  s.exact_flag = st_.draw.exact;
  s.suspended = st_.draw.suspended;
  s.color_space = st_.draw.color_space;
  s.coll_gen = st_.coll_gen;
  s.switching = st_.switching;
  return s;
}

std::string ProjectorCore::status_text(const std::string& session_id) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The lock is released before snapshot, which takes the same non-recursive mutex.
    if (st_.unloaded) return "{}";
  }
  return status_json(snapshot(session_id));
}

}  // namespace kvproj
