/*
 * Runs one background thread that checks on the receiver process, mirrors the receiver's shared
 * feed block into the Module and hands work to OBS's UI thread. supervisor_start creates the
 * thread, supervisor_loop repeats Supervisor::pass, and supervisor_stop_join ends and joins it. A
 * request found in the block travels as a heap object through obs_queue_task to request_task,
 * which frees it. The thread and the queued tasks hold plain pointers to the Module, so it has to
 * outlive them.
 */
#include "plugin/core/receiver_supervisor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <util/threading.h>

#include "plugin/core/module_entry.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/platforms.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/request_handler.h"

namespace kvplugin {
namespace {

// Held while supervisor_stop is set and while the loop tests it before waiting, so a stop cannot
// slip in between the test and the wait and go unnoticed.
std::mutex wake_lock;
std::condition_variable wake;

void live_state_publish_task(void* param) {
  kvplugin::from_obs("the live state publish", [&] {
    auto& m = *static_cast<Module*>(param);
    // Checked again here because OBS may have begun to close after the task was queued.
    if (m.obs_closing.load()) return;
    if (m.live) m.live->publish();
    // The checks' pending run is checked again against what the publish saw.
    if (const MusicHooks* music = m.music.load()) music->pass(m);
    // Not while a profile or collection changes: the summary then goes stale and reads as unknown.
    if (m.frontend && m.changing_bits.load() == 0) {
      const std::uint64_t now = (m.options.clock ? *m.options.clock : kvos::system_clock()).tick_ms();
      // The last argument is true until the set time is reached: with unknown_until_ms at 5000 it
      // is true at 4999 and false at 5000.
      out_summary_tick(*m.frontend, now, now < m.unknown_until_ms.load());
    }
  });
}

struct QueuedRequest {
  Module* module;
  RxRequestRecord record;
};

void request_task(void* param) {
  kvplugin::from_obs("a request from the receiver", [&] {
    // Takes ownership before anything else, so the record is freed on each way out, also when
    // there is no handler.
    std::unique_ptr<QueuedRequest> q(static_cast<QueuedRequest*>(param));
    Module& m = *q->module;
    // The scene editor answers its own requests while OBS closes (obs_closed), so the relay is not
    // left waiting.
    if (m.obs_closing.load() && q->record.kind != kEditRequestKind) return;
    if (Module::RequestHandler handler = m.request_handler.load()) handler(m, q->record);
  });
}

// What one supervisor thread keeps between its passes.
class Supervisor {
 public:
  // poll_ starts from the clock's current time, which works because clock_ is declared, and so
  // initialised, before it.
  explicit Supervisor(Module& m)
      : m_(m), clock_(m.options.clock ? *m.options.clock : kvos::system_clock()),
        poll_(static_cast<std::int64_t>(clock_.mono_ns())) {}

  void pass() {
    const std::uint64_t now = clock_.mono_ns();
    // Passes can come early when the editor wakes the loop, so ticks are counted by time. The
    // first pass is tick 1, and fourth_tick_ is true just for the pass that reaches tick 4, 8 and
    // so on. The slower work therefore does not speed up with the wakes.
    if (ticks_ == 0 || now - tick_start_ >= kTickNs) {
      tick_start_ = now;
      ++ticks_;
      fourth_tick_ = (ticks_ % 4) == 0;
    } else {
      fourth_tick_ = false;
    }
    receiver_check(m_);
    watch_feed_block(now);
    // Taken after watch_feed_block, which may drop the mapping; an earlier pointer would then lead
    // into unmapped memory. Without a block the ids become 0 and the view goes back to its
    // defaults.
    const auto* header = feed_ ? static_cast<const kvbridge::RxBlock*>(feed_.data()) : nullptr;
    m_.rx_session_id.store(header ? kvbridge::rx_load(header->session_id) : 0);
    m_.rx_pc_generation.store(header ? kvbridge::rx_load(header->pc_generation) : 0);
    publish_receiver_view(header);
    if (header) watch_app_roles(*header);
    if (header && m_.request_handler.load()) {
      if (auto request = poll_.poll(*header, static_cast<std::int64_t>(now))) {
        if (!m_.obs_closing.load())
          obs_queue_task(OBS_TASK_UI, request_task, new QueuedRequest{&m_, *request}, false);
      }
    }
    queue_live_state_publish(m_);
    if (fourth_tick_) queue_card_state_publish(m_);
    if (fourth_tick_) queue_projector_status_publish(m_);
    if (const AudioHooks* audio = m_.audio.load(); audio && fourth_tick_) audio->pass();
    if (const EditorHooks* editor = m_.editor.load()) editor->poll(m_);
    if (const LiveStudioHooks* ls = m_.live_studio.load()) ls->tick();
  }

 private:
  void publish_receiver_view(const kvbridge::RxBlock* header) {
    Module::ReceiverView view;
    if (header) {
      view.running = true;
      view.feed_state = kvbridge::rx_load(header->feed_state);
      char name[sizeof header->source_name];
      // Another process can write to the block, so the name is copied first and measured in the
      // copy. strnlen also copes with a name that fills the array without a terminator.
      std::memcpy(name, header->source_name, sizeof name);
      view.peer.assign(name, strnlen(name, sizeof name));
      view.delay_ms = std::max<std::int32_t>(0, kvbridge::rx_load(header->feed_delay_ms));
    }
    std::lock_guard<std::mutex> hold(m_.receiver_view_lock);
    m_.receiver_view = std::move(view);
  }

