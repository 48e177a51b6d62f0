#pragma once
// Redaction of everything that goes into a diagnostics report and of the log text the panel shows:
// secrets, addresses, names of people, PCs and windows, and stream and web addresses become fixed
// placeholders. Patterns are compiled once per process and run on bytes (ASCII classes), each
// search bounded by match and depth limits: text a rule cannot finish is never let through.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvsupport {

// One compiled pattern (PCRE2 underneath), made once and only read afterwards.
class Regex;
using RegexPtr = std::shared_ptr<const Regex>;

// Report text: line by line (report rules, then the log rules), each line over 4096 bytes replaced
// by "<overlong line removed>"; in strict mode every line that mentions key, token, password or
// auth goes with its line break. Output that is not UTF-8 is read as Windows-1252 and converted.
std::string redact_report(std::string_view text, bool strict);
// Log text, as a whole: the log rules, then the common rules. "(redaction failed)\n" when a rule
// could not finish on it.
std::string redact_log(std::string_view text);
// The common rules alone (addresses, names, user folders, window titles).
std::string redact_log_more(std::string_view text);

// One pattern, compiled as every rule's is, and its replace-all ("$1" and "$2" name groups); false
// when the engine could not finish (then the text is left as it was).
RegexPtr regex_compile(std::string_view pattern, bool caseless);
bool regex_replace(const RegexPtr& re, std::string_view replacement, std::string& text);

// A name as a whole-word, case-insensitive pattern.
RegexPtr name_regex(std::string_view name);

struct NamePattern {
  RegexPtr pattern;
  std::string placeholder;  // "<pc>" or "<user>"
};
// This PC's own names (computer name, then user name), read once on the first call.
const std::vector<NamePattern>& redact_user();
// The list redact_user() builds from the two names; names of 2 bytes or fewer (or over 259) are
// left out.
std::vector<NamePattern> redact_user_list(const std::string& computer, const std::string& user);

struct PcName {
  std::string name;
  RegexPtr pattern;
};
// The paired PC names met so far; only grows. Hold redact_names_mutex() while using it.
std::vector<PcName>& redact_names();
std::mutex& redact_names_mutex();
// Adds the name of every paired PC (longer than 2 bytes) not in the list yet. Takes the receiver
// state's mutex, and the name mutex inside it.
void redact_add_pc_names();

// Windows-1252 text as UTF-8.
std::string utf8_from_windows_1252(std::string_view text);

}  // namespace kvsupport
