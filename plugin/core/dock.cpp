/*
 * Puts a browser panel into OBS as a dock and gives it a small local page that looks for the
 * receiver. dock_create checks obs-browser first, then writes the page, then asks for a widget on
 * its file_url address; a failure before the widget exists leaves the Dock as it was. The later
 * steps work on that same Dock and do nothing to the panel unless OBS accepted it. Qt is reached
 * through pointers that qt_steps_resolve looks up anew for each step, so a missing export shows up
 * as a null to test for.
 */
#include "plugin/core/dock.h"

#include <obs-module.h>
#include <util/platform.h>

#include <cstdio>
#include <cstring>

#include "platform/dynamic_library.h"
#include "platform/file.h"
#include "platform/host_cxx.h"
#include "platform/known_folders.h"
#include "receiver/core/paths.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"

namespace kvplugin {
namespace {

constexpr std::string_view kPage = R"KVDOCK(<!doctype html>
<meta charset="utf-8"><meta name="viewport" content="width=device-width"><title>Korvanel</title>
<style>html,body{margin:0;height:100%;background:#101116;color:#f4f4f5;font:14px/1.4 'Segoe UI',system-ui,sans-serif}
body{display:flex;align-items:center;justify-content:center;text-align:center;padding:0 16px;box-sizing:border-box}
b{display:block;font-size:18px;margin-bottom:6px}p{margin:0;color:#a6a8b3}
i{display:inline-block;width:10px;height:10px;border:2px solid #9aa1ad;border-radius:50%;margin-bottom:12px}</style>
<body><div><i></i><b id="h">Starting Korvanel&hellip;</b><p id="s"></p></div>
<script>
'use strict';
var tries=0,done=0,back=location.href.split(/[?#]/)[0];
var say=(i,t)=>{document.getElementById(i).textContent=t},text=n=>fetch(n,{cache:'no-store'}).then(r=>{if(!r.ok)throw 0;return r.text()});
function go(){
if(done)return;tries++;
Promise.all([text('panel.port'),text('panel.dock'),text('panel.key')]).then(t=>{
var port=parseInt(t[0],10),d=t[1].trim().split(/\s+/),key=t[2].trim();
if(!(port>=1&&port<=65535&&/^[0-9a-f]{16}$/.test(d[0])&&/^[0-9a-f]{32}$/.test(key)))return;
var base='http://127.0.0.1:'+port,img=new Image();
img.onload=()=>{
if(img.naturalWidth==d[1]&&img.naturalHeight==d[2]){done=1;location.replace(base+'/live.html?k='+key+'&dock=1&back='+encodeURIComponent(back))}
}
img.src=base+'/dock-'+d[0]+'.svg?'+Date.now();
}).catch(()=>{});
if(tries>5){say('h',"Korvanel isn't answering on this PC.");say('s','It starts with OBS. Trying again\u2026')}
setTimeout(go,tries<5?1000:2000);
}
go();
</script></body></html>
)KVDOCK";

// A function exported by one of the Qt libraries loaded in this process.
void* qt_symbol(const char* const* libraries, const char* name) {
  for (const char* const* lib = libraries; *lib; ++lib) {
    kvos::DynamicLibrary loaded = kvos::DynamicLibrary::find_loaded(*lib);
    // A library that is not loaded, or is loaded without this name, passes the search to the next
    // one; the list ends at a null pointer.
    if (!loaded.valid()) continue;
    if (void* fn = loaded.symbol(name)) return fn;
  }
  return nullptr;
}

template <typename Fn>
void resolve(Fn& out, const char* const* libraries, const char* name) {
  out = reinterpret_cast<Fn>(qt_symbol(libraries, name));
}

}  // namespace

std::string_view dock_page() { return kPage; }

std::string file_url(std::string_view path) {
  if (path.size() > 1040) return {};
  std::string out = "http://absolute/";
  // The bytes are taken as unsigned so that %02X prints two digits: C3 A4 becomes %C3%A4. A zero
  // byte needs its own test below, since strchr would find it as the terminator of the set and let
  // it through unencoded.
  for (unsigned char c : path) {
    if (c == '\\') {
      out += '/';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != 0 && std::strchr("-._~/:", c))) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

bool dock_write_page(const std::string& folder, kvos::ErrorCode* error) {
  const std::string path = kvcore::path_join(folder, kDockPageName), temp = path + ".tmp";
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  kvos::File file = kvos::File::open(temp, o, error);
  if (!file) return false;
  const bool written = file.write_all(kPage.data(), kPage.size(), error);
  // The file is closed even after a failed write, but then without the error pointer, so the
  // write's own error reaches the caller. The old page is replaced after both have succeeded.
  const bool closed = file.close(written ? error : nullptr);
  if (!written || !closed) return false;
  return kvos::move_replace(temp, path, false, error);
}

QtSteps qt_steps_resolve() {
  const kvos::HostQtNames& names = kvos::host_qt_names();
  QtSteps q;
  resolve(q.set_minimum_size, names.widgets_libraries, names.set_minimum_size);
  resolve(q.window, names.widgets_libraries, names.window);
  resolve(q.set_visible, names.widgets_libraries, names.set_visible);
  resolve(q.resize, names.widgets_libraries, names.resize);
  resolve(q.delete_later, names.core_libraries, names.delete_later);
  return q;
}

std::string dock_folder() {
  const std::string base = kvos::local_app_data_of_environment();
  if (base.empty()) return {};
  const std::string folder = kvcore::path_join(base, "Korvanel");
  return kvos::make_dirs(folder) ? folder : std::string();
}

void dock_create(Dock& dock, const std::string& folder) {
  obs_module_t* browser = obs_get_module("obs-browser");
  void* library = browser ? obs_get_module_lib(browser) : nullptr;
  if (!browser || !library) {
    plugin_log_at(LOG_INFO, "dock: no obs-browser in this OBS, no Korvanel dock (Tools menu still works)");
    return;
  }
  using CreateQcef = void* (*)();
  using QcefVersion = int (*)();
  auto create_qcef = reinterpret_cast<CreateQcef>(os_dlsym(library, "obs_browser_create_qcef"));
  auto version_fn = reinterpret_cast<QcefVersion>(os_dlsym(library, "obs_browser_qcef_version_export"));
  // A module without the version export counts as version 0 and is turned away below like one that
  // is too old.
  const int version = version_fn ? version_fn() : 0;
  if (!create_qcef || version < 1) {
    plugin_log_at(LOG_INFO, "dock: obs-browser too old for docks");
    return;
  }
  if (folder.empty()) return;
  kvos::ErrorCode error = 0;
  // The widget's address names this file, so the page is put on disk before the widget is made.
  if (!kvos::make_dirs(folder, &error) || !dock_write_page(folder, &error)) {
    plugin_log_at(LOG_WARNING, "dock: could not write obs-dock.html (%lu)", static_cast<unsigned long>(error));
    return;
  }
  const std::string url = file_url(kvcore::path_join(folder, kDockPageName));
  // obs-browser's factory declares a virtual destructor, then init_browser, initialized and
  // wait_for_browser_init, then create_widget(parent, const std::string& url, cookie manager):
  // its fifth operation. Where that sits in the table, and what a std::string is, is the host
  // compiler's choice (GCC: slot 5, MSVC: slot 4).
  void* factory = create_qcef();
  void* widget = nullptr;
  if (factory && !url.empty())
    widget = kvos::host_call_with_text(factory, kvos::host_virtual_slot_after_destructor(4), nullptr, url, nullptr);
  if (!widget) {
    plugin_log_at(LOG_WARNING, "dock: obs-browser gave no panel");
    return;
  }
  const QtSteps qt = qt_steps_resolve();
  if (qt.set_minimum_size) qt.set_minimum_size(widget, 260, 160);
  dock.widget = widget;
  dock.accepted = kvcompat::frontend_add_dock_by_id(kDockId, kDockTitle, widget);
  // OBS hands &dock back with later events, so the Dock must stay at this address for as long as
  // the callback is registered.
  if (dock.accepted) obs_frontend_add_event_callback(dock_frontend_event, &dock);
  plugin_log_at(LOG_INFO, "dock: %s (browser dock, obs-browser panel v%d)", dock.accepted ? "added" : "NOT added",
                version);
}

void dock_first_show(Dock& dock, const std::string& config_dir, void* main_window) {
  if (!dock.accepted || !dock.widget) return;
  const std::string marker = kvcore::path_join(config_dir, kDockShownMarker);
  kvos::FileInfo info;
  if (kvos::path_info(marker, false, &info) && info.type != kvos::FileType::missing) return;
  const QtSteps qt = qt_steps_resolve();
  void* top = qt.window ? qt.window(dock.widget) : dock.widget;
  // A top window equal to main_window means that the dock already sits inside OBS's window, and
  // resizing it would resize OBS itself. Returning here writes no marker, so a later call makes
  // the same check again.
  if (top == main_window || !qt.set_visible) return;
  if (qt.resize) {
    const int size[2] = {360, 640};
    qt.resize(top, size);
  }
  qt.set_visible(top, true);
  kvos::make_dirs(config_dir);
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  // The marker is written after the dock is shown; if it cannot be written, the next call may show
  // the dock again.
  kvos::File file = kvos::File::open(marker, o);
  if (file) {
    file.write_all("1\n", 2);
    file.close();
  }
  plugin_log_at(LOG_INFO, "dock: shown the first time (Docks > Korvanel hides it)");
}

void dock_frontend_event(enum obs_frontend_event event, void* param) {
  kvplugin::from_obs("a frontend event (the dock)", [&] {
    Dock& dock = *static_cast<Dock*>(param);
    if (event != OBS_FRONTEND_EVENT_EXIT || !dock.accepted) return;
    void* widget = dock.widget;
    // The Dock is emptied before the delete is queued, so a second EXIT finds `accepted` false and
    // the widget is not queued twice.
    dock = {};
    const QtSteps qt = qt_steps_resolve();
    if (widget && qt.delete_later) {
      qt.delete_later(widget);
      plugin_log_at(LOG_INFO, "dock: panel delete queued at EXIT (dock left to OBS)");
    } else {
      plugin_log_at(LOG_INFO, "dock: exit, dock and panel left to OBS");
    }
  });
}

// Drops the pointer without deleting the widget; an event that still arrives with this Dock then
// returns early.
void dock_forget(Dock& dock) { dock = {}; }

}  // namespace kvplugin
