// The structured error's JSON reader. Whatever it accepts must survive its own writer: the JSON
// written for a decoded error decodes to the same error, and its text form can always be built.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "tev/errors/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = tev::errors::Error::UnmarshalJSON(text);
  if (!decoded) return 0;
  (void)decoded->message();
  const std::string json = decoded->MarshalJSON();
  auto again = tev::errors::Error::UnmarshalJSON(json);
  if (!again) tev::fuzz::Violated("a written error does not decode");
  if (again->MarshalJSON() != json) tev::fuzz::Violated("re-writing a decoded error changes it");
  return 0;
}
