/*
 * Gathers statistics, system information, OBS logs and a CPU sample as text files in a private
 * folder, then packs them into one ZIP with the zip program. The text copies are deleted only
 * after zip has succeeded; on failure they stay and the log names their folder. The work can take
 * over a minute, so save_test_report runs it on a detached thread.
 */
#include "plugin/ui/report.h"

#include <cstdarg>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/thread_name.h"
#include "plugin/core/event_log.h"
#include "plugin/ui/dialog.h"
#include "receiver/core/text.h"

namespace kvui {
namespace {

using namespace kvplugin;

// Adds the local offset to the Unix time and then splits the sum as if it were UTC, so the date
// rolls over too: 23:30:00 on 1 March with an offset of 3600 gives "0302-003000" after the year.
std::string local_stamp() {
  const std::int64_t now = kvcore::unix_seconds();
  const kvcore::CivilTime t = kvcore::civil_from_unix(now + kvos::local_utc_offset_s(now));
  return format_text("%04lld%02u%02u-%02u%02u%02u", static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute,
                t.second);
}


bool write_text(const std::string& path, const std::string& text) {
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_new;  // never through a name someone else put there
  o.no_follow = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f) return false;
  bool ok = f.write_all(text.data(), text.size());
  // close() stands first so that it runs even after a failed write; its own failure also makes the
  // result false.
  return f.close() && ok;
}

// Compares the first reading with the last one, three gaps later: 300 busy out of 1200 total gives
// 25.0. A total that did not move gives 0 instead of a division by zero, and a failed reading
// gives an empty text. The "3 s" in the label matches a gap of 1000 ms.
std::string cpu_load_line(std::uint32_t gap_ms) {
  kvos::CpuTimes before, after;
  if (!kvos::cpu_times(&before)) return {};
  const kvos::CpuTimes first = before;
  for (int i = 0; i < 3; ++i) {
    kvos::sleep_ms(gap_ms);
    if (!kvos::cpu_times(&after)) return {};
  }
  const std::uint64_t total = after.total - first.total;
  const double percent = total ? 100.0 * static_cast<double>(after.busy - first.busy) / static_cast<double>(total) : 0;
  return format_text("CPU total %% (3 s): %.1f\n", percent);
}

}  // namespace

// Blocks for the CPU sample and for up to 60 seconds of zip, so keep it off a UI thread. A result
// with `folder` set but `zipped` false means the files were not packed.
TestReportResult test_report_run(const std::string& summary, const TestReportOptions& options) {
  TestReportResult result;
  const std::string runtime = user_runtime_folder();
  if (runtime.empty()) return result;
  const std::string side = report_side_text();
  const std::string stamp = local_stamp();
  const std::string name = "Korvanel-report-" + side + "-" + stamp;
  const std::string folder = runtime + "/" + name;
  if (!private_folder(folder, true)) return result;
  result.folder = folder;
  const ReportNames names = report_names_now();
  std::vector<std::string> files;
  auto put = [&](const std::string& file, const std::string& text) {
    // Only files written in full are listed, so zip is never given a name that failed and one
    // missing part does not stop the report.
    if (write_text(folder + "/" + file, text)) files.push_back(folder + "/" + file);
  };

  std::string stats = format_text("Korvanel test report (%s), %s\n\n== Summary ==\n%s\n\n== Stats (every 10 s) ==\n",
                             side.c_str(), stamp.c_str(), summary.c_str());
  kvplugin::event_ring_append(stats);
  put("korvanel-stats.txt", stats);
  std::string system;
  system_info_text(system);
  put("system-info.txt", system);
  for (const std::string& log : newest_obs_logs(obs_settings_folder(), 3)) {
    std::string text;
    // The largest size_t asks for the whole log, and its text is scrubbed before it reaches the
    // report folder.
    if (read_tail(log, static_cast<std::size_t>(-1), &text)) put("obs-log-" + report_file_name(log), scrub_report(text, names));
  }
  put("load-sample.txt", cpu_load_line(options.sample_gap_ms));
  std::string fps;
  if (read_tail(runtime + "/fps-check.txt", 1u << 20, &fps)) put("fps-check.txt", fps);

  const char* out_env = std::getenv("KORVANEL_REPORT_DIR");
  // Setting the variable changes more than the destination: it also suppresses the file manager
  // and the message box. An empty value counts as unset.
  const bool quiet = out_env && *out_env;
  const std::string out_dir = quiet ? std::string(out_env) : kvos::known_folder(kvos::KnownFolder::desktop);
  const std::string zip = kvos::find_program("zip");
  if (out_dir.empty() || zip.empty()) return result;
  kvos::make_dirs(out_dir);
  const std::string zip_path = out_dir + "/" + name + ".zip";
  // zip adds to an archive that already exists, so an old file of this name has to go first. The
  // name is only unique to the second.
  kvos::remove_file(zip_path);
  // Every path is an argument of its own: nothing is spliced into a command text.
  std::vector<std::string> args = {"zip", "-q", "-j", "-X", zip_path};
  args.insert(args.end(), files.begin(), files.end());
  kvos::Process process = kvos::Process::spawn(zip, args, {});
  if (!process.valid()) return result;
  // Starts as a failure, so only an exit code of 0 that was really received counts as success.
  int code = -1;
  const bool ended = process.wait(60000, &code);
  if (!ended || code != 0) {
    // Never "saved" for a ZIP that is not there: the files stay where the user can take them.
    kvplugin::plugin_log("test report: zip %s; its files are in %s", ended ? "failed" : "took over 60 s",
                         folder.c_str());
    return result;
  }
  // The files go first because a folder must be empty before it can be removed.
  for (const std::string& file : files) kvos::remove_file(file);
  kvos::remove_dir(folder);
  result.zipped = true;
  result.zip_path = zip_path;
  kvplugin::plugin_log("test report saved");
  if (!quiet) {
    // The folder with the ZIP opens in the desktop's file manager (the path is its own argument).
    const std::string opener = kvos::find_program("xdg-open");
    if (!opener.empty()) kvos::Process::spawn(opener, {"xdg-open", out_dir}, {});
    message_box("Korvanel", kReportSavedBox);
  }
  return result;
}

void save_test_report() {
  // The summary is taken on the caller's thread and copied into the lambda, since the detached
  // thread outlives this call.
  std::string summary = status_summary_text();
  try {
    std::thread([summary] {
      kvos::name_this_thread("korvanel-report");
      test_report_run(summary);
    }).detach();
  } catch (const std::system_error&) {
    kvplugin::plugin_log("test report: its thread could not be started");
  }
}

}  // namespace kvui
