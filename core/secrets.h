// The bridge's secrets: the access password kept as a slow, salted Argon2id hash, random
// session and API tokens, and the fast hash under which a token is stored and looked up (a
// token is random and long, so it needs no slow hash). All from libsodium.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velmora::core {

// Longest password taken: enough for any passphrase, and the bound on what one login makes the
// hash read.
inline constexpr size_t kMaxPasswordBytes = 1024;

// The Argon2id hash string of the password (it carries its salt and cost). Fails when the
// library cannot start or cannot get the memory.
Result<std::string> HashPassword(std::string_view password);
// True when the password matches the hash string; false for an empty or malformed hash.
bool VerifyPassword(const std::string& hash, std::string_view password);

// 32 random bytes as 64 lower-case hex digits after the prefix.
std::string RandomToken(std::string_view prefix = "");
// The hex BLAKE2b-256 digest of a token's text.
std::string TokenDigest(std::string_view token);

}  // namespace velmora::core
