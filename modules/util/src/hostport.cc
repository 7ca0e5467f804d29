#include "tev/util/hostport.h"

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
  if (i == digitsAt || i != port.size()) return std::nullopt;  // a service name, or no port
  if (tooLarge || (negative && value != 0)) return Fail("address " + std::string(port) + ": invalid port");
  return static_cast<std::uint16_t>(value);
}

}  // namespace tev::util
