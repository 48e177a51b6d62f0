/*
 * Gives the plugin one set of functions over libobs versions with different exports. Each wrapper
 * looks its newer function up by name in the loaded library and calls it if found; otherwise most
 * fall back to older calls, while docks report false. The UUID fallback keeps its ids in each
 * source's private settings and tracks their owners in a map under uuid_lock. The
 * rendered-callback fallback keeps its entries in a list under rendered_lock.
 */
#include "plugin/core/obs_compat.h"

#include <cstdio>
#include <list>
#include <mutex>
#include <random>
#include <unordered_map>

#include "platform/dynamic_library.h"
#include "platform/host_cxx.h"
#include "plugin/core/obs_boundary.h"

namespace kvcompat {
namespace {

// Looks a symbol up in the libobs (or obs-frontend-api) that this process has loaded.
void* obs_symbol(kvos::ObsLibrary library, const char* name) {
  kvos::DynamicLibrary lib = kvos::DynamicLibrary::find_loaded(kvos::obs_library_file(library));
  return lib.valid() ? lib.symbol(name) : nullptr;
}

// Nothing checks Fn against the exported function: a wrong signature compiles and goes wrong only
// when called.
template <typename Fn>
Fn libobs_fn(const char* name) {
  return reinterpret_cast<Fn>(obs_symbol(kvos::ObsLibrary::libobs, name));
}

using GetUuidFn = const char* (*)(const obs_source_t*);
using GetByUuidFn = obs_source_t* (*)(const char*);

// Looked up once, on the first call, and a null result is kept as well. So libobs must be loaded
// before anything here is first used.
GetUuidFn native_get_uuid() {
  static const GetUuidFn fn = libobs_fn<GetUuidFn>("obs_source_get_uuid");
  return fn;
}
GetByUuidFn native_get_by_uuid() {
  static const GetByUuidFn fn = libobs_fn<GetByUuidFn>("obs_get_source_by_uuid");
  return fn;
}

// Which source each plug-in-made UUID was handed to in this process, so that a duplicate that
// carries its original's private settings is told apart.
std::mutex uuid_lock;
// Each entry owns one weak reference, released on rebinding or in forget_uuids. Access needs
// uuid_lock; the helpers below do not take it themselves.
std::unordered_map<std::string, obs_weak_source_t*> uuid_owner;

std::string stored_uuid(obs_source_t* source) {
  obs_data_t* priv = obs_source_get_private_settings(source);
  // The string belongs to the settings object, so it is copied before the release.
  std::string uuid = priv ? obs_data_get_string(priv, kUuidKey) : "";
  obs_data_release(priv);
  return uuid;
}

void store_uuid(obs_source_t* source, const std::string& uuid) {
  obs_data_t* priv = obs_source_get_private_settings(source);
  if (priv) obs_data_set_string(priv, kUuidKey, uuid.c_str());
  obs_data_release(priv);
}

// True when `uuid` is bound to a different source that still exists.
bool owned_by_other(const std::string& uuid, obs_source_t* source) {
  auto it = uuid_owner.find(uuid);
  if (it == uuid_owner.end()) return false;
  // Gives a new strong reference, or null once the owner is gone. A dead owner therefore does not
  // count, and its UUID can pass to a source loaded later with the same settings.
  obs_source_t* owner = obs_weak_source_get_source(it->second);
  bool other = owner && owner != source;
  obs_source_release(owner);
  return other;
}

// Makes the source the owner of the UUID. The weak reference obtained here goes to the map, so the
// one it replaces must be released first.
void bind_uuid(const std::string& uuid, obs_source_t* source) {
  auto it = uuid_owner.find(uuid);
  if (it != uuid_owner.end()) {
    if (obs_weak_source_references_source(it->second, source)) return;
    obs_weak_source_release(it->second);
  }
  uuid_owner[uuid] = obs_source_get_weak_source(source);
}

}  // namespace

bool has_native_uuids() { return native_get_uuid() != nullptr && native_get_by_uuid() != nullptr; }

// Drops the bindings, not the UUIDs: those remain in the private settings, and the next
// source_uuid call binds them again.
void forget_uuids() {
  std::lock_guard<std::mutex> hold(uuid_lock);
  for (auto& [uuid, weak] : uuid_owner) obs_weak_source_release(weak);
  uuid_owner.clear();
}

std::string make_uuid() {
  std::random_device rd;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    std::uint32_t r = rd();
    // Splits each 32-bit draw into four bytes, lowest first: 0x11223344 gives 44 33 22 11.
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::string source_uuid(obs_source_t* source) {
  if (!source) return {};
  if (GetUuidFn fn = native_get_uuid()) {
    const char* uuid = fn(source);
    return uuid ? uuid : "";
  }
  // Held from reading to binding, so two threads asking for the same source cannot each make a
  // different UUID.
  std::lock_guard<std::mutex> hold(uuid_lock);
  std::string uuid = stored_uuid(source);
  // If B is a duplicate of A and carries A's UUID, the source asked first keeps it and the other
  // gets a new one, stored over the copy.
  if (uuid.empty() || owned_by_other(uuid, source)) {
    uuid = make_uuid();
    store_uuid(source, uuid);
  }
  bind_uuid(uuid, source);
  return uuid;
}

// Reads without making or binding anything. On the fallback path the result is empty for a source
// that has no UUID yet, and a duplicate still shows its original's until source_uuid is called on
// it.
std::string source_stored_uuid(obs_source_t* source) {
  if (!source) return {};
  if (GetUuidFn fn = native_get_uuid()) {
    const char* uuid = fn(source);
    return uuid ? uuid : "";
  }
  std::lock_guard<std::mutex> hold(uuid_lock);
  return stored_uuid(source);
}

// The source comes back with a reference that the caller must release.
obs_source_t* source_by_uuid(const char* uuid) {
  if (!uuid || !*uuid) return nullptr;
  if (GetByUuidFn fn = native_get_by_uuid()) return fn(uuid);
  struct Search {
    const char* uuid;
    obs_source_t* found = nullptr;
  } search{uuid};
  // The search goes through source_uuid, so it also gives UUIDs to the sources it passes that have
  // none. uuid_lock must not be held here, because source_uuid takes it.
  obs_enum_all_sources(
      [](void* param, obs_source_t* source) {
        return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
          auto* s = static_cast<Search*>(param);
          if (source_uuid(source) != s->uuid) return true;
          s->found = obs_source_get_ref(source);
          // False ends the listing. A source already being destroyed yields no reference, and the
          // search goes on.
          return s->found == nullptr;
        });
      },
      &search);
  return search.found;
}

