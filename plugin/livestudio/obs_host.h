#pragma once
// The LIVE Studio sound feature's host on OBS: OBS's sound sources and monitoring, the frontend's
// profiles, collections and virtual camera, the machine's sound server for the default output and
// the check's recording of what a device plays, the window system for LIVE Studio's window, and
// the restore file in the module's configuration folder.
#include <mutex>
#include <string>
#include <vector>

#include "plugin/core/frontend.h"
#include "plugin/livestudio/ls_host.h"

struct obs_volmeter;

namespace kvls_obs {

// A monitoring device id as a desktop sound capture names it: a sink's monitor source stands for
// the sink itself.
std::string capture_device_id(const std::string& device_id);
// The feature's kind of an OBS source from its type id and its settings' values.
std::int32_t source_kind(const std::string& id, long long track, const std::string& window);

class ObsHost final : public kvls::Host {
 public:
  // The frontend and the module's configuration folder, from module load on.
  void attach(kvplugin::Frontend* frontend, const std::string& config_dir);

  std::vector<kvls::Source> list_sources() override;
  bool set_monitoring(const std::string& uuid, std::int32_t type) override;
  kvls::Device monitoring_device() override;
  bool set_monitoring_device(const kvls::Device& device) override;
  std::vector<kvls::Device> monitoring_devices() override;
  std::string default_render_endpoint() override;
  bool vcam_active() override;
  void vcam_set(bool on) override;
  std::string picture_out() override;
  std::int64_t now_ms() override;
  std::string current_profile() override;
  std::string current_collection() override;
  std::vector<std::string> profiles() override;
  std::vector<std::string> collections() override;
  bool restore_read(std::string* text) override;
  bool restore_write(const std::string& text) override;
  void restore_delete() override;
  int meters_attach(const std::vector<std::string>& uuids, std::atomic<float>* peak) override;
  void meters_detach() override;
  bool peak_probe(const std::string& device_id, const std::atomic<bool>& cancel, int ms, float* peak) override;
  void log(kvls::LogLevel level, const std::string& text) override;
  void queue_ui_task(std::function<void()> task) override;

  std::string restore_path() const;

 private:
  kvplugin::Frontend* frontend_ = nullptr;
  std::string config_dir_;
  std::vector<obs_volmeter*> meters_;
};

}  // namespace kvls_obs
