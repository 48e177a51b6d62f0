#include "platform/app_browser.h"

#include "platform/file.h"

namespace kvos {

AppBrowserSearch app_browser_search() {
  AppBrowserSearch s;
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::string path = find_program(name);
    if (!path.empty()) s.programs.push_back(std::move(path));
  }
  return s;
}

std::string find_app_browser(const AppBrowserSearch& search) {
  // This system keeps no App Paths registrations: only the program files count.
  for (const std::string& p : search.programs) {
    FileInfo info;
    if (!p.empty() && path_info(p, true, &info) && info.type == FileType::regular) return p;
  }
  return {};
}

bool open_in_default_browser(const std::string& page, Process* helper) {
  const std::string opener = find_program("xdg-open");
  if (opener.empty() || !helper) return false;
  *helper = Process::spawn(opener, {opener, page}, SpawnOptions{});
  return helper->valid();
}

}  // namespace kvos
