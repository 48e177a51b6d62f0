#pragma once
// The test report the Tools item "Korvanel: Save test report" writes: a ZIP of the stats, the
// system section, OBS's newest logs (scrubbed), a CPU load sample and the frame-rate check, made in
// the user's own runtime folder and saved on the desktop (or in KORVANEL_REPORT_DIR).
#include <cstdint>
#include <string>

#include "plugin/core/report_text.h"

namespace kvui {

inline constexpr char kReportSavedBox[] =
    "Your Korvanel test report was saved to the Desktop (the folder opens now).\n\nSend that .zip file to the person "
    "who gave you Korvanel.\nIt contains OBS logs (your user name removed), Korvanel stats and your PC specs. Nothing "
    "was uploaded.";

struct TestReportOptions {
  std::uint32_t sample_gap_ms = 1000;  // between the load samples
};
struct TestReportResult {
  bool zipped = false;
  std::string zip_path;  // when zipped
  std::string folder;    // the report folder (kept when zip could not run)
};
// Writes the test report now on the calling thread.
TestReportResult test_report_run(const std::string& summary, const TestReportOptions& options = {});
// The Tools item: builds the summary and writes the report on a detached thread.
void save_test_report();

}  // namespace kvui
