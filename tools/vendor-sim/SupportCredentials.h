// The credentials that the simulated support service hands out and that the
// simulated object storage checks, without shared state between the two:
// every value is derived from one key of the simulator (HMAC-SHA1), so the
// storage recomputes the secret of an access key id and checks a security
// token and its expiry from the texts alone.
//
//   access token:      "at." + 16 hex + "." + MAC            (support API)
//   access key id:     "STS." + 16 hex + "." + expiry seconds since 1970
//   access key secret: Base64 MAC of the id                  (never sent back)
//   security token:    "tok." + MAC of the id
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vsim {

struct StorageCredential {
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
};

std::string NewAccessToken();
bool IsAccessToken(std::string_view token);

StorageCredential NewStorageCredential(int64_t expires_at);
// The secret of an access key id; false when the id is not one of ours.
bool SecretOf(std::string_view access_key_id, std::string* secret, int64_t* expires_at);
bool IsSecurityTokenOf(std::string_view token, std::string_view access_key_id);

// Base64 (standard, padded) of HMAC-SHA1(key, text), and of MD5(data).
std::string HmacSha1Base64(std::string_view key, std::string_view text);
std::string Md5Base64(std::string_view data);
std::string Base64(std::string_view bytes);

}  // namespace vsim
