/*
 * Describes the configuration keys from two sources that meet by path: the field infos of Conf
 * give each key's path, kind and default, and a hand-written table gives its meaning and unit.
 * DescribeKeys walks the fields depth first and looks each path up in the table.
 * UnusedDescriptions goes the other way and finds table entries that no key uses, and
 * ConfManualPage renders the described keys as a roff manual page. No configuration file is read,
 * so the defaults shown are those of the record type.
 */
#include "tev/nodeconfig/keydocs.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "tev/nodeconfig/conf.h"
#include "tev/util/roff.h"

namespace tev::nodeconfig {
namespace {

// One description: `path` may hold "*" for any one component ("grpc.*.keepalive.time"); an exact
// path wins over a pattern. `unit` is "s" or "MB" for numbers read in seconds or mebibytes;
// `empty_means` is shown as the default of a key without one in the table whose empty value
// validation replaces.
struct Description {
  std::string_view path;
  std::string_view meaning;
  std::string_view unit = {};
  std::string_view empty_means = {};
};

// Paths must be spelt as Walk builds them: components joined with dots, and "[]" after a list of
// sections, as in "slaves[].name". A key whose path changes in Conf loses its text here, and the
// entry left behind shows up in UnusedDescriptions. Order matters between patterns only: where two
// match the same path, the earlier one is used.
constexpr Description kDescriptions[] = {
    // general
    {"general", "What this node is and how it runs."},
    {"general.mode", "\"cluster\" registers with the controller over mutual TLS (see mtls and controller); "
                     "\"standalone\" serves the local stream on cli.grpc for tevsncli and tevsnctl. "
                     "Any other value stops the daemon at start."},
    {"general.network", "Network name reported to the controller and to services."},
    {"general.parent", "Parent name reported to the controller."},
    {"general.node_name", "Name of this node.", {}, "the host name"},
    {"general.type", "Node type reported to the controller and to services."},
    {"general.management", "The node's management address."},
    {"general.management.hostname", "Management host name."},
    {"general.management.ip", "Management IP address."},
    {"general.ipmi", "The node's IPMI access."},
    {"general.ipmi.ip", "IPMI address."},
    {"general.ipmi.username", "IPMI user name."},
    {"general.ipmi.key", "IPMI key. Keep the file unreadable to others when it is set."},
    {"general.info", "Device description reported to the controller and to services."},
    {"general.info.vendor", "Vendor of the device."},
    {"general.info.model", "Model of the device."},
    {"general.info.sn", "Serial number of the device."},
    {"general.interfaces", "Network interfaces of this node, checked at start: each name must be an interface "
                           "of the host."},
    {"general.interfaces[].name", "Name of a network interface of the host (such as eth0)."},
    {"general.interfaces[].ip", "Address of the interface."},
    {"general.interfaces[].tags", "Roles of the interface, each at most once: data, control, inbound, outbound, "
                                  "management."},
    // slaves
    {"slaves", "Slave nodes this node drives as their master (cluster mode only; a standalone node with "
               "slaves does not start)."},
    {"slaves[].name", "Name of the slave, unique and not empty."},
    {"slaves[].grpc_url", "Address (host:port) of the slave's local stream."},
    {"slaves[].services", "Services this master drives on that slave; at least one."},
    // mtls
    {"mtls", "Certificates of the controller link, read in cluster mode only."},
    {"mtls.server_ca", "PEM file of the certificates that the controller's certificate must chain to."},
    {"mtls.node_cert", "PEM file of this node's client certificate."},
    {"mtls.node_key", "PEM file of the private key of node_cert."},
    // cli
    {"cli", "The local stream of a standalone node and the tools that use it."},
    {"cli.grpc", "Address (host:port) the standalone daemon listens on and the tools dial; a bare \":port\" "
                 "is dialled on localhost; \"unix:/run/tev/tevsnd.sock\" listens on a Unix socket (mode "
                 "0660)."},
    {"cli.msg_buf_max_size", "Most service messages held for the local tools; above 0."},
    {"cli.msg_buf_max_age", "Age after which a held service message is dropped; above 0.", "s"},
    {"cli.session_timeout", "Longest tevsncli session; above 0.", "s"},
    {"cli.allowed_group", "Group whose members may use the local stream from this host, besides root and the "
                          "daemon's own user; empty: nobody else. Peers on other hosts are not checked."},
    {"cli.max_streams", "Most local streams open at once, all peers together; above 0."},
    {"cli.max_streams_per_peer", "Most local streams open at once for one local user or one remote address; "
                                 "above 0."},
    // controller
    {"controller", "The controller link (cluster mode only)."},
    {"controller.address", "Address (host:port) of the controller."},
    {"controller.max_retry", "Registration attempts in a row before the daemon stops; above 0."},
    {"controller.retry_interval", "Pause between two registration attempts; 0 or more.", "s"},
    {"controller.registration_timeout", "Time allowed to one registration; above 0.", "s"},
    {"controller.rpc_timeout", "Time allowed to one call to the controller; above 0.", "s"},
    // grpc
    {"grpc", "Transport settings of the three gRPC links."},
    {"grpc.controller", "The daemon's connection to the controller."},
    {"grpc.cli", "The local stream server of a standalone node."},
    {"grpc.slave", "The master's connections to its slaves."},
    {"grpc.*.max_recv_msg_size", "Largest message received, 1 to 2047.", "MB"},
    {"grpc.*.max_send_msg_size", "Largest message sent, 1 to 2047.", "MB"},
    {"grpc.*.initial_window_size", "Flow-control window of one call, 0 to 2047; 0 leaves the transport's "
                                   "default. Not above initial_conn_window_size.", "MB"},
    {"grpc.*.initial_conn_window_size", "Flow-control window of the whole connection, 0 to 2047; 0 leaves the "
                                        "transport's default.", "MB"},
    {"grpc.controller.compressor", "Compression of calls to the controller: empty (none) or \"gzip\"."},
    {"grpc.*.keepalive", "Keepalive pings of the connection."},
    {"grpc.*.keepalive.time", "Interval of keepalive pings; 0 leaves the transport's default.", "s"},
    {"grpc.*.keepalive.timeout", "Time a ping may wait for its acknowledgement; above 0 when time is set.", "s"},
    {"grpc.*.keepalive.permit_without_stream", "Pings also while no call is open."},
    {"grpc.cli.keepalive.min_time", "Shortest ping interval accepted from a peer; not above time when time is "
                                    "set.", "s"},
    // log
    {"log", "The daemon's four logs, written to /var/log/tev/servicenode, and each service's own logs."},
    {"log.prefix", "First part of the daemon's log file names and the bracketed prefix of each line."},
    {"log.rotate", "Rotation of every log file by size."},
    {"log.rotate.file_num", "Rotated files kept per log, 0 to 10000."},
    {"log.rotate.file_size", "Size at which a log file is rotated; 0 never rotates.", "MB"},
    {"log.api_log", "The API log: one line per served call."},
    {"log.runtime_log", "The runtime log, also written to the console (and so to the journal)."},
    {"log.entity_log", "The entity log, in JSON."},
    {"log.perf_log", "The performance log."},
    {"log.api_log.filename", "File name of the API log, after the prefix and \"_\".", {}, "\"api.log\""},
    {"log.runtime_log.filename", "File name of the runtime log, after the prefix and \"_\".", {}, "\"runtime.log\""},
    {"log.entity_log.filename", "File name of the entity log, after the prefix and \"_\".", {}, "\"entity.log\""},
    {"log.perf_log.filename", "File name of the performance log, after the prefix and \"_\".", {}, "\"perf.log\""},
    {"log.*.level", "Level of the log: panic, fatal, error, warning (or warn), info, debug or trace."},
    // dbs
    {"dbs", "Database servers behind the services' database handles; both are off by default."},
    {"dbs.doc", "The document database."},
    {"dbs.ts", "The time-series database."},
    {"dbs.*.enabled", "Whether services get handles on this database."},
    {"dbs.doc.provider", "\"mongodb\" or \"filedb\"."},
    {"dbs.ts.provider", "\"influxdbv2\", \"influxdbv1\", \"prometheus\", \"mongodb\" or \"tsfiledb\"."},
    {"dbs.*.url", "Address of the server, or the root directory of a file store."},
    {"dbs.*.username", "User name on the server."},
    {"dbs.*.password", "Password on the server; no built-in value. Keep the file unreadable to others when "
                       "it is set."},
    {"dbs.ts.organization", "Organization (InfluxDB 2)."},
    {"dbs.ts.token", "API token (InfluxDB 2); no built-in value. Keep the file unreadable to others when it "
                     "is set."},
    // service
    {"service", "How the daemon treats its service plugins."},
    {"service.timeout", "Time allowed to each plugin operation started at load time; 1 or more.", "s"},
    {"service.config_file_mode", "Octal permission bits of the stored service configuration files; quote it "
                                 "(\"0640\"). Group- or world-writable modes are refused."},
    // metrics
    {"metrics", "The Prometheus metrics endpoint."},
    {"metrics.listen", "Address (host:port) of the HTTP endpoint serving /metrics, loopback hosts only "
                       "(127.x.x.x, [::1], localhost); empty: no endpoint."},
    // isolation
    {"isolation", "Where service plugins run: inside the daemon, or each in a plugin host process of its own "
                  "(tevsnhost), so that a plugin that crashes, hangs or runs wild costs only its own service."},
    {"isolation.mode", "Default mode of every service: \"in-process\" or \"isolated\"."},
    {"isolation.services", "Mode per service, overriding isolation.mode, e.g. {example: isolated}."},
    {"isolation.host", "Path of the plugin host program; empty: the one installed beside the daemon."},
    {"isolation.user", "Run plugin hosts as this user; empty: the daemon's user."},
    {"isolation.group", "Run plugin hosts with this group; empty: the user's primary group."},
    {"isolation.address_space_mb", "Address-space limit of each plugin host; 0: unlimited.", "MB"},
    {"isolation.open_files", "Open-files limit of each plugin host; 0: the daemon's."},
    {"isolation.processes", "Process limit of each plugin host's user; 0: the daemon's."},
    {"isolation.poll_us",
     "How long a plugin host polls for the daemon's next call before it sleeps, while calls come "
     "in quick succession: faster round trips for up to one core per busy host; 0: never poll.",
     "microseconds"},
};

// Compares one component of each side per round. A "*" stands for exactly one whole component:
// "log.*.level" matches "log.api_log.level" but not "log.level", where the "*" takes "level" and
// the pattern still has a component left.
bool Matches(std::string_view pattern, std::string_view path) {
  while (true) {
    // Without a dot, find gives npos, and substr(0, npos) is the whole rest, so the last component
    // needs no case of its own.
    const std::size_t pd = pattern.find('.'), kd = path.find('.');
    const std::string_view p = pattern.substr(0, pd), k = path.substr(0, kd);
    if (p != "*" && p != k) return false;
    // At least one side is at its last component, and they match only if both are. "grpc.*"
    // against "grpc.cli.keepalive" ends here with false, so a pattern for a section does not cover
    // the keys below it.
    if (pd == std::string_view::npos || kd == std::string_view::npos) {
      return pd == std::string_view::npos && kd == std::string_view::npos;
    }
    // Both sides have a dot at this point, so the prefix removed never exceeds the view, which
    // remove_prefix requires.
    pattern.remove_prefix(pd + 1);
    path.remove_prefix(kd + 1);
  }
}

// Scans the table in order, returning at once on an exact path and otherwise, at the end, the
// first pattern that matched. The result points into the constant table, so it stays valid and can
// be compared by address, as UnusedDescriptions does. Null means that the key has no entry.
const Description* Find(std::string_view path) {
  const Description* found = nullptr;
  for (const Description& d : kDescriptions) {
    if (d.path == path) return &d;
    // The scan goes on after a pattern has matched, because an exact entry may still follow; the
    // null test keeps a later pattern from replacing the first.
    if (found == nullptr && Matches(d.path, path)) found = &d;
  }
  return found;
}

// The unit refines integers only, and only for "s" and "MB". Any other unit, such as
// "microseconds", leaves plain "integer", and a float ignores its unit.
std::string TypeOf(const config::FieldInfo& f, std::string_view unit) {
  switch (f.kind()) {
    case config::Kind::Bool:
      return "boolean";
    case config::Kind::Int:
    case config::Kind::Uint:
      if (unit == "s") return "integer (seconds)";
      if (unit == "MB") return "integer (MB)";
      return "integer";
    case config::Kind::Float:
      return "number";
    case config::Kind::String:
      return "text";
    case config::Kind::List:
      return "list";
    case config::Kind::Record:
    case config::Kind::OptionalRecord:
      return "section";
    case config::Kind::RecordList:
      return "list of sections";
    case config::Kind::TextMap:
      return "map of texts";
  }
  // The switch has no default label, so a kind without a case of its own ends up here instead of
  // leaving the function without a value.
  return "value";
}

// Tries three sources in turn: the field's own default text, then the description's `empty_means`,
// then the zero value of the kind. A text key with neither of the first two reads "empty", a
// number "0". Sections give an empty string, which ConfManualPage takes as a sign to print no
// default at all.
std::string DefaultOf(const config::FieldInfo& f, const Description* d) {
  const std::string& text = f.default_text();
  switch (f.kind()) {
    case config::Kind::Record:
    case config::Kind::OptionalRecord:
      return {};
    case config::Kind::RecordList:
    case config::Kind::List:
      // Lists and maps return from this switch even when empty, so an `empty_means` in the table
      // has no effect on them.
      return text.empty() ? "empty list" : text;
    case config::Kind::TextMap:
      return text.empty() ? "empty map" : text;
    case config::Kind::String:
      // The quotes tell a literal value from a phrase such as the host name or the word empty. An
      // `empty_means` that is itself a literal, like "api.log", therefore carries its own quotes
      // in the table.
      if (!text.empty()) return fmt::format("\"{}\"", text);
      break;
    default:
      if (!text.empty()) return text;
      break;
  }
  // Reached only when the field has no default text, so a real default is never hidden by the
  // phrase in the table.
  if (d != nullptr && !d->empty_means.empty()) return std::string(d->empty_means);
  // Sections, lists and maps have returned by now; of the kinds that TypeOf names, the default
  // label is left with the numeric ones.
  switch (f.kind()) {
    case config::Kind::Bool:
      return "false";
    case config::Kind::String:
      return "empty";
    default:
      return "0";
  }
}

// Adds a section before its children and keeps the field order, so the keys of a section directly
// follow it in `out`. ConfManualPage depends on this: it prints a heading when it meets a
// top-level key, and what comes next falls under that heading. The recursion ends at fields
// without children.
void Walk(const std::vector<const config::FieldInfo*>& fields, const std::string& prefix,
          std::vector<KeyDescription>& out) {
  for (const config::FieldInfo* f : fields) {
    // The first level is called with an empty prefix and must not get a leading dot, or no path
    // would match the table.
    const std::string path = prefix.empty() ? f->key() : prefix + "." + f->key();
    const Description* d = Find(path);
    const std::string_view unit = d != nullptr ? d->unit : std::string_view{};
    // A key without an entry is listed all the same, with an empty meaning, so a gap in the table
    // stays visible to callers.
    out.push_back({path, f->kind(), TypeOf(*f, unit), DefaultOf(*f, d),
                   d != nullptr ? std::string(d->meaning) : std::string()});
    // The "[]" goes into the prefix of the children and not into the list's own path: "slaves" is
    // followed by "slaves[].name". Only lists of sections get it.
    Walk(f->children(), f->kind() == config::Kind::RecordList ? path + "[]" : path, out);
  }
}

}  // namespace

// The list is built anew on each call and belongs to the caller; a null description is already
// turned into empty texts in it.
std::vector<KeyDescription> DescribeKeys() {
  std::vector<KeyDescription> out;
  Walk(config::FieldInfosOf<Conf>(), "", out);
  return out;
}

// Uses the same lookup as DescribeKeys, so an entry counts as used only if some key really gets
// its text from it. Besides paths that no key has, this finds patterns that lose each of their
// keys to exact entries or to an earlier pattern.
std::vector<std::string> UnusedDescriptions() {
  const std::vector<KeyDescription> keys = DescribeKeys();
  std::vector<std::string> unused;
  for (const Description& d : kDescriptions) {
    const bool used = std::any_of(keys.begin(), keys.end(), [&](const KeyDescription& k) {
      // Compares addresses, which works because Find returns a pointer into the very table that
      // `d` refers to; a copy of the entry in the loop would never compare equal.
      return Find(k.Path) == &d;
    });
    if (!used) unused.emplace_back(d.path);
  }
  return unused;
}

// Puts the page together from a fixed head, the generated key entries and a fixed tail. The lines
// of both raw strings must stay flush left, since roff takes a dot as a request only at the start
// of a line. The head is also a format string: its one pair of braces receives the version, and a
// literal brace added there would have to be doubled.
std::string ConfManualPage(std::string_view version) {
  std::string page = fmt::format(R"(.TH TEV.CONF 5 "" "tevsn {}" "File Formats"
.SH NAME
tev.conf \- configuration file of the TEV service node daemon and its tools
.SH SYNOPSIS
.I /etc/tev/servicenode/config/tev.conf
.SH DESCRIPTION
.B tevsnd
reads one YAML file, at start only: restart the daemon after a change.
It looks for
.I tev.conf
in
.I /etc/tev/servicenode/config
first and then in
.I ./config
(relative to its working directory);
.B tevsncli
and
.B tevsnctl
look the other way round.
.PP
A key left out takes its default; a section left out takes the defaults of all its keys.
Durations are whole seconds and sizes whole mebibytes (MB), as the type of each key says.
The file may hold passwords and tokens: the packaged sample is installed readable by root only
(mode 0640); keep it so once it holds one.
.PP
.B tevsnctl config check
reports every problem of a file at once, with the messages the daemon would stop with.
.SH KEYS
Each key is given by its path, sections joined with dots; keys of list elements are shown after
.BR [] .
)",
                                 util::RoffText(version));
  for (const KeyDescription& k : DescribeKeys()) {
    // A path with neither dot nor bracket is a top-level key and opens a subsection: "general"
    // does, "general.mode" and "slaves[].name" do not. The key then gets an entry of its own below
    // that heading as well.
    const bool top = k.Path.find('.') == std::string::npos && k.Path.find('[') == std::string::npos;
    if (top) page += fmt::format(".SS {}\n", util::RoffText(k.Path));
    // .TP takes the next line as the tag and the lines after it as the indented body, so the key
    // must come first and the type and meaning after it. The inserted texts go through RoffText
    // because roff gives backslashes and leading dots a meaning of their own; the requests around
    // them are written directly.
    page += fmt::format(".TP\n.B {}\n", util::RoffText(k.Path));
    // A boolean without a default text comes out as "boolean, default false."; a section, whose
    // default is empty, as just "section.".
    std::string line = k.Type;
    if (!k.Default.empty()) line += ", default " + k.Default;
    page += fmt::format("{}.\n", util::RoffText(line));
    // The placeholder keeps an undescribed key on the page with a body of its own.
    page += fmt::format("{}\n", util::RoffText(k.Meaning.empty() ? "(not described)" : k.Meaning));
  }
  // Appended as it stands and not formatted, which is why the sample can hold {level: debug} with
  // single braces. Running this part through fmt::format would need them doubled.
  page += R"(.SH EXAMPLE
A standalone node with its local stream on another port and debug runtime logs:
.PP
.nf
.RS
general:
  mode: standalone
cli:
  grpc: localhost:52800
log:
  runtime_log: {level: debug}
.RE
.fi
.SH FILES
.TP
.I /etc/tev/servicenode/config/tev.conf
The file. The stored configuration and config ops of each service are kept beside it
.RI ( name .conf,
.IR name .ops).
.TP
.I /etc/tev/servicenode/cert
Certificates of the controller link.
.TP
.I /var/log/tev/servicenode
Log files of the daemon and of each service.
.SH SEE ALSO
.BR tevsnd (8),
.BR tevsncli (1),
.BR tevsnctl (1)
)";
  return page;
}

}  // namespace tev::nodeconfig
