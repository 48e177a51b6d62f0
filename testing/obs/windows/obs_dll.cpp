// The test kit's obs.dll: libobs's functions that the plug-in modules call on their load, unload and
// request paths, answering as libobs does, and recording what a module registers. Every other function
// a module imports is a stub (generated from the modules' import list) that records its name.
#include <windows.h>

#include <obs-module.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "receiver/core/json.h"
#include "testing/obs/windows/obs_test_host.h"
#include "testing/obs/windows/records.h"

// The C linkage keeps the exported names undecorated, so that a module's imports from obs.dll find
// them by their plain libobs names.
#define KV_HOST_EXPORT extern "C" __declspec(dllexport)

using kvobsimport::Json;

namespace {

kvtest_host::Records& records() {
  // Created at first use and never deleted, so a module that still logs or unregisters while the
  // process shuts down finds the records alive.
  static kvtest_host::Records* r = new kvtest_host::Records();
  return *r;
}

// The copy comes from malloc because the module frees it with bfree, which is free() here. Null
// when memory runs out.
char* copy_out(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// --- proc handlers ---
struct Proc {
  std::string decl;
  proc_handler_proc_t proc;
  void* data;
};
std::mutex procs_mutex;
// Grows with each registration and is never trimmed; of two entries with the same name the later
// one answers.
std::vector<Proc> procs;
// One global proc handler; its address is all a module sees of it.
int global_proc_handler_tag;

// The function name of a declaration "void name(...)".
std::string proc_name(const std::string& decl) {
  // For "void get_info(in string id)" the bracket is at 13 and the last space before it at 4, so
  // the 8 characters from 5 on, "get_info", are the name. Searching back from the bracket keeps
  // the spaces between parameters out of it.
  const std::size_t open = decl.find('(');
  const std::size_t space = decl.rfind(' ', open);
  if (open == std::string::npos || space == std::string::npos) return {};
  return decl.substr(space + 1, open - space - 1);
}

// --- tasks ---
struct Task {
  obs_task_type type;
  obs_task_t fn;
  void* param;
  // Decides who frees the task: the runner when false, the caller blocked in obs_queue_task when
  // true. `done` is written and read under tasks_mutex.
  bool waited = false;
  bool done = false;
};
std::mutex tasks_mutex;
std::condition_variable tasks_cv;
// One queue for tasks of every type, run in order by kvtest_obs_run_ui_tasks; the type shows only
// in the records.
std::deque<Task*> tasks;
// The thread that last called kvtest_obs_run_ui_tasks. Before the first call there is none, and
// each waited task is queued.
std::thread::id ui_thread;
bool ui_thread_known = false;

const char* task_type_name(obs_task_type t) {
  switch (t) {
    case OBS_TASK_UI: return "ui";
    case OBS_TASK_GRAPHICS: return "graphics";
    case OBS_TASK_AUDIO: return "audio";
    case OBS_TASK_DESTROY: return "destroy";
  }
  return "other";
}

// --- calldata: entries of (name, bytes), in the calldata's own stack so that calldata_free frees it ---
using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads the whole stack into a list. Each entry is a name length, the name, a value length and the
// value, and a name length of 0 ends the list. With 8-byte sizes, "id" with a 4-byte value takes 8
// + 2 + 8 + 4 bytes and the end mark 8 more, 30 in all. encode() and find_value() must keep to the
// same layout.
Entries decode(const calldata_t* cd) {
  Entries out;
  // A calldata fresh from calldata_init has no stack yet and counts as empty.
  if (!cd || !cd->stack || cd->size < sizeof(std::size_t)) return out;
  const std::uint8_t* p = cd->stack;
  const std::uint8_t* end = cd->stack + cd->size;
  for (;;) {
    std::size_t n = 0, d = 0;
    if (end - p < static_cast<std::ptrdiff_t>(sizeof n)) break;
    // Copied instead of read through a pointer, since a name of any length leaves the next size
    // unaligned.
    std::memcpy(&n, p, sizeof n);
    p += sizeof n;
    // The check compares with the bytes left, before the pointer moves, so a cut-off entry ends
    // the list and the entries before it are kept.
    if (n == 0 || end - p < static_cast<std::ptrdiff_t>(n + sizeof d)) break;
    std::string name(reinterpret_cast<const char*>(p), n);
    p += n;
    std::memcpy(&d, p, sizeof d);
    p += sizeof d;
    if (end - p < static_cast<std::ptrdiff_t>(d)) break;
    out.emplace_back(std::move(name), std::string(reinterpret_cast<const char*>(p), d));
    p += d;
  }
  return out;
}

// Writes the list back as a whole, which may move the stack: pointers that calldata_get_string
// gave out earlier are no longer valid afterwards.
void encode(calldata_t* cd, const Entries& entries) {
  std::string bytes;
  const auto put_size = [&](std::size_t v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (const auto& [name, value] : entries) {
    put_size(name.size());
    bytes += name;
    put_size(value.size());
    bytes += value;
  }
  put_size(0);
  if (cd->fixed) {
    if (bytes.size() > cd->capacity) return;  // as libobs: a full fixed stack keeps its old contents
  } else if (bytes.size() > cd->capacity) {
    // Must come from the same heap that bfree frees, because calldata_free passes this stack to
    // bfree. If it fails, the old stack and its contents stay in place.
    auto* grown = static_cast<std::uint8_t*>(std::realloc(cd->stack, bytes.size()));
    if (!grown) return;
    cd->stack = grown;
    cd->capacity = bytes.size();
  }
  std::memcpy(cd->stack, bytes.data(), bytes.size());
  cd->size = bytes.size();
}

// Where a value sits in the stack (valid until the next change of the calldata).
const std::uint8_t* find_value(const calldata_t* cd, const char* name, std::size_t* size) {
  // Walks the stack in place instead of using decode(), because calldata_get_string hands the
  // found address on to its caller.
  if (!cd || !cd->stack || !name) return nullptr;
  const std::uint8_t* p = cd->stack;
  const std::uint8_t* end = cd->stack + cd->size;
  const std::size_t want = std::strlen(name);
  for (;;) {
    std::size_t n = 0, d = 0;
    if (end - p < static_cast<std::ptrdiff_t>(sizeof n)) return nullptr;
    std::memcpy(&n, p, sizeof n);
    p += sizeof n;
    if (n == 0 || end - p < static_cast<std::ptrdiff_t>(n + sizeof d)) return nullptr;
    // The lengths must be equal before the bytes are compared, so "id" does not match an entry
    // "idx".
    const bool match = n == want && std::memcmp(p, name, n) == 0;
    p += n;
    std::memcpy(&d, p, sizeof d);
    p += sizeof d;
    // Checked before a match is returned, so the bytes from the result up to `size` lie inside the
    // stack.
    if (end - p < static_cast<std::ptrdiff_t>(d)) return nullptr;
    if (match) {
      *size = d;
      return p;
    }
    p += d;
  }
}

// --- settings ---
std::mutex config_mutex;
// Empty means no folder was set, and obs_module_get_config_path then answers null.
std::string config_dir;
std::string module_data_dir;

std::filesystem::path u8(const std::string& s) {
  // Goes through char8_t so that the bytes are read as UTF-8; a plain char string would be read in
  // the Windows code page and garble other letters.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// --- hotkeys ---
std::mutex hotkeys_mutex;
obs_hotkey_id next_hotkey = 0;
// An entry is made at registration and stays after obs_hotkey_unregister, so saving that id still
// gives its last bindings.
std::vector<std::pair<obs_hotkey_id, std::string>> hotkey_bindings;  // id, bindings as JSON

}  // namespace

// obs_data and obs_data_array as the host keeps them: JSON values with a reference count.
struct obs_data {
  std::atomic<long> refs{1};
  // What the module or a loaded file set. Defaults are kept apart so that they are neither saved
  // nor reported by obs_data_has_user_value, yet obs_data_get_string can fall back on them.
  Json values = kvobsimport::json_make_object();
  Json defaults = kvobsimport::json_make_object();
  std::string json;  // what obs_data_get_json last gave out (valid until the next call or the release)
};
struct obs_data_array {
  std::atomic<long> refs{1};
  Json items;
  obs_data_array() { items.kind = Json::k_array; }
};

// ---------------------------------------------------------------- the host's own interface

KVTEST_OBS_API std::size_t kvtest_obs_records(const char* kind, char* out, std::size_t cap) {
  return records().copy(kind, out, cap);
}

KVTEST_OBS_API void kvtest_obs_clear_records() { records().clear(); }

KVTEST_OBS_API void kvtest_obs_set_config_dir(const char* dir) {
  std::lock_guard<std::mutex> lock(config_mutex);
  config_dir = dir ? dir : "";
}

KVTEST_OBS_API void kvtest_obs_set_module_data_dir(const char* dir) {
  std::lock_guard<std::mutex> lock(config_mutex);
  module_data_dir = dir ? dir : "";
}

KVTEST_OBS_API std::size_t kvtest_obs_run_ui_tasks() {
  // The queue is swapped out so that the tasks run without the lock and may queue more. Those wait
  // for the next call, so a task that queues itself again cannot keep this one from returning.
  std::deque<Task*> now;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex);
    ui_thread = std::this_thread::get_id();
    ui_thread_known = true;
    now.swap(tasks);
  }
  for (Task* t : now) {
    t->fn(t->param);
    // Recorded before the task is marked done, so a waiting caller finds the line in the records
    // once it goes on.
    records().add("task", std::string(task_type_name(t->type)) + " ran");
    std::lock_guard<std::mutex> lock(tasks_mutex);
    // A waiting caller frees its own task once it sees it done.
    if (t->waited) t->done = true;
    else delete t;
  }
  // Sent once after the whole batch, so a caller waiting for the first task may sleep until the
  // last one has run.
  tasks_cv.notify_all();
  // The tasks may be freed by now; just the number of pointers is used.
  return now.size();
}

KVTEST_OBS_API bool kvtest_obs_proc_call(const char* name, calldata_t* data) {
  // Takes the same way as a call from a module, so a test gets the same lookup and the same false
  // for an unknown name.
  return proc_handler_call(obs_get_proc_handler(), name, data);
}

KVTEST_OBS_API void kvtest_obs_unexpected(const char* function) { records().add("unexpected", function); }

KVTEST_OBS_API void kvtest_obs_record(const char* kind, const char* line) {
  records().add(kind ? kind : "", line ? line : "");
}

// ---------------------------------------------------------------- libobs

KV_HOST_EXPORT void blog(int level, const char* format, ...) {
  // A longer message is cut to 4095 characters and still ends in a null.
  char line[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "obs [%d] %s\n", level, line);
  records().add("log", std::to_string(level) + " " + line);
}

KV_HOST_EXPORT void bfree(void* ptr) { std::free(ptr); }

KV_HOST_EXPORT void calldata_set_data(calldata_t* data, const char* name, const void* in, size_t size) {
  if (!data || !name || !*name) return;
  Entries entries = decode(data);
  // Copied before encode() can move the stack, so `in` may point into this same calldata. A null
  // `in` becomes an empty value, which calldata_get_string reports as a null string.
  const std::string value = in ? std::string(static_cast<const char*>(in), size) : std::string();
  bool replaced = false;
  for (auto& e : entries)
    if (e.first == name) {
      e.second = value;
      replaced = true;
    }
  if (!replaced) entries.emplace_back(name, value);
  encode(data, entries);
}

KV_HOST_EXPORT bool calldata_get_data(const calldata_t* data, const char* name, void* out, size_t size) {
  std::size_t have = 0;
  const std::uint8_t* p = find_value(data, name, &have);
  // The size must match exactly: a value stored as a 4-byte int is not found when 8 bytes are
  // asked for, and `out` is left as it was.
  if (!p || have != size) return false;
  std::memcpy(out, p, size);
  return true;
}

KV_HOST_EXPORT bool calldata_get_string(const calldata_t* data, const char* name, const char** str) {
  std::size_t have = 0;
  // The string is not copied: it stays the calldata's and lasts until the next calldata_set_data
  // or the calldata's release.
  const std::uint8_t* p = find_value(data, name, &have);
  if (!p) return false;
  *str = have > 0 ? reinterpret_cast<const char*>(p) : nullptr;
  return true;
}

KV_HOST_EXPORT proc_handler_t* obs_get_proc_handler(void) {
  // The address serves as an identity to compare with and is never read through.
  return reinterpret_cast<proc_handler_t*>(&global_proc_handler_tag);
}

// As libobs: the procedure registered last under that name, false when there is none.
KV_HOST_EXPORT bool proc_handler_call(proc_handler_t* handler, const char* name, calldata_t* params) {
  if (handler != obs_get_proc_handler() || !name) return false;
  Proc found{};
  bool have = false;
  {
    std::lock_guard<std::mutex> lock(procs_mutex);
    // Runs to the end without a break, so the last match wins. The entry is copied and called
    // after the lock is released, which lets a procedure register or call others.
    for (const Proc& p : procs)
      if (proc_name(p.decl) == name) {
        found = p;
        have = true;
      }
  }
  if (!have) return false;
  found.proc(found.data, params);
  return true;
}

KV_HOST_EXPORT void proc_handler_add(proc_handler_t* handler, const char* decl_string, proc_handler_proc_t proc,
                                     void* data) {
  if (handler != obs_get_proc_handler() || !decl_string || !proc) {
    records().add("unexpected", "proc_handler_add with a handler or declaration libobs would refuse");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(procs_mutex);
    procs.push_back({decl_string, proc, data});
  }
  records().add("proc", decl_string);
}

KV_HOST_EXPORT void obs_queue_task(enum obs_task_type type, obs_task_t task, void* param, bool wait) {
  records().add("task", std::string(task_type_name(type)) + " queued");
  {
    // The lock covers the check and the queueing; wait_for gives it up while it sleeps, so the
    // runner can take the queue and mark the task done.
    std::unique_lock<std::mutex> lock(tasks_mutex);
    // libobs runs a waited task of the UI thread's own queue at once rather than deadlock.
    const bool run_here = wait && ui_thread_known && std::this_thread::get_id() == ui_thread;
    if (!run_here) {
      Task* t = new Task{type, task, param, wait};
      tasks.push_back(t);
      // From the moment the lock is released the runner may free `t`, so nothing here may touch it
      // any more.
      if (!wait) return;  // the runner frees it
      // After a timeout the task is not freed, because the queue or the runner may still hold its
      // pointer.
      if (tasks_cv.wait_for(lock, std::chrono::seconds(60), [t] { return t->done; })) delete t;
      else records().add("unexpected", "obs_queue_task: a waited task did not run within 60 s");
      return;
    }
  }
  // Reached just for a waited task on the UI thread. It runs without the lock and ahead of tasks
  // already in the queue.
  task(param);
  records().add("task", std::string(task_type_name(type)) + " ran");
}

KV_HOST_EXPORT obs_hotkey_id obs_hotkey_register_frontend(const char* name, const char* description,
                                                         obs_hotkey_func func, void* data) {
  (void)func, (void)data;
  obs_hotkey_id id;
  {
    std::lock_guard<std::mutex> lock(hotkeys_mutex);
    id = next_hotkey++;
    hotkey_bindings.emplace_back(id, "[]");
  }
  records().add("hotkey", "register " + std::to_string(id) + " " + (name ? name : "") + "|" +
                              (description ? description : ""));
  return id;
}

KV_HOST_EXPORT void obs_hotkey_unregister(obs_hotkey_id id) {
  records().add("hotkey", "unregister " + std::to_string(id));
}

KV_HOST_EXPORT void obs_hotkey_load(obs_hotkey_id id, obs_data_array_t* data) {
  // Null data clears the bindings to an empty list. An id that was never registered changes
  // nothing but still leaves its record.
  const std::string text = data ? data->items.to_string() : "[]";
  {
    std::lock_guard<std::mutex> lock(hotkeys_mutex);
    for (auto& [known, bindings] : hotkey_bindings)
      if (known == id) bindings = text;
  }
  records().add("hotkey", "load " + std::to_string(id) + " " + text);
}

KV_HOST_EXPORT obs_data_array_t* obs_hotkey_save(obs_hotkey_id id) {
  // The caller owns the result and gives it back with obs_data_array_release. An unknown id yields
  // an empty array, never null.
  auto* a = new obs_data_array();
  {
    std::lock_guard<std::mutex> lock(hotkeys_mutex);
    for (const auto& [known, bindings] : hotkey_bindings)
      if (known == id) a->items = kvobsimport::json_try_parse(bindings);
  }
  if (a->items.kind != Json::k_array) a->items = kvobsimport::json_try_parse("[]");
  records().add("hotkey", "save " + std::to_string(id));
  return a;
}

KV_HOST_EXPORT char* obs_module_get_config_path(obs_module_t* module, const char* file) {
  (void)module;
  std::lock_guard<std::mutex> lock(config_mutex);
  if (config_dir.empty()) return nullptr;
  // Joined without a look at the disk, so the file need not exist; the caller frees the result
  // with bfree. A null file gives the folder with a slash at its end.
  return copy_out(config_dir + "/" + (file ? file : ""));
}

// As libobs: the module's data folder + "/" + file when that file exists, else null.
KV_HOST_EXPORT char* obs_find_module_file(obs_module_t* module, const char* file) {
  (void)module;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(config_mutex);
    if (module_data_dir.empty() || !file) return nullptr;
    path = module_data_dir + "/" + file;
  }
  std::error_code ec;
  return std::filesystem::exists(u8(path), ec) ? copy_out(path) : nullptr;
}

