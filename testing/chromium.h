#pragma once
// Debian's Chromium as a real browser in tests: headless page loads whose DOM is read after the
// page's scripts ran, and the flags every run gets (a fresh profile, no network of its own).
#include <string>
#include <vector>

namespace kvtest {

// /usr/bin/chromium, or empty when the package is not installed.
std::string chromium_program();
// The flags of every test run: headless-safe, no first-run pages, no background traffic, the given
// fresh profile folder, and --no-sandbox only when the test runs as root (Chromium needs it then).
std::vector<std::string> chromium_test_flags(const std::string& profile_dir);
// Loads the address headless in a fresh profile and gives the DOM after `budget_ms` of the page's
// own time (its scripts and fetches run meanwhile); empty when Chromium did not run or print one.
std::string chromium_dump_dom(const std::string& url, int budget_ms = 5000, int timeout_ms = 120000);
// The text of the element with this id in a dumped DOM, up to its first child element; empty when
// there is no such element.
std::string element_text(const std::string& dom, const std::string& id);

}  // namespace kvtest
