#include "platform/code_signature.h"

namespace kvos {

// No trust provider of the system's own reads Windows program files here.
std::optional<SystemCodeSignature> system_code_signature(const CheckedFile&, const std::string&) {
  return std::nullopt;
}

}  // namespace kvos
