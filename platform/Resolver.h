// The one name resolver of the process. Every host-name lookup (the socket
// transport, the address pool, the libcurl requests through CURLOPT_RESOLVE)
// goes through ResolveIPv4, which first consults the hosts-format file named
// by QEL_HOSTS and only then the system resolver, so tests and the demo can
// give one name several loopback addresses.
//
// Addresses are IPv4, as uint32_t in network byte order. Thread-safe; the
// override file is read at every lookup (it is small), so a test may write it
// before the lookup it affects. Nothing here logs: callers log their failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Addresses of host, in the order found, without duplicates:
// - a dotted-decimal IPv4 literal gives itself;
// - a name listed in the QEL_HOSTS file gives every address the file lists
//   for it (all lines, file order);
// - otherwise the system resolver's IPv4 answers.
// Empty when the name does not resolve (or is empty).
std::vector<uint32_t> ResolveIPv4(const std::string& host);
// The same; when the name does not resolve, *error says why in the
// resolver's words and *unknown tells whether the name does not exist (as
// opposed to a failure that may pass, such as no answer from the server).
// shouldStop (asked about every 20 ms while the system resolver works, on
// a thread of its own) abandons the lookup: the result is then empty,
// *error "stopped".
std::vector<uint32_t> ResolveIPv4(const std::string& host, std::string* error, bool* unknown = nullptr,
                                  const std::function<bool()>& shouldStop = {});

// The addresses a hosts-format text gives a name: lines "ADDRESS NAME...",
// "#" starts a comment, names compare without regard to ASCII case, lines
// whose address is not IPv4 are skipped.
std::vector<uint32_t> LookupHostsText(std::string_view text, std::string_view host);

// Dotted-decimal text of an address in network byte order.
std::string Ipv4ToText(uint32_t address);
// Parses a dotted-decimal IPv4 literal; false for anything else.
bool ParseIpv4(const std::string& text, uint32_t* address);

}  // namespace qel
