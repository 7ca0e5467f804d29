// The loader's identity-compared errors. Match them with Err::Is: a wrapped error (for example a
// parse failure, which also carries the parser's message) still matches its sentinel.
#pragma once

#include "tev/util/err.h"

namespace tev::config {

extern const Err ErrConfigFileNameEmpty;         // "config file name is empty"
extern const Err ErrConfigFilePathEmpty;         // "config file path is empty"
extern const Err ErrConfigFileNotFound;          // "config file not found"
extern const Err ErrConfigFileTypeNotSupported;  // "config file type not supported"
extern const Err ErrConfigFileFormatInvalid;     // "config file format invalid"
extern const Err ErrConfigMaxDepthExceeded;      // "config max depth exceeded"
// A file over kMaxConfigFileBytes, or a YAML document whose aliases expand past kMaxConfigValues.
extern const Err ErrConfigFileTooLarge;          // "config file too large"

}  // namespace tev::config