// --- filter order ---

using FilterGetIndexFn = int (*)(obs_source_t*, obs_source_t*);
using FilterSetIndexFn = void (*)(obs_source_t*, obs_source_t*, std::size_t);

// Returns -1 for a null argument or a filter that is not on the source. The fallback gives the
// position in libobs's enumeration, from 0.
int source_filter_get_index(obs_source_t* source, obs_source_t* filter) {
  static const FilterGetIndexFn native = libobs_fn<FilterGetIndexFn>("obs_source_filter_get_index");
  if (!source || !filter) return -1;
  if (native) return native(source, filter);
  struct Find {
    obs_source_t* filter;
    int at = -1, count = 0;
  } find{filter};
  obs_source_enum_filters(
      source,
      [](obs_source_t*, obs_source_t* f, void* param) {
        kvplugin::from_obs("listing the filters", [&] {
          auto& find = *static_cast<Find*>(param);
          if (f == find.filter && find.at < 0) find.at = find.count;
          ++find.count;
        });
      },
      &find);
  return find.at;
}

void source_filter_set_index(obs_source_t* source, obs_source_t* filter, std::size_t index) {
  static const FilterSetIndexFn native = libobs_fn<FilterSetIndexFn>("obs_source_filter_set_index");
  if (!source || !filter) return;
  if (native) return native(source, filter, index);
  // Each step moves the filter by one place, so at most one step per filter on the source.
  std::size_t count = 0;
  obs_source_enum_filters(
      source,
      [](obs_source_t*, obs_source_t*, void* n) {
        kvplugin::from_obs("listing the filters", [&] { ++*static_cast<std::size_t*>(n); });
      },
      &count);
  if (count == 0) return;
  // Too large an index means the last place: 9 with three filters becomes 2.
  if (index >= count) index = count - 1;
  // The longest way is count - 1 moves plus a pass that sees the goal. The bound also ends the
  // loop if a move has no effect.
  for (std::size_t step = 0; step <= count; ++step) {
    // Read anew on each pass, since every move changes it. From 3 to 1 takes two MOVE_UP steps, 3
    // to 2 to 1, and the third pass returns.
    const int at = source_filter_get_index(source, filter);
    if (at < 0 || static_cast<std::size_t>(at) == index) return;
    obs_source_filter_set_order(source, filter,
                                static_cast<std::size_t>(at) > index ? OBS_ORDER_MOVE_UP : OBS_ORDER_MOVE_DOWN);
  }
}

