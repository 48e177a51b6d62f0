#pragma once
// The local import's media cache: every local file a collection uses gets a cache path
// ("korvanel-cache/<sha256 or unavailable-...><.ext>") that stands in the collection for the
// file's own path, and an entry in the cache manifest saying where it lies on this PC, whether it
// can be carried, its SHA-256 and size, and which settings refer to it. Also the local web pages
// carried with the files they link to, the font files that text sources need, and the bundle the
// sending side sends.
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/json.h"
#include "receiver/obsimport/import_records.h"

namespace kvobsimport {

// The readiness of a path text, computed against the rewrite's folder on first use.
MediaReadiness media_readiness_for(RewriteContext& ctx, std::string_view path);

// The manifest entry of the file (a reference into ctx.files, valid until it grows). An empty
// cache path lets the cache name the file: its SHA-256, or "unavailable-" and the SHA-256 of its
// resolved path (of the reference when the path must not be written anywhere), with its
// extension lowered when that is a dot and 1 to 12 letters or digits. `add_reference` records the
// reference in "references", once.
Json& media_cache(RewriteContext& ctx, std::string_view path, std::string_view reference,
                  std::string_view cache_path, bool add_reference);

// Replaces the local file path in settings[field] by its cache path; a value that is empty, no
// string, or no local path is left alone. The reference is the field's JSON pointer below
// `location`.
void cache_path_rewrite(RewriteContext& ctx, Json& settings, std::string_view field, std::string_view location,
                        std::string_view cache_path);

// A browser source's local page and the files it links to, kept in their layout under one web
// folder per page folder.
void browser_assets(RewriteContext& ctx, Json& settings, std::string_view location);

// The links of a page text, in order: src= or href= with a quoted value, or url( with an optional
// quote; each runs up to a quote, '#' or '?' (and ')' for url). Case is ignored. Linear in the
// text's length.
std::vector<std::string> page_links(std::string_view text);

// The font files in ctx.font_folders that match the faces in ctx.font_faces, cached under
// "korvanel-cache/fonts/". Standard Windows families and faces without any letter or digit are
// not looked for; folders that are private, not absolute, remote or reached through a link are
// skipped.
void font_lookup(RewriteContext& ctx);
// A face of the standard Windows set (lower-case name).
bool standard_windows_font(std::string_view lowered_face);

// The bundle of a rewritten collection and its manifest: a fresh transfer id, the collection and
// the manifest without "source_paths" as texts, and one file blob per distinct digest in first-use
// order. Throws "Invalid import", "Invalid number" or "SHA-256 input failed".
ImportBundle import_bundle_build(const Json& collection, const Json& manifest);

}  // namespace kvobsimport
