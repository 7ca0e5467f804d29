// InfluxDB line protocol, the write format of both InfluxDB providers. Names and tag values are
// escaped as the server unescapes them; what the format cannot carry (a newline in a name or tag
// value, a backslash right before a character that needs escaping or at the end) is refused
// rather than written as something else. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tev/db/tsdb/point.h"
#include "tev/util/err.h"

namespace tev::db::tsdb {

// Appends one line ("\n"-terminated) for the point under `measurement`. Integers get the "i"
// suffix, floats their shortest form, strings are quoted; a zero time leaves the stamp to the
// server. Tags with empty values are left out, as the server would drop them.
Result<void> AppendLine(std::string& out, std::string_view measurement, const Point& point);

// The body of one write: a line per point, under `measurement` when it is given, else under each
// point's own. The first point that cannot be written fails the whole body.
Result<std::string> LineProtocolBody(const std::vector<Point>& points, const std::string* measurement);

}  // namespace tev::db::tsdb
