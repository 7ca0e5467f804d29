// The keys of "tev.conf" described for operators, as tev.conf(5) lists them. Path, kind and
// default come from Conf's field tables, the ones the loader reads the file with; only the meaning
// (and the unit of a number, or what validation puts in place of an empty value) is written beside
// them here, keyed by path, so a key added to a table shows up at once, undescribed until someone
// describes it (a test keeps both lists in step).
//
// Pure functions over immutable tables; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tev/config/fields.h"

namespace tev::nodeconfig {

struct KeyDescription {
  std::string Path;     // "grpc.cli.keepalive.min_time"; keys of list elements as "slaves[].name"
  config::Kind Kind = config::Kind::String;
  std::string Type;     // "integer (seconds)", "text", "section", ...
  std::string Default;  // as an operator reads it ("600", "\"cluster\"", "the host name"); empty: none
  std::string Meaning;  // empty when no description names the key
};

// Every key of the file, sections included, in the order of the field tables.
std::vector<KeyDescription> DescribeKeys();

// Description paths that name no key of the tables (stale after a rename or removal).
std::vector<std::string> UnusedDescriptions();

// tev.conf(5) in roff, for release `version` ("26.9.143").
std::string ConfManualPage(std::string_view version);

}  // namespace tev::nodeconfig
