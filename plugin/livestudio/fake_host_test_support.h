/*
 * Stands in for OBS and the disk: a test sets the public fields, the engine reads and changes them
 * through the overrides, and the test then looks at the result. Queued tasks wait until run_tasks,
 * and the clock moves only when a test changes now. The engine calls peak_probe on its own thread,
 * where the lock covers just the release flag, so a test sets the probe's results before it starts
 * a check.
 */
#pragma once
// A host for the LIVE Studio sound feature without OBS: sources, devices, profiles and the restore
// file in memory, every change counted, and a probe that the test lets finish.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "plugin/livestudio/ls_host.h"

namespace kvls_test {

// Lists are returned as copies, so the engine sees a test's change only when it asks again.
class FakeHost : public kvls::Host {
 public:
  std::vector<kvls::Source> sources;
  kvls::Device current{"default", "Default"};
  std::vector<kvls::Device> devices{{"sink_a", "Speakers A"}, {"sink_b", "Headset B"}};
  std::string windows_default = "sink_a";
  bool vcam = false;
  int vcam_starts = 0, vcam_stops = 0;
  std::string picture_reason;
  std::int64_t now = 1000;
  std::string profile = "Main", collection = "Scenes";
  std::vector<std::string> profile_list{"Main", "Other"};
  std::vector<std::string> collection_list{"Scenes", "Second"};
  bool file_exists = false;
  std::string file;
  bool writable = true;
  int writes = 0;
  int refuse_device = 0;  // how many device changes OBS refuses from now on
  std::vector<std::string> log_lines;
  std::vector<std::function<void()>> tasks;
  // What the monitoring device was when the file was first written.
  std::string device_at_first_write;

  // The check's measurements.
  float source_level_db = -200.0f;  // what the meters report
  bool probe_ok = true;
  // Linear amplitude, unlike source_level_db.
  float device_peak = 0.0f;
  int meters = 0;
  bool probe_running = false;

  // The pointer is good only until the sources vector grows or is replaced.
  kvls::Source* find(const std::string& uuid) {
    for (auto& s : sources)
      if (s.uuid == uuid) return &s;
    return nullptr;
  }
  // Lets the running probe end.
  void release_probe() {
    std::lock_guard<std::mutex> lock(mu_);
    // Stays set until a probe uses it, so a release before the probe starts waiting is not lost.
    released_ = true;
    cv_.notify_all();
  }
  void run_tasks() {
    // Moved out first, so a task that queues another does not change the list being walked; the
    // new one waits for the next call.
    auto now_tasks = std::move(tasks);
    tasks.clear();
    for (auto& t : now_tasks) t();
  }

  std::vector<kvls::Source> list_sources() override { return sources; }
  bool set_monitoring(const std::string& uuid, std::int32_t type) override {
    kvls::Source* s = find(uuid);
    if (!s) return false;
    s->monitoring = type;
    return true;
  }
  kvls::Device monitoring_device() override { return current; }
  bool set_monitoring_device(const kvls::Device& d) override {
    if (refuse_device > 0) {
      --refuse_device;
      return false;
    }
    // An empty id and "default" both become the same default entry, whatever name was passed.
    current = d.id.empty() || d.id == "default" ? kvls::Device{"default", "Default"} : d;
    return true;
  }
  std::vector<kvls::Device> monitoring_devices() override { return devices; }
  std::string default_render_endpoint() override { return windows_default; }
  bool vcam_active() override { return vcam; }
  void vcam_set(bool on) override {
    vcam = on;
    ++(on ? vcam_starts : vcam_stops);
  }
  std::string picture_out() override { return picture_reason; }
  std::int64_t now_ms() override { return now; }
  std::string current_profile() override { return profile; }
  std::string current_collection() override { return collection; }
  std::vector<std::string> profiles() override { return profile_list; }
  std::vector<std::string> collections() override { return collection_list; }
  bool restore_read(std::string* text) override {
    if (!file_exists) return false;
    *text = file;
    return true;
  }
  bool restore_write(const std::string& text) override {
    // A refused write is not counted and leaves the earlier file as it was.
    if (!writable) return false;
    if (writes++ == 0) device_at_first_write = current.id;
    file = text;
    file_exists = true;
    return true;
  }
  void restore_delete() override {
    file_exists = false;
    file.clear();
  }
  int meters_attach(const std::vector<std::string>& uuids, std::atomic<float>* peak) override {
    meters = static_cast<int>(uuids.size());
    // With no sources the peak keeps its earlier value.
    if (meters > 0) peak->store(source_level_db);
    return meters;
  }
  void meters_detach() override { meters = 0; }
  bool peak_probe(const std::string&, const std::atomic<bool>& cancel, int, float* peak) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Cancelling sends no notification, so it is noticed within about 10 ms. The loop ends by
    // itself after about 60 seconds.
    for (int i = 0; i < 6000 && !released_ && !cancel.load(); ++i) cv_.wait_for(lock, std::chrono::milliseconds(10));
    // Reset so that the next check waits for its own release.
    released_ = false;
    *peak = device_peak;
    return probe_ok && !cancel.load();
  }
  void log(kvls::LogLevel, const std::string& text) override { log_lines.push_back(text); }
  void queue_ui_task(std::function<void()> task) override { tasks.push_back(std::move(task)); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace kvls_test
