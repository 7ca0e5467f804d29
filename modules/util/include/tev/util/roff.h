// Text for roff (man(7)) pages. A pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tev::util {

// `text` as plain roff text: a backslash comes out as \e, a hyphen as \- (a minus, so that flags
// and paths are copied and searched as typed), and every line starting with "." or "'" is led by
// \& so that it prints instead of being read as a request. The lines are those of `text` itself:
// a caller that places the result after other text on a line only gets a harmless \& there.
std::string RoffText(std::string_view text);

}  // namespace tev::util
