#pragma once

#include <string_view>

#include "tev/errors/error.h"

namespace tev::errors::detail {

// Decodes an error record's JSON form; *identified (if given) tells whether "code", "chain" or
// "trace_id" was present with a non-null value, which is what marks a text as an error record.
::tev::Result<Error> Decode(std::string_view json, bool* identified);

}  // namespace tev::errors::detail
