// The test kit's obs-frontend-api.dll: the Tools menu and frontend event callbacks a module adds,
// recorded and driven by the test as OBS's window would. Every other function a module imports is
// a stub (generated from the modules' import list) that records its name in the obs.dll's book.
#include <windows.h>

#include <obs-frontend-api.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/obs/windows/obs_test_host.h"
#include "testing/obs/windows/records.h"

#define KV_HOST_EXPORT extern "C" __declspec(dllexport)

namespace {

kvtest_host::Records& records() {
  static kvtest_host::Records* r = new kvtest_host::Records();
  return *r;
}

struct MenuItem {
  std::string text;
  obs_frontend_cb callback;
  void* data;
};
struct EventCallback {
  obs_frontend_event_cb callback;
  void* data;
};
std::mutex m;
std::vector<MenuItem> menu;
std::vector<EventCallback> events;

}  // namespace

KVTEST_FRONTEND_API std::size_t kvtest_frontend_records(const char* kind, char* out, std::size_t cap) {
  return records().copy(kind, out, cap);
}

KVTEST_FRONTEND_API void kvtest_frontend_fire(int event) {
  std::vector<EventCallback> now;
  {
    std::lock_guard<std::mutex> lock(m);
    now = events;
  }
  // As OBS: a callback may remove itself (or another) while the event is being handed out.
  for (const EventCallback& e : now) {
    bool still = false;
    {
      std::lock_guard<std::mutex> lock(m);
      for (const EventCallback& k : events) still = still || (k.callback == e.callback && k.data == e.data);
    }
    if (still) e.callback(static_cast<obs_frontend_event>(event), e.data);
  }
}

KVTEST_FRONTEND_API bool kvtest_frontend_menu_click(const char* text) {
  MenuItem found{};
  bool have = false;
  {
    std::lock_guard<std::mutex> lock(m);
    for (const MenuItem& item : menu)
      if (text && item.text == text) {
        found = item;
        have = true;
      }
  }
  if (have) found.callback(found.data);
  return have;
}

KVTEST_FRONTEND_API void kvtest_frontend_reset() {
  records().clear();
  std::lock_guard<std::mutex> lock(m);
  menu.clear();
  events.clear();
}

KVTEST_FRONTEND_API std::size_t kvtest_frontend_event_callbacks() {
  std::lock_guard<std::mutex> lock(m);
  return events.size();
}

KV_HOST_EXPORT void obs_frontend_add_tools_menu_item(const char* name, obs_frontend_cb callback, void* private_data) {
  if (!name || !callback) {
    kvtest_obs_unexpected("obs_frontend_add_tools_menu_item without a text or an action");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m);
    menu.push_back({name, callback, private_data});
  }
  records().add("menu", name);
}

KV_HOST_EXPORT void obs_frontend_add_event_callback(obs_frontend_event_cb callback, void* private_data) {
  {
    std::lock_guard<std::mutex> lock(m);
    events.push_back({callback, private_data});
  }
  records().add("event", "add");
}

KV_HOST_EXPORT void obs_frontend_remove_event_callback(obs_frontend_event_cb callback, void* private_data) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(m);
    for (auto it = events.begin(); it != events.end(); ++it)
      if (it->callback == callback && it->data == private_data) {
        events.erase(it);
        removed = true;
        break;
      }
  }
  records().add("event", removed ? "remove" : "remove (not registered)");
}

KV_HOST_EXPORT void obs_frontend_add_save_callback(obs_frontend_save_cb callback, void* private_data) {
  (void)callback, (void)private_data;
  records().add("save", "add");
}

KV_HOST_EXPORT void obs_frontend_remove_save_callback(obs_frontend_save_cb callback, void* private_data) {
  (void)callback, (void)private_data;
  records().add("save", "remove");
}

// OBS's main window: only its address is ever seen.
int main_window_tag;
KV_HOST_EXPORT void* obs_frontend_get_main_window(void) { return &main_window_tag; }

// OBS 30's dock by id, which a module looks up at run time: "add <id>|<title> <widget>", the widget
// named by the stand-in Qt library when it is loaded ("panel" for the stand-in browser's).
KV_HOST_EXPORT bool obs_frontend_add_dock_by_id(const char* id, const char* title, void* widget) {
  using Name = const char* (*)(const void*);
  const HMODULE qt = GetModuleHandleW(L"Qt6Widgets.dll");
  const auto name =
      qt ? reinterpret_cast<Name>(reinterpret_cast<void*>(GetProcAddress(qt, "kvstandin_qt_name"))) : nullptr;
  records().add("dock", std::string("add ") + (id ? id : "") + "|" + (title ? title : "") + " " +
                            (name ? name(widget) : widget ? "widget" : "null"));
  return id && title && widget;
}
