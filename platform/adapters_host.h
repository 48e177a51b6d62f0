#pragma once
// What each host's adapter code hands the part that every host shares (platform/adapters_common.cpp):
// the profile source the host starts with, and the category lookups the program installed.
#include <memory>
#include <optional>
#include <string_view>

#include "platform/adapters.h"

namespace kvos::detail {

// The host's own source, installed at first use and whenever a test's source is taken away.
std::shared_ptr<const NetworkProfileSource> host_profile_source();

// The first answer of the installed category lookups; nullopt when none answers.
std::optional<CategoryAnswer> ask_category_lookups(const AdapterAddress& adapter, const NetworkIdentity& identity,
                                                   std::string_view network_id);

}  // namespace kvos::detail
