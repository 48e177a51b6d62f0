#pragma once
// Opening a scene collection the receiver imported from the gaming PC: OBS makes a new, empty
// collection under a free "(Korvanel)" name, the imported collection is written into its file,
// the fonts it came with are added to OBS's process, and OBS switches to it. applied.txt in the
// import folder remembers the collection, so a repeat only switches and the fonts come back at
// each module load.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvplugin {

struct Module;
class Frontend;

// The import folder's name: 16 lower-case hexadecimal digits, "-", 32 more.
bool valid_import_name(std::string_view name);
// The free names to try in turn: the imported name cut to 180 bytes (never inside a UTF-8
// sequence), then " (Korvanel)" and " (Korvanel 2)" .. " (Korvanel 1000)".
std::string import_collection_name(std::string_view imported, unsigned n);
// OBS lists a collection of that name, ASCII case ignored.
bool collection_exists(Frontend& fe, std::string_view name);

// The request of kind 10; fills the reply text.
bool import_apply_file(Module& m, std::uint32_t session_id, std::uint32_t request_id, std::string* reply);

// Adds the fonts of an import folder's korvanel-cache/fonts to OBS's process; the number that
// could not be added (a font added before is skipped and not counted).
int load_import_fonts(const std::string& import_folder);
// Module load: the fonts of every applied import in the data folder. Unload: all of them removed.
void load_applied_import_fonts(const std::string& data_dir);
void unload_import_fonts();
// The fonts added so far (for the module's tests).
const std::vector<std::string>& loaded_import_fonts();

}  // namespace kvplugin
