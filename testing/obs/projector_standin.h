#pragma once
// A stand-in for the projector module in the libobs test host: registers
// korvanel_projector_start, _stop and _status in a procedure handler, records what it was called
// with and answers as the test tells it. The plug-in itself never registers these.
#include <obs.h>

#include <string>
#include <vector>

namespace kvtest {

struct ProjectorStandIn {
  struct Start {
    std::string target, placement, uuid;
  };
  // What the next calls answer.
  bool ok = true;
  long long request = 7;
  std::string error;
  std::string session = "0123456789abcdef";
  std::string status_json = "{\"window_title\":\"Send to LIVE Studio\",\"active\":false,\"request_done\":0}";
  // What it was called with.
  std::vector<Start> starts;
  int stops = 0;
  int statuses = 0;

  // Adds the three procedures to `handler` (OBS's own when null); the object must outlive it.
  void register_in(proc_handler_t* handler = nullptr) {
    if (!handler) handler = obs_get_proc_handler();
    proc_handler_add(handler, "void korvanel_projector_start(in string target, in string placement, in string uuid, "
                     "out bool ok, out string error, out int request, out string session)",
                     &ProjectorStandIn::on_start, this);
    proc_handler_add(handler, "void korvanel_projector_stop(out bool ok, out int request, out string session)",
                     &ProjectorStandIn::on_stop, this);
    proc_handler_add(handler, "void korvanel_projector_status(out string json)", &ProjectorStandIn::on_status, this);
  }

 private:
  static std::string text(calldata_t* cd, const char* name) {
    const char* s = calldata_string(cd, name);
    return s ? s : "";
  }
  void answer(calldata_t* cd) {
    calldata_set_bool(cd, "ok", ok);
    calldata_set_int(cd, "request", request);
    calldata_set_string(cd, "session", session.c_str());
  }
  static void on_start(void* param, calldata_t* cd) {
    auto& self = *static_cast<ProjectorStandIn*>(param);
    self.starts.push_back({text(cd, "target"), text(cd, "placement"), text(cd, "uuid")});
    self.answer(cd);
    calldata_set_string(cd, "error", self.error.c_str());
  }
  static void on_stop(void* param, calldata_t* cd) {
    auto& self = *static_cast<ProjectorStandIn*>(param);
    ++self.stops;
    self.answer(cd);
  }
  static void on_status(void* param, calldata_t* cd) {
    auto& self = *static_cast<ProjectorStandIn*>(param);
    ++self.statuses;
    calldata_set_string(cd, "json", self.status_json.c_str());
  }
};

}  // namespace kvtest
