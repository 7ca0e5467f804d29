/*
 * Sends HTTP requests through pooled libcurl easy handles and builds the escaped text that such
 * requests carry. Client::Do takes an idle handle or makes one, sets it up from the request,
 * gathers the body in memory and puts the handle back, so a later call can reuse its connection.
 * The pool is shared between threads; its mutex is held while a handle is taken or returned, not
 * during a transfer. An HTTP error status still counts as an answer here: only failures to set up
 * or finish the transfer become errors.
 */
#include "tev/db/tsdb/httpclient.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

namespace tev::db::tsdb::http {
namespace {

// The initialiser of a function-local static runs once, even when several threads construct their
// first Client together, so curl's global setup is done before a handle is made.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// curl may deliver a body in many pieces, hence the append. Returning a count other than size * n
// would make curl abort the transfer with a write error.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Go's way of naming the method in transport errors: "Post", "Get".
std::string MethodWord(const std::string& method) {
  std::string w;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    w += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
  }
  return w;
}

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  std::size_t lastBody = 0;  // the size of the last answer read through this handle
};

namespace {

// Calls on one handle tend to repeat (a find, the next find), so the body starts with room for an
// answer as long as the last one, rather than being grown and copied step by step from 16 KiB.
constexpr std::size_t kMinBodyHint = 16 * 1024;
// The cap keeps one huge answer from making later calls on the same handle reserve as much again;
// a longer body still grows as needed.
constexpr std::size_t kMaxBodyHint = 16 * 1024 * 1024;

}  // namespace

void Client::HandleDeleter::operator()(Handle* h) const {
  // The handle exists without a curl object when curl_easy_init failed in Take, and Do then drops
  // it through this deleter.
  if (h->curl) curl_easy_cleanup(h->curl);
  delete h;
}

Client::Client(std::string base, std::string user, std::string password)
    : base_(std::move(base)), user_(std::move(user)), password_(std::move(password)) {
  GlobalInit();
}

Client::~Client() = default;

// Takes the handle returned last, or makes a new one outside the lock when none is idle. A handle
// belongs to one call at a time, so the pool grows to the number of calls that overlapped.
Client::HandlePtr Client::Take() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      HandlePtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  HandlePtr h(new Handle);
  h->curl = curl_easy_init();
  return h;
}

void Client::Give(HandlePtr h) const {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(h));
}

Result<Response> Client::Do(const Request& request) const {
  HandlePtr h = Take();
  if (!h->curl) return Fail("http client: curl_easy_init failed");
  CURL* c = h->curl;
  curl_easy_reset(c);  // keeps the open connection and the DNS cache
  const std::string url = base_ + request.path;
  Response response;
  if (h->lastBody >= kMinBodyHint) response.body.reserve(std::min(h->lastBody, kMaxBodyHint));
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : request.headers) {
    // On failure the old list is untouched and still owned by headers. On success the result may
    // be the very pointer already held, so ownership is released before reset, which would
    // otherwise free the list in use.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return Fail("http client: out of memory");
    (void)headers.release();
    headers.reset(next);
  }
  // curl waits for "100 Continue" on large bodies by default; the servers never need it.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(next);
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // This sets just the method word; the options below decide how curl handles bodies. Without
  // NOBODY, a HEAD request would wait for a body that does not come.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // curl keeps this pointer without copying the data, so request.body has to stay alive and
    // unchanged until the transfer ends. The explicit size allows zero bytes in it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl reads a timeout of 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!user_.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password_.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  // The error buffer and the header list live in this call while the handle goes back to the pool,
  // so both pointers are cleared first.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    Give(std::move(h));
    // curl's own text may quote the URL it was given.
    return Fail(fmt::format("{} \"{}\": {}", MethodWord(request.method), RedactURL(url),
                            why.find(url) == std::string::npos ? why : RedactURL(why)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  h->lastBody = response.body.size();
  Give(std::move(h));
  return response;
}

std::string RedactURL(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userinfo = authority.substr(0, at);
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += userinfo.substr(0, colon);
  out += ":xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string Escape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  // Works on bytes, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes. The
  // unsigned type keeps std::isalnum and the table index in range.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += Escape(name);
    out += '=';
    out += Escape(value);
  }
  return out;
}

}  // namespace tev::db::tsdb::http
