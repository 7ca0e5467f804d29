// Text to number and boolean parsing with the rules and messages of the Go standard library's
// strconv package, which the configuration files of the platform are written against: base
// prefixes ("0x", "0o" or a leading "0", "0b") when base is 0, "_" digit separators, bit-width range
// checks, and messages such as `strconv.ParseInt: parsing "abc": invalid syntax`.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "tev/util/err.h"

namespace tev::config {

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; anything else fails.
Result<bool> ParseBool(std::string_view text);
// base 0 takes the base from the prefix; bits is the width the value must fit (8 to 64).
Result<std::int64_t> ParseInt(std::string_view text, int base, int bits);
Result<std::uint64_t> ParseUint(std::string_view text, int base, int bits);
// Decimal or hexadecimal ("0x1.8p3") numbers, "inf", "infinity", "nan"; bits is 32 or 64.
Result<double> ParseFloat(std::string_view text, int bits);

// Shortest decimal text without exponent that reads back as the same double (Go's 'f', -1 form).
std::string FormatFloat(double value);

}  // namespace tev::config
