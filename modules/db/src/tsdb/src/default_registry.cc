// The process's registry and the providers it offers: the one place that names every provider, so
// the front end itself knows none but its own file store.
#include "tev/db/tsdb/influxv1.h"
#include "tev/db/tsdb/influxv2.h"
#include "tev/db/tsdb/mongots.h"
#include "tev/db/tsdb/prometheus.h"
#include "tev/db/tsdb/tsdb.h"

namespace tev::db::tsdb {

Registry& Registry::Default() {
  static Registry registry;
  static const bool servers = [] {
    registry.RegisterProviderInit(kMongoDB, InitMongoTS);
    registry.RegisterProviderInit(kInfluxDBv1, NewInfluxDBv1Provider);
    registry.RegisterProviderInit(kInfluxDBv2, NewInfluxDBv2Provider);
    registry.RegisterProviderInit(kPrometheus, NewPrometheusProvider);
    return true;
  }();
  (void)servers;
  return registry;
}

}  // namespace tev::db::tsdb
