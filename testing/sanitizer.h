#pragma once
// KV_ADDRESS_SANITIZER: this build runs under AddressSanitizer, which gcc announces with
// __SANITIZE_ADDRESS__ and clang (before 17) only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ADDRESS_SANITIZER 1
#endif
#endif
