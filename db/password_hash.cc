#include "db/password_hash.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace fernwick::db {

std::string hashPassword(std::string_view password) {
  // Fetched once: EVP_sha256() would look the algorithm up on every call,
  // serializing all threads on the provider's lock. Never freed: it must
  // outlive every caller, and OpenSSL tears itself down at exit.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (kSha256 == nullptr ||
      EVP_Digest(password.data(), password.size(), digest, &size, kSha256, nullptr) != 1 || size != 32) {
    // Without SHA-256 no password can be checked; carrying on could only let
    // the wrong people in.
    std::fputs("fernwick: SHA-256 is unavailable in OpenSSL\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (unsigned int i = 0; i < size; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace fernwick::db
