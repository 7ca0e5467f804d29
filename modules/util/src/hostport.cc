/*
 * Examines "host:port" text without resolving names. One function separates numeric ports from
 * service names and rejects numbers out of range; the other decides whether the host part means
 * this machine alone. Both split at the last colon, which lets bracketed IPv6 hosts pass.
 */
#include "tev/util/hostport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace tev::util {

Result<std::optional<std::uint16_t>> NumericPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = address.substr(colon + 1);

  // Read it as strtoul, and so getaddrinfo, does: blanks, an optional sign, then digits to the end.
  std::size_t i = 0;
  while (i < port.size() && std::isspace(static_cast<unsigned char>(port[i])) != 0) ++i;
  bool negative = false;
  if (i < port.size() && (port[i] == '+' || port[i] == '-')) negative = port[i++] == '-';
  const std::size_t digitsAt = i;
  unsigned long value = 0;
  bool tooLarge = false;
  for (; i < port.size() && std::isdigit(static_cast<unsigned char>(port[i])) != 0; ++i) {
    value = value * 10 + static_cast<unsigned long>(port[i] - '0');
    if (value > 65535) {
      tooLarge = true;
      value = 65536;  // stays out of range without overflowing
    }
  }
  // This comes before the range check, so digits followed by other text count as a name, not an
  // invalid port.
  if (i == digitsAt || i != port.size()) return std::nullopt;  // a service name, or no port
  // "-0" passes as port 0; other negatives fail.
  if (tooLarge || (negative && value != 0)) return Fail("address " + std::string(port) + ": invalid port");
  return static_cast<std::uint16_t>(value);
}

bool IsLoopbackAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? address : address.substr(0, colon));
  // inet_pton accepts IPv6 text only without brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  // The whole 127 block is loopback, so only the top byte counts.
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace tev::util
