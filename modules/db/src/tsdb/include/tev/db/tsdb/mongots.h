// The "mongodb" time-series provider: a database is the server database of the same name, a
// collection a time-series collection. A point is one document: its time (a date-time) under the
// collection's time field, its tags as one embedded document under the meta field, each field as
// a top-level key. Retention is the collection's expiry ("expireAfterSeconds", set with collMod).
//
// Deadlines when asked for: 5 s for single inserts, finds, DropDB and DisConnectDB; 10 s for
// multi-point inserts, counts and retention changes; 15 s for listing, creating and deleting
// collections. The first ping always has 10 s.
//
// Thread-safety: every object is safe for concurrent use; a database's table of open collections
// has a lock of its own, and calls share one connection whose clients come from libmongoc pools.
#pragma once

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/tsdb/provider.h"

namespace tev::db::tsdb {

// Connects to "mongodb://" + conf.Url (direct connection, conf.Username and conf.Password with
// the authentication database "admin", none when the user name is empty) and pings it. Errors:
// the connection string's, "failed pinging mongodb: %v"; credentials never appear in them.
Result<dbProviderHandlePtr> InitMongoTS(const DBConf& conf, bool useTimeout);

}  // namespace tev::db::tsdb
