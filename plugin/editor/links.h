#pragma once
// Link slots and paste: the receiver's own panel lists the empty browser sources of the
// collection (edit.links) and fills one with a copied web address (edit.paste). The address is
// private: it is never logged, and every copy the editor made of it is zeroed once done.
#include <string>
#include <string_view>
#include <vector>

#include "plugin/editor/editor.h"

namespace kvedit {

inline constexpr std::size_t kLinkMax = 2048;
inline constexpr std::size_t kLinksListed = 32;

// An address the panel may paste: http(s), a host first, printable ASCII without the characters
// that would break out of an HTML attribute or a command line.
bool is_pasteable_link(std::string_view text);
// The view's empty browser sources, in the view's order.
std::vector<const SourceRec*> link_slots(const CollectionView& view);
// The answer to a local edit.links or edit.paste request text.
std::string edit_links_request(Editor& editor, std::string_view text);

}  // namespace kvedit