// --- main "rendered" callback ---

namespace {

using AddRenderedFn = void (*)(RenderedCallback, void*);

struct RenderedEntry {
  RenderedCallback callback;
  void* param;
};
std::mutex rendered_lock;
std::list<RenderedEntry> rendered_entries;  // stable addresses: each entry is the 29 callback's param

// 29's main render callbacks run after the main texture was cleared for the new frame, so they
// cannot read the program. Its tick callbacks run on the same graphics thread before that frame is
// rendered, while the main texture still holds the last frame: the closest 29 form.
void rendered_trampoline(void* param, float) {
  auto* entry = static_cast<RenderedEntry*>(param);
  // Tick callbacks are called outside the graphics context, but the callback expects to draw, as
  // it could in a real rendered callback.
  obs_enter_graphics();
  entry->callback(entry->param);
  obs_leave_graphics();
}

}  // namespace

void add_main_rendered_callback(RenderedCallback callback, void* param) {
  static const AddRenderedFn native = libobs_fn<AddRenderedFn>("obs_add_main_rendered_callback");
  if (native) {
    native(callback, param);
    return;
  }
  RenderedEntry* entry;
  {
    std::lock_guard<std::mutex> hold(rendered_lock);
    // The entry has to be in the list before OBS gets its address, as a tick may use it straight
    // after registration.
    rendered_entries.push_back({callback, param});
    entry = &rendered_entries.back();
  }
  obs_add_tick_callback(rendered_trampoline, entry);
}

// Takes the same callback and param as were added. If a pair was added twice, the fallback removes
// one entry per call; an unknown pair changes nothing.
void remove_main_rendered_callback(RenderedCallback callback, void* param) {
  static const AddRenderedFn native = libobs_fn<AddRenderedFn>("obs_remove_main_rendered_callback");
  if (native) {
    native(callback, param);
    return;
  }
  std::lock_guard<std::mutex> hold(rendered_lock);
  for (auto it = rendered_entries.begin(); it != rendered_entries.end(); ++it) {
    if (it->callback == callback && it->param == param) {
      // OBS takes its callback lock here, so the entry is not in use once this returns.
      obs_remove_tick_callback(rendered_trampoline, &*it);
      // Must come after the removal from OBS, or a tick could still reach the freed entry.
      rendered_entries.erase(it);
      return;
    }
  }
}

// --- scene item transform ---

void sceneitem_get_info2(const obs_sceneitem_t* item, TransformInfo* out) {
  // OBS 30's structure is 29's with crop_to_bounds appended.
  struct Info2 {
    // Has to stay first: the native function fills this struct by its memory layout.
    obs_transform_info base;
    bool crop_to_bounds;
  };
  using GetInfo2Fn = void (*)(const obs_sceneitem_t*, Info2*);
  static const GetInfo2Fn native = libobs_fn<GetInfo2Fn>("obs_sceneitem_get_info2");
  *out = TransformInfo{};
  if (native) {
    Info2 info{};
    native(item, &info);
    out->info = info.base;
    out->crop_to_bounds = info.crop_to_bounds;
    return;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The older call knows no crop_to_bounds, so that field keeps the value TransformInfo{} gave it.
  obs_sceneitem_get_info(item, &out->info);
#pragma GCC diagnostic pop
}

bool frontend_add_dock_by_id(const char* id, const char* title, void* widget) {
  using AddDockFn = bool (*)(const char*, const char*, void*);
  static const AddDockFn native =
      reinterpret_cast<AddDockFn>(obs_symbol(kvos::ObsLibrary::frontend_api, "obs_frontend_add_dock_by_id"));
  // False means either that the function is not exported or that it refused the dock; the caller
  // cannot tell which.
  return native ? native(id, title, widget) : false;
}

std::string service_server_url(const obs_service_t* service) {
  if (!service) return {};
  using ConnectInfoFn = const char* (*)(const obs_service_t*, uint32_t);
  static const ConnectInfoFn native = libobs_fn<ConnectInfoFn>("obs_service_get_connect_info");
  const char* url = native ? native(service, 0 /* OBS_SERVICE_CONNECT_INFO_SERVER_URL */)
                           : obs_service_get_url(service);
  // A null URL becomes an empty string, since building a std::string from null is undefined.
  return url ? url : "";
}

}  // namespace kvcompat