KV_HOST_EXPORT int os_mkdirs(const char* path) {
  if (!path) return MKDIR_ERROR;
  std::error_code ec;
  const std::filesystem::path p = u8(path);
  // Asked first because callers can tell MKDIR_EXISTS from MKDIR_SUCCESS, and once
  // create_directories has run the difference is gone.
  if (std::filesystem::is_directory(p, ec)) return MKDIR_EXISTS;
  std::filesystem::create_directories(p, ec);
  return ec ? MKDIR_ERROR : MKDIR_SUCCESS;
}

KV_HOST_EXPORT obs_data_t* obs_data_create(void) { return new obs_data(); }

KV_HOST_EXPORT void obs_data_release(obs_data_t* data) {
  // The decrement is atomic, so of several threads releasing at once exactly one sees 0 and
  // deletes.
  if (data && --data->refs == 0) delete data;
}

namespace {
obs_data_t* data_from_file(const std::string& path) {
  std::ifstream in(u8(path), std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  Json parsed = kvobsimport::json_try_parse(text.str());
  // Broken JSON, or a top level that is not an object, counts like a missing file, which sends
  // obs_data_create_from_json_file_safe on to the backup.
  if (parsed.kind != Json::k_object) return nullptr;
  auto* d = new obs_data();
  d->values = std::move(parsed);
  return d;
}
}  // namespace

// As libobs: the file, else its backup copy "<file>.<ext>".
KV_HOST_EXPORT obs_data_t* obs_data_create_from_json_file_safe(const char* json_file, const char* backup_ext) {
  if (!json_file) return nullptr;
  if (obs_data_t* d = data_from_file(json_file)) return d;
  if (!backup_ext || !*backup_ext) return nullptr;
  // The extension works with or without its dot: "bak" and ".bak" both turn "a.json" into
  // "a.json.bak".
  return data_from_file(std::string(json_file) + (*backup_ext == '.' ? "" : ".") + backup_ext);
}

// As libobs: written to "<file>.<temp_ext>", the old file kept as "<file>.<backup_ext>", then moved in.
KV_HOST_EXPORT bool obs_data_save_json_safe(obs_data_t* data, const char* file, const char* temp_ext,
                                            const char* backup_ext) {
  if (!data || !file || !temp_ext || !*temp_ext) return false;
  const auto with = [&](const char* ext) { return std::string(file) + (*ext == '.' ? "" : ".") + ext; };
  const std::string temp = with(temp_ext);
  {
    // The block closes the stream before the renames, since Windows does not rename a file held
    // open this way. The old file is not touched until the new text is fully written.
    std::ofstream out(u8(temp), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << data->values.to_string();
    if (!out.flush()) return false;
  }
  std::error_code ec;
  if (backup_ext && *backup_ext && std::filesystem::exists(u8(file), ec)) {
    std::filesystem::remove(u8(with(backup_ext)), ec);
    std::filesystem::rename(u8(file), u8(with(backup_ext)), ec);
  }
  std::filesystem::rename(u8(temp), u8(file), ec);
  // Tells the outcome of the last rename alone, which sets `ec` anew; trouble with the backup does
  // not change the answer.
  return !ec;
}

KV_HOST_EXPORT void obs_data_set_default_string(obs_data_t* data, const char* name, const char* val) {
  if (data && name) data->defaults.set(name, kvobsimport::json_make_string(val ? val : ""));
}

KV_HOST_EXPORT bool obs_data_has_user_value(obs_data_t* data, const char* name) {
  return data && name && data->values.has(name);
}

KV_HOST_EXPORT const char* obs_data_get_string(obs_data_t* data, const char* name) {
  if (!data || !name) return "";
  // A value that was set wins even when it is empty: with "" set and a default of "x" the answer
  // is "".
  if (data->values.has(name)) return data->values.member(name).text.c_str();
  if (data->defaults.has(name)) return data->defaults.member(name).text.c_str();
  return "";
}

KV_HOST_EXPORT void obs_data_set_string(obs_data_t* data, const char* name, const char* val) {
  if (data && name) data->values.set(name, kvobsimport::json_make_string(val ? val : ""));
}

KV_HOST_EXPORT void obs_data_set_int(obs_data_t* data, const char* name, long long val) {
  // Handed over as decimal text, not as a double, so large values such as 9007199254740993 are not
  // rounded on the way.
  if (data && name) data->values.set(name, kvobsimport::json_make_number(std::to_string(val)));
}

// As libobs: the data's own values as JSON text, kept by the data.
KV_HOST_EXPORT const char* obs_data_get_json(obs_data_t* data) {
  if (!data) return nullptr;
  data->json = data->values.to_string();
  return data->json.c_str();
}

KV_HOST_EXPORT obs_data_array_t* obs_data_get_array(obs_data_t* data, const char* name) {
  // Looks at set values alone: a missing name or a value of another kind gives null, without a
  // fallback to the defaults. The caller releases what it gets.
  if (!data || !name || data->values.member(name).kind != Json::k_array) return nullptr;
  auto* a = new obs_data_array();
  a->items = data->values.member(name);
  return a;
}

KV_HOST_EXPORT void obs_data_set_array(obs_data_t* data, const char* name, obs_data_array_t* array) {
  if (data && name) data->values.set(name, array ? array->items : Json{});
}

KV_HOST_EXPORT void obs_data_array_release(obs_data_array_t* array) {
  if (array && --array->refs == 0) delete array;
}

// A canvas of 1280x720, as a fresh OBS profile on a small screen has.
KV_HOST_EXPORT bool obs_get_video_info(struct obs_video_info* ovi) {
  if (!ovi) return false;
  *ovi = obs_video_info{};
  ovi->fps_num = 30;
  ovi->fps_den = 1;
  ovi->base_width = ovi->output_width = 1280;
  ovi->base_height = ovi->output_height = 720;
  return true;
}

// The host has no graphics: it records the window it was asked to draw into and makes no display,
// as libobs answers when its graphics cannot use the window.
KV_HOST_EXPORT obs_display_t* obs_display_create(const struct gs_init_data* graphics_data, uint32_t background_color) {
  (void)background_color;
  if (!graphics_data) return nullptr;
  records().add("display", "create " + std::to_string(graphics_data->cx) + "x" + std::to_string(graphics_data->cy) +
                               (graphics_data->window.hwnd ? " window" : " no window"));
  return nullptr;
}

// Registrations as libobs takes them: the structure's size is the caller's sizeof, which tells
// libobs which of the structure's fields the module knows.
namespace {
std::mutex sources_mutex;
// The copies keep the module's own pointers, such as id and get_name, so the module must stay
// loaded as long as display names are asked for.
std::vector<obs_source_info> registered_sources;
int global_signal_handler_tag;
}  // namespace

KV_HOST_EXPORT void obs_register_source_s(const struct obs_source_info* info, size_t size) {
  if (!info || !info->id) {
    records().add("unexpected", "obs_register_source_s without an id");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sources_mutex);
    obs_source_info copy{};
    // Copies the smaller of the two sizes. Fields that a module with a shorter structure does not
    // know stay zero, and those beyond this host's structure are dropped.
    std::memcpy(&copy, info, size < sizeof copy ? size : sizeof copy);
    registered_sources.push_back(copy);
  }
  char line[512];
  std::snprintf(line, sizeof line, "%s type=%d size=%zu flags=0x%x", info->id, static_cast<int>(info->type), size,
                info->output_flags);
  records().add("source", line);
}

// Callbacks a module adds to OBS's main loop, by kind: "<kind> add" / "<kind> remove".
KV_HOST_EXPORT void obs_add_main_render_callback(void (*draw)(void*, uint32_t, uint32_t), void* param) {
  (void)draw, (void)param;
  // The callback itself is not kept, so it is never run; the same holds for the tick and raw audio
  // callbacks below.
  records().add("callback", "main_render add");
}
KV_HOST_EXPORT void obs_remove_main_render_callback(void (*draw)(void*, uint32_t, uint32_t), void* param) {
  (void)draw, (void)param;
  records().add("callback", "main_render remove");
}
KV_HOST_EXPORT void obs_add_tick_callback(void (*tick)(void*, float), void* param) {
  (void)tick, (void)param;
  records().add("callback", "tick add");
}
KV_HOST_EXPORT void obs_remove_tick_callback(void (*tick)(void*, float), void* param) {
  (void)tick, (void)param;
  records().add("callback", "tick remove");
}
KV_HOST_EXPORT void obs_add_raw_audio_callback(size_t mix_idx, const struct audio_convert_info* conversion,
                                               audio_output_callback_t callback, void* param) {
  (void)mix_idx, (void)conversion, (void)callback, (void)param;
  records().add("callback", "raw_audio add");
}
KV_HOST_EXPORT void obs_remove_raw_audio_callback(size_t mix_idx, audio_output_callback_t callback, void* param) {
  (void)mix_idx, (void)callback, (void)param;
  records().add("callback", "raw_audio remove");
}

// As libobs: the registered type's name, null for a type nobody registered.
KV_HOST_EXPORT const char* obs_source_get_display_name(const char* id) {
  if (!id) return nullptr;
  // get_name runs with this lock held, so it must not register a source or ask for a display name
  // itself. A type without get_name answers null, like an unknown one.
  std::lock_guard<std::mutex> lock(sources_mutex);
  for (const obs_source_info& info : registered_sources)
    if (std::strcmp(info.id, id) == 0) return info.get_name ? info.get_name(info.type_data) : nullptr;
  return nullptr;
}

// The host makes no sources: there is never one to release.
KV_HOST_EXPORT void obs_source_release(obs_source_t* source) {
  if (source) records().add("unexpected", "obs_source_release of a source the host never made");
}

KV_HOST_EXPORT uint64_t os_gettime_ns(void) {
  // A steady clock never runs backwards, but its zero point is arbitrary: compare or subtract
  // these times, and don't read them as a time of day.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The one other module the host may have loaded: obs-browser, when a test gave its library (an OBS
// without it otherwise).
std::mutex browser_mutex;
HMODULE browser_library = nullptr;
int browser_module_tag;

KVTEST_OBS_API bool kvtest_obs_set_browser_module(const char* path) {
  HMODULE loaded = nullptr;
  // A null or empty path skips the loading and sets the library to null, after which
  // obs_get_module finds no obs-browser.
  if (path && *path) {
    // With length -1 the count includes the closing null: a path of 8 plain letters gives 9. A
    // path that cannot be converted gives 0 and ends as an empty name, which fails to load.
    const int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    std::wstring wide(n > 0 ? n : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), n);
    loaded = LoadLibraryW(wide.c_str());
    // Leaves before the lock, so a failed load keeps the library that was set earlier.
    if (!loaded) return false;
  }
  std::lock_guard<std::mutex> lock(browser_mutex);
  // The library stays loaded: a module may still hold what it made.
  browser_library = loaded;
  return true;
}

KV_HOST_EXPORT obs_module_t* obs_get_module(const char* name) {
  std::lock_guard<std::mutex> lock(browser_mutex);
  // The handle is the tag's address, which obs_get_module_lib compares to give out the library;
  // os_dlsym then takes that library, not this handle.
  return browser_library && name && std::strcmp(name, "obs-browser") == 0
             ? reinterpret_cast<obs_module_t*>(&browser_module_tag)
             : nullptr;
}
KV_HOST_EXPORT const char* obs_get_module_binary_path(obs_module_t* module) {
  (void)module;
  return nullptr;
}
KV_HOST_EXPORT void* obs_get_module_lib(obs_module_t* module) {
  std::lock_guard<std::mutex> lock(browser_mutex);
  return module == reinterpret_cast<obs_module_t*>(&browser_module_tag) ? browser_library : nullptr;
}
KV_HOST_EXPORT void* os_dlsym(void* module, const char* func) {
  if (!module || !func) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), func));
}

// OBS's own signal handler, whose signals a module connects to: "connect <signal>" / "disconnect <signal>".
KV_HOST_EXPORT signal_handler_t* obs_get_signal_handler(void) {
  return reinterpret_cast<signal_handler_t*>(&global_signal_handler_tag);
}
KV_HOST_EXPORT void signal_handler_connect(signal_handler_t* handler, const char* signal, signal_callback_t callback,
                                           void* data) {
  (void)callback, (void)data;
  // Connecting stores no callback, so no signal ever reaches the module. Calls on another handler
  // leave no record.
  if (handler == obs_get_signal_handler()) records().add("signal", std::string("connect ") + (signal ? signal : ""));
}
KV_HOST_EXPORT void signal_handler_disconnect(signal_handler_t* handler, const char* signal, signal_callback_t callback,
                                              void* data) {
  (void)callback, (void)data;
  if (handler == obs_get_signal_handler()) records().add("signal", std::string("disconnect ") + (signal ? signal : ""));
}
