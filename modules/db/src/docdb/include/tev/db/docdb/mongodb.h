// The "mongodb" document provider: each database is the server database of the same name, each
// collection a server collection, files live in the database's default GridFS bucket. Ordinary
// collections store records through JSON (numbers as doubles) and answer JSON texts without
// "_id"; raw-format collections store records as given and answer BSON bytes.
//
// Deadlines when a database is opened with useTimeout: 10 s for the first ping, 15 s for
// collection creation, index creation, deleteCollection and createFile, 5 s for everything else.
//
// Thread-safety: the provider, its databases and collections are safe for concurrent use; they
// share one connection whose calls each take a client of their own from a libmongoc pool.
#pragma once

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/docdb/provider.h"
#include "tev/util/err.h"

namespace tev::db::docdb {

// Connects to "mongodb://" + conf.Url (direct connection; conf.Username and conf.Password with the
// authentication database "admin", none when the user name is empty) and pings it. Errors: the
// connection string's, "failed pinging mongodb: %v"; credentials never appear in them.
Result<dbProviderHandlePtr> InitMongo(const DBConf& conf, bool useTimeout);

}  // namespace tev::db::docdb
