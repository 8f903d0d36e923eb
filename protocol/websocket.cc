/*
 * Writes frame headers and masks payloads, and judges and answers the values of the opening
 * handshake. No state is kept between calls, so a caller that masks a payload in pieces passes the
 * position itself. Key checking and the accept value trim blanks alike, so blanks around a key
 * change neither result.
 */
#include "protocol/websocket.h"

#include <openssl/evp.h>

#include <cctype>

namespace fernwick::ws {
namespace {

// Appended to the key before hashing (RFC 6455, section 1.3).
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which bytes from 0x80 up can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void appendHeader(std::string& out, uint8_t opcode, size_t n, const Mask* mask, bool fin) {
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint8_t maskBit = mask ? 0x80 : 0;
  if (n <= 125) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    // For n = 300 the length bytes are 126, 0x01, 0x2C, with the mask bit added to the first.
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    // Widening to 64 bits keeps the shift by 56 defined where size_t has only 32.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(uint64_t{n} >> shift));
  }
  if (mask) out.append(reinterpret_cast<const char*>(mask->data()), mask->size());
}

// Only the low two bits of at count, so a running byte total will do: at = 5 starts with mask[1].
void applyMask(char* data, size_t n, const Mask& mask, size_t at) {
  // The key turned to start at data[0] keeps the loop's index plain: as fast
  // as masking from the key's first byte.
  const uint8_t key[4] = {mask[at & 3], mask[(at + 1) & 3], mask[(at + 2) & 3], mask[(at + 3) & 3]};
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ key[i & 3]);
}

bool headerListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (equalsIgnoringCase(trim(value.substr(0, comma)), token)) return true;
    // Without this stop, npos + 1 would wrap to 0, remove nothing and loop forever on the last
    // item.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isValidKey(std::string_view key) {
  key = trim(key);
  // 16 bytes are 22 base64 digits and "==", the last digit holding only
  // two bits of them.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    if (base64Value(key[i]) < 0) return false;
  }
  // 22 digits hold 132 bits, four more than 16 bytes need, and those must be zero: Q (16) passes,
  // R (17) does not.
  return (base64Value(key[21]) & 0x0F) == 0;
}

std::string acceptValue(std::string_view key) {
  std::string input(trim(key));
  input += kGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1) return "";
  // Four characters per three bytes begun, plus the NUL that EVP_EncodeBlock writes but leaves out
  // of n; SHA-1's 20 bytes give n = 28.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

}  // namespace fernwick::ws
