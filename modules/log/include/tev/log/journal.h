// Console lines for the systemd journal. When the service manager connects standard output or
// error to the journal it names that stream in JOURNAL_STREAM ("device:inode"); a line written
// there may start with "<N>", a syslog priority (sd-daemon(3)), which the journal stores as the
// line's priority and strips. Elsewhere the console bytes stay as they are.
//
// Stateless functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "tev/log/log.h"

namespace tev::log {

// Whether `fd` is the journal stream named by `journal_stream` (the JOURNAL_STREAM text): same
// device and inode as fstat gives for the descriptor. A malformed or empty text is never a match.
bool IsJournalStream(int fd, std::string_view journal_stream);
// The same against this process's JOURNAL_STREAM.
bool IsJournalStream(int fd);

// The priority marker of a level: "<2>" panic and fatal, "<3>" error, "<4>" warning, "<6>" info,
// "<7>" debug and trace.
std::string_view JournalPriority(Level level);

// `text` with `marker` put before each of its lines (a final newline starts no new line).
std::string MarkLines(std::string_view text, std::string_view marker);

}  // namespace tev::log
