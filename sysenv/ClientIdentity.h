// The machine's identity towards the vendor's services and QEL's records in
// the registry: the client sign, the channel record, the installed-product
// lookup, version comparison and the companion product's location. Plain
// functions over the registry (platform/Registry.h) without state of their
// own; none reports an error: missing or unreadable values give empty texts
// or false, failed writes are ignored.
#pragma once

#include <cstdint>
#include <string>

// The machine's client sign, "{uuid-v4G}" (39 characters), shared with the
// vendor's other tools. Looked up as ReadClientSign does; when none is found
// a new one is made and stored in both HKEY_LOCAL_MACHINE keys (never in
// HKEY_CURRENT_USER). Called first on the UI thread before workers start.
std::string GetClientSign(const std::string& brand);
// The stored client sign, or empty. Looks in HKEY_CURRENT_USER
// "Software\{brand}\{brand} Relay Kit", then HKEY_LOCAL_MACHINE (32-bit view
// on a 64-bit kernel) "Software\{brand}\{brand} Relay Kit" and
// "Software\{brand}\YIB"; the keys are created when missing. A value longer
// than 49 characters, or an empty one, counts as absent.
std::string ReadClientSign(const std::string& brand);
// A new client sign from the kernel's random source.
std::string MakeClientSign();

// The channel record in HKEY_LOCAL_MACHINE "Software\YibCX": sets the default
// value to channel when it has none, and the value named appId (productId
// when appId is empty) to channel on every call.
void WriteChannelRecord(const std::string& productId, const std::string& appId, const std::string& channel);
// The channel record's default value (at most 49 characters), or empty.
std::string ReadDefaultChannel();

// Whether a subkey of HKEY_LOCAL_MACHINE "Software\{brand}" has a REG_DWORD
// "PID" equal to productId and a non-empty REG_SZ "InstallInfo".
bool IsProductInstalled(const std::string& brand, int productId);
// The "Version" of that subkey, or empty.
std::string GetInstalledVersion(const std::string& brand, int productId);
// Compares two "%d.%d.%d.%d" versions (missing or unreadable fields are 0):
// 1 when a is newer, -1 when older, 0 when equal.
int CompareVersion(const std::string& a, const std::string& b);

// The companion product's program path from HKEY_LOCAL_MACHINE
// "Software\Tessaravine\Tessaravine Muse Deck" "InstallName": the 64-bit view
// first, then the 32-bit view; the first path that exists wins.
std::string GetKpxInstallName();
// Whether GetKpxInstallName names an existing file.
bool IsKpxInstalled();

namespace qel {

// The client sign that a given 16-byte generator state yields (the state is
// two 64-bit little-endian words of a xorshift128+ generator).
std::string ClientSignFromState(const uint8_t state[16]);
// A generator state mixed from the time, process, addresses and the
// machine's and boot's ids, for a machine whose random source fails. Never
// all zero; two calls differ.
void FallbackSignState(uint8_t state[16]);

}  // namespace qel
