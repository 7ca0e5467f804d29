// The "filedb" provider: each collection of a database N lives in the file <root>/N/<C>.db, fully
// loaded in memory, and the whole file is replaced after every change. The file is one JSON array
// of strings, each the compact JSON text of one record:
//
//   ["{\"age\":3,\"name\":\"a\"}","{\"name\":\"b\"}"]
//
// Database and collection names become path components: empty names, "." and "..", and names with
// "/" or NUL are refused.
//
// Each open collection subscribes to SIGHUP, SIGINT, SIGTERM and SIGQUIT through the process-wide
// SignalHub; at the first of them it is closed, and every later operation on it fails with its
// "not opend yet" message. A collection file is held by one handle per process: opening it again
// (through any database) returns the handle that is still open.
//
// Thread-safety: every handle is safe for concurrent use. A collection has one reader/writer lock:
// finds share it, changes (with their file replacement) hold it exclusively.
#pragma once

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/docdb/provider.h"
#include "tev/util/err.h"

namespace tev::db::docdb {

// Creates the provider for conf.Url (made absolute by ValidDBConf), creating the root directory.
// Failure: "failed to connect dir: ...".
Result<dbProviderHandlePtr> InitFileDB(const DBConf& conf);

}  // namespace tev::db::docdb
