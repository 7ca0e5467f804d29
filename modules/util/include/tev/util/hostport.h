// The port of a "host:port" network address, checked before the address reaches the system
// resolver: getaddrinfo takes a numeric port modulo 65536 (":99999999" becomes 57599, "-1" 65535),
// so a listener or a client would quietly use another port than the one configured.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tev/util/err.h"

namespace tev::util {

// The port of `address` (the text after its last colon, as in "[::1]:80" or ":80") when the
// resolver reads it as a number (leading blanks and a sign allowed) and it lies within 0-65535.
// A number outside that range fails with "address <port>: invalid port". An address without a
// colon, or whose port is a service name, gives no port: that is left to the resolver.
Result<std::optional<std::uint16_t>> NumericPort(std::string_view address);

// Whether a listener on "host:port" is reachable from this host only: the host is "localhost", an
// IPv4 address in 127.0.0.0/8 or the IPv6 loopback (brackets allowed). An empty host (":port", every
// interface), any other address and any other name are not.
bool IsLoopbackAddress(std::string_view address);

}  // namespace tev::util
