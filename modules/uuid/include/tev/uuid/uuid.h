// Random (version 4) UUIDs in their canonical text form: 36 lower-case characters, hexadecimal
// groups of 8, 4, 4, 4 and 12 joined by hyphens. Used for trace identifiers, request identifiers
// and config-op identifiers. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tev::uuid {

// A new random UUID. The process aborts when the system's random source fails, since no caller
// can do anything sensible without unique identifiers.
std::string NewString();

// True when text is a UUID in canonical lower-case text form (any version).
bool IsCanonical(std::string_view text);

}  // namespace tev::uuid
