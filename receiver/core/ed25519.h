#pragma once
// Ed25519 signature verification (pure Ed25519: no context, no prehash), self-contained: it uses
// no platform cryptography. The receiver never signs; it checks that a download was signed by a
// pinned publisher key.
#include <cstddef>
#include <cstdint>

namespace kvcore {

// True only when `signature` (R then S, 64 bytes) is valid for the 32-byte public key and the
// message. S must be below the group order; the check is the cofactorless [S]B = R + [h]A, with R
// compared against the canonical encoding of [S]B - [h]A.
bool ed25519_verify(const std::uint8_t public_key[32], const void* message, std::size_t n,
                    const std::uint8_t signature[64]);

}  // namespace kvcore