  // A new role-named app track (say the gaming PC starts sending "Music") gets its source in the
  // current scene without the user having to switch scenes.
  void watch_app_roles(const kvbridge::RxBlock& header) {
    std::string roles;
    const std::uint32_t count = kvbridge::rx_load(header.track_count);
    // The count comes from shared memory; the limit keeps the index inside track_names.
    const std::uint32_t n = std::min<std::uint32_t>(count, kvbridge::kRxTrackCount);
    for (std::uint32_t t = 0; t < n; ++t) {
      char name[kvbridge::kRxTrackNameSize];
      std::memcpy(name, header.track_names[t], sizeof name);
      const std::string_view track(name, strnlen(name, sizeof name));
      if (app_role_name(track)) roles.append(track).push_back('|');
    }
    // Any change to a list that is not empty counts, also a shorter one: "A|B|" to "A|" is fresh.
    // An empty list is remembered too, so a role that goes away and returns is fresh again.
    const bool fresh = !roles.empty() && roles != app_roles_;
    app_roles_ = std::move(roles);
    if (!fresh) return;
    if (auto queue = m_.queue_app_sources.load(); queue && !m_.obs_closing.load()) queue(m_);
  }

  void watch_feed_block(std::uint64_t now) {
    if (!feed_) {
      if (!fourth_tick_) return;
      kvos::SharedMapping block = kvos::SharedMapping::open(m_.options.rx_block_name, false, false);
      // A block too small for the fields read below is refused before any of them is touched.
      if (!block || block.size() < kvbridge::kRxPictureOffset) return;
      feed_ = std::move(block);
      const auto* h = static_cast<const kvbridge::RxBlock*>(feed_.data());
      poll_.forget_session();
      plugin_log_at(LOG_INFO, "requests: watching the Receiver's block (run %u, seq %d)",
                 kvbridge::rx_load(h->session_id), static_cast<int>(kvbridge::rx_load(h->request.number)));
      return;
    }
    const auto* h = static_cast<const kvbridge::RxBlock*>(feed_.data());
    const std::int64_t age = kvbridge::rx_diff(static_cast<std::int64_t>(now), kvbridge::rx_load(h->heartbeat_ns));
    if (age > kFeedQuietNs) {
      plugin_log_at(LOG_INFO, "requests: the Receiver's block went quiet (heartbeat %.1f s old): dropped",
                 static_cast<double>(age) / 1e9);
      // With feed_ empty, the next fourth tick tries to open the block by name again, which is how
      // a restarted receiver's block is picked up.
      feed_.reset();
      poll_.forget_session();
    }
  }

  Module& m_;
  const kvos::Clock& clock_;
  RequestPoll poll_;
  kvos::SharedMapping feed_;
  std::uint64_t tick_start_ = 0;
  std::string app_roles_;  // the role-named tracks last seen, each followed by a bar
  std::uint64_t ticks_ = 0;
  bool fourth_tick_ = false;
};

void supervisor_loop(Module* m) {
  os_set_thread_name("korvanel-obsstate");
  Supervisor supervisor(*m);
  std::unique_lock<std::mutex> hold(wake_lock);
  while (!m->supervisor_stop.load()) {
    // Released during the pass, so supervisor_stop_join can set the flag without waiting for the
    // pass to finish.
    hold.unlock();
    supervisor.pass();
    hold.lock();
    if (const EditorHooks* editor = m->editor.load()) {
      // The editor's wake event ends the wait early when the relay announces an edit request.
      if (m->supervisor_stop.load()) break;
      hold.unlock();
      editor->wait_wake(*m, kSupervisorPeriodMs);
      hold.lock();
      continue;
    }
    wake.wait_for(hold, std::chrono::milliseconds(kSupervisorPeriodMs), [&] { return m->supervisor_stop.load(); });
  }
  // Once the loop has ended nobody refreshes these, so they are cleared and readers do not keep
  // seeing a running receiver.
  m->rx_session_id.store(0);
  m->rx_pc_generation.store(0);
  std::lock_guard<std::mutex> view_hold(m->receiver_view_lock);
  m->receiver_view = Module::ReceiverView{};
}

}  // namespace

void queue_live_state_publish(Module& m) {
  if (m.obs_closing.load() || !m.live || !m.live->mapped()) return;
  std::uint32_t expected = 0;
  // Only the caller that turns the flag from 0 to 1 queues a task, so passes that outrun the UI
  // thread do not pile up publishes.
  if (!m.live->queued().compare_exchange_strong(expected, 1)) return;
  obs_queue_task(OBS_TASK_UI, live_state_publish_task, &m, false);
}

bool supervisor_start(Module& m) {
  if (m.supervisor_running.load()) return true;
  // Cleared before the thread exists; a flag left from an earlier stop would end the new loop at
  // once.
  m.supervisor_stop.store(false);
  try {
    m.supervisor = std::thread(supervisor_loop, &m);
  } catch (const std::system_error&) {
    return false;
  }
  m.supervisor_running.store(true);
  return true;
}

void supervisor_stop_join(Module& m) {
  if (!m.supervisor_running.load()) return;
  {
    std::lock_guard<std::mutex> hold(wake_lock);
    m.supervisor_stop.store(true);
  }
  wake.notify_all();
  // Must not be called on the supervisor thread, which cannot join itself. The running flag falls
  // only after the join, so a new start cannot overlap the old thread.
  if (m.supervisor.joinable()) m.supervisor.join();
  m.supervisor_running.store(false);
}

}  // namespace kvplugin
