/*
 * Makes and checks access tokens and storage credentials without keeping any record of them. Each
 * value carries its random part in the open, and the rest is an HMAC over it under one fixed key,
 * so a check simply recomputes the HMAC. StorageService uses the same helpers to look up the
 * secret, test the token and compare signature and body digest.
 */
#include "tools/vendor-sim/SupportCredentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>

namespace vsim {
namespace {

// The simulator's own key; it never leaves the process.
constexpr std::string_view kSimKey = "vendor-sim support credentials";

// The purpose prefix keeps results apart: one id gives unrelated values for "secret" and "token".
// SHA-1's 20 bytes become 40 hex digits.
std::string Mac(std::string_view purpose, std::string_view text) {
  std::string input(purpose);
  input.push_back(':');
  input.append(text);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), kSimKey.data(), static_cast<int>(kSimKey.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    hex += b;
  }
  return hex;
}

// Eight bytes give 16 hex digits, a length the offsets in IsAccessToken() and SecretOf() rely on.
std::string RandomHex() {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  std::string hex;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes: 16
  // bytes need 24 + 1. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string HmacSha1Base64(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return Base64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string Md5Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return Base64(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string NewAccessToken() {
  const std::string nonce = RandomHex();
  return "at." + nonce + "." + Mac("access", nonce);
}

bool IsAccessToken(std::string_view token) {
  // The length test comes first so that index 19 and the substrings stay in range.
  if (token.size() != 3 + 16 + 1 + 40 || token.substr(0, 3) != "at." || token[19] != '.') return false;
  return token.substr(20) == Mac("access", token.substr(3, 16));
}

StorageCredential NewStorageCredential(int64_t expires_at) {
  StorageCredential c;
  c.access_key_id = "STS." + RandomHex() + "." + std::to_string(expires_at);
  std::string secret;
  int64_t ignored = 0;
  // Derived through SecretOf() so that issuing and checking agree. It needs expires_at to fit in
  // 12 characters, sign included.
  SecretOf(c.access_key_id, &secret, &ignored);
  c.access_key_secret = secret;
  c.security_token = "tok." + Mac("token", c.access_key_id);
  return c;
}

bool SecretOf(std::string_view id, std::string* secret, int64_t* expires_at) {
  // The shortest id is 22 characters: "STS.", 16 for the random part, a dot at index 20 and one
  // expiry digit.
  if (id.size() < 4 + 16 + 2 || id.substr(0, 4) != "STS." || id[20] != '.') return false;
  const std::string_view expiry = id.substr(21);
  // At most 12 digits keeps v far from int64_t overflow.
  if (expiry.empty() || expiry.size() > 12) return false;
  int64_t v = 0;
  size_t i = expiry[0] == '-' ? 1 : 0;
  if (i == expiry.size()) return false;
  for (; i < expiry.size(); ++i) {
    if (expiry[i] < '0' || expiry[i] > '9') return false;
    v = v * 10 + (expiry[i] - '0');
  }
  *expires_at = expiry[0] == '-' ? -v : v;
  *secret = Mac("secret", id).substr(0, 30);
  return true;
}

// The id contains the expiry, so a changed expiry no longer fits the token. Whether it has passed
// is left to the caller.
bool IsSecurityTokenOf(std::string_view token, std::string_view id) { return token == "tok." + Mac("token", id); }

}  // namespace vsim
