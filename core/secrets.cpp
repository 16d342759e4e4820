#include "core/secrets.h"

#include <sodium.h>

#include <array>
#include <mutex>

namespace velmora::core {
namespace {

// Argon2id at two passes over 19 MiB: a guess costs an attacker that memory and time, while a
// board with little RAM still checks a login well within a second. The parameters live in the
// hash string, so a later change leaves stored hashes readable.
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = 19 * 1024 * 1024;

bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// One hash at a time: each takes its memory for as long as it runs, and several logins at
// once must not add up to more than a small board has.
std::mutex& hashing() {
  static std::mutex m;
  return m;
}

std::string hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (!ready()) return Fail("libsodium не запускается");
  std::array<char, crypto_pwhash_STRBYTES> out{};
  std::lock_guard lock(hashing());
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail("не хватает памяти для хеша пароля");
  }
  return std::string(out.data());
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  if (!ready() || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  std::lock_guard lock(hashing());
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string RandomToken(std::string_view prefix) {
  std::array<unsigned char, 32> bytes{};
  if (ready()) randombytes_buf(bytes.data(), bytes.size());
  return std::string(prefix) + hex(bytes.data(), bytes.size());
}

std::string TokenDigest(std::string_view token) {
  std::array<unsigned char, crypto_generichash_BYTES> digest{};
  (void)ready();
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                     nullptr, 0);
  return hex(digest.data(), digest.size());
}

}  // namespace velmora::core
