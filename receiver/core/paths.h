#pragma once
// Path helpers and name checks for text that comes from outside: names inside a setup bundle, media
// paths and file links in scene collections made on the gaming PC, the command of the start-at-sign-in
// value. Everything here is a pure function of its arguments.
//
// Two path forms meet here. Windows-form paths (std::u16string) are what the gaming PC writes; they
// are joined and taken apart by Windows rules whatever this host is. Native paths (std::string,
// UTF-8) are paths of this PC, joined by this host's rules.
#include <string>
#include <string_view>

namespace kvcore {

// Windows-form join: a plain relative name is appended after one '\'; an absolute name, or one
// with another root, replaces the folder; "\x" keeps only the folder's root. Slashes are never
// converted.
std::u16string path_join(std::u16string_view folder, std::u16string_view name);
// Native join: an absolute name replaces the folder, an empty folder gives the name itself.
std::string path_join(std::string_view folder, std::string_view name);

// The name of the folder that holds the path (C:\a\b\c.txt gives b; C:\c.txt gives the empty text).
// The Windows form converts strictly and throws on text that is not valid UTF-16.
std::string parent_folder_name(std::u16string_view path);
std::string parent_folder_name(std::string_view path);

bool is_safe_rel_path(std::string_view text);
bool is_safe_file_name(std::string_view text);
bool is_safe_path(std::string_view segment);
bool is_reserved_device_name(std::string_view name);

// A local drive or network path from a path or a file URL; empty when not acceptable.
std::string file_url_path(std::string_view text, bool* was_url = nullptr);
std::string percent_decode(std::string_view text);
std::string file_url_decode_path(std::string_view text);

// The program part of a command line ("quoted path" or the text up to the first blank).
std::u16string run_command_first_token(std::u16string_view command);
std::u16string two_digit_w(unsigned number);

}  // namespace kvcore
