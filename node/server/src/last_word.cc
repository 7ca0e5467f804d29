#include "tev/server/last_word.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tev::node {
namespace {

// Initial-exec: a signal handler reads it, and that model never allocates on first access.
thread_local const PluginCallRecord* t_current __attribute__((tls_model("initial-exec"))) = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The target, written once before g_armed is set and only read afterwards.
std::atomic<bool> g_armed{false};
char g_logPath[4096];
char g_fileHead[160];     // "[prefix][FATAL]"
char g_consoleHead[200];  // journal marker, "[prefix]", the level as the console shows it
long g_gmtoff = 0;        // seconds east of UTC at installation
pid_t g_pid = 0;          // the armed process; a child a plugin forks inherits the handlers, not the word
// The first fatal signal writes; a second thread crashing meanwhile waits for the process to end.
std::atomic<bool> g_dying{false};

template <std::size_t N>
void CopyCut(char (&to)[N], std::string_view from) {
  const std::size_t n = std::min(from.size(), N - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// A line built in a fixed buffer, cut when full. Nothing here allocates or takes a lock.
class Line {
 public:
  void Put(const char* s) {
    while (*s != '\0' && n_ < sizeof buf_) buf_[n_++] = *s++;
  }
  // Names come from outside (file names of plugins): control bytes would break the line.
  void PutName(const char* s) {
    for (; *s != '\0' && n_ < sizeof buf_; ++s) {
      const auto c = static_cast<unsigned char>(*s);
      buf_[n_++] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
  }
  void PutDec(std::uint64_t v, int width = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) PutChar('0');
    while (n > 0) PutChar(digits[--n]);
  }
  void PutSigned(long v) {
    if (v < 0) {
      PutChar('-');
      PutDec(static_cast<std::uint64_t>(-(v + 1)) + 1);
    } else {
      PutDec(static_cast<std::uint64_t>(v));
    }
  }
  void PutHex(std::uintptr_t v) {
    Put("0x");
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0) PutChar(digits[--n]);
  }
  void PutChar(char c) {
    if (n_ < sizeof buf_) buf_[n_++] = c;
  }
  void PutLine(const Line& other) {
    for (std::size_t i = 0; i < other.n_ && n_ < sizeof buf_; ++i) buf_[n_++] = other.buf_[i];
  }
  // RFC 3339 to the second in the zone of installation, as the log's own lines read.
  void PutTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const long long local = static_cast<long long>(ts.tv_sec) + g_gmtoff;
    long long days = local / 86400;
    long long secs = local % 86400;
    if (secs < 0) {
      secs += 86400;
      --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    PutDec(static_cast<std::uint64_t>(year), 4);
    PutChar('-');
    PutDec(static_cast<std::uint64_t>(month), 2);
    PutChar('-');
    PutDec(static_cast<std::uint64_t>(day), 2);
    PutChar('T');
    PutDec(static_cast<std::uint64_t>(secs / 3600), 2);
    PutChar(':');
    PutDec(static_cast<std::uint64_t>(secs / 60 % 60), 2);
    PutChar(':');
    PutDec(static_cast<std::uint64_t>(secs % 60), 2);
    const long off = g_gmtoff / 60;
    if (off == 0) {
      PutChar('Z');
      return;
    }
    PutChar(off < 0 ? '-' : '+');
    const long a = off < 0 ? -off : off;
    PutDec(static_cast<std::uint64_t>(a / 60), 2);
    PutChar(':');
    PutDec(static_cast<std::uint64_t>(a % 60), 2);
  }

  void WriteTo(int fd) const {
    std::size_t done = 0;
    while (done < n_) {
      const ssize_t w = ::write(fd, buf_ + done, n_ - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
  }

 private:
  char buf_[1024];
  std::size_t n_ = 0;
};

void PutCall(Line& msg) {
  if (const PluginCallRecord* call = t_current) {
    msg.Put(" in plugin call ");
    msg.PutName(call->call);
    msg.Put(" of service ");
    msg.PutName(call->service);
  } else {
    msg.Put(" outside any plugin call");
  }
}

// The message as one line of the runtime log, to standard error and to the log file.
void WriteLastWord(const Line& msg) {
  Line time;
  time.PutTime();
  Line console;
  console.Put(g_consoleHead);
  console.PutChar('[');
  console.PutLine(time);
  console.Put("]: ");
  console.PutLine(msg);
  console.Put(" \n");
  console.WriteTo(STDERR_FILENO);
  if (g_logPath[0] == '\0') return;
  Line file;
  file.Put(g_fileHead);
  file.PutChar('[');
  file.PutLine(time);
  file.Put("]: ");
  file.PutLine(msg);
  file.Put(" \n");
  const int fd = ::open(g_logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return;
  file.WriteTo(fd);
  ::close(fd);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (::getpid() != g_pid) {
    // Nothing of the process that armed us ends here.
  } else if (g_dying.exchange(true)) {
    // Another thread is writing its line and then ends the process.
    for (;;) ::pause();
  } else {
    Line msg;
    msg.Put("fatal signal ");
    msg.PutDec(static_cast<std::uint64_t>(sig));
    msg.Put(" (");
    msg.Put(SignalName(sig));
    msg.PutChar(')');
    PutCall(msg);
    // A fault the kernel raised has an address; abort() and kill() have none.
    if (info != nullptr && info->si_code > 0 && sig != SIGABRT) {
      msg.Put(" at address ");
      msg.PutHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    msg.Put("; the process ends");
    WriteLastWord(msg);
  }

  // The signal is blocked while this handler runs: raised again with its default action, it is
  // delivered as the handler returns and ends the process as it would have without us.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = savedErrno;
}

void OnExit(int status, void*) {
  if (!g_armed.load() || ::getpid() != g_pid) return;
  Line msg;
  msg.Put("exit(");
  msg.PutSigned(status);
  msg.Put(") called");
  PutCall(msg);
  msg.Put("; the process ends with status ");
  msg.PutSigned(status & 0xff);
  WriteLastWord(msg);
  // The other exit handlers and the static destructors would run under threads that still use
  // what they tear down; the daemon never ends that way on purpose either.
  ::_exit(status);
}

// Alternate signal stacks: a guard page, then the stack. One per thread, made on first need and
// given back when the thread ends; the stacks of ended threads are kept for the next ones (a
// thread per time-limited call is the common case), up to a bound.
constexpr std::size_t kSpareStacks = 32;
std::mutex g_spareMu;
void* g_spare[kSpareStacks];  // guarded by g_spareMu
std::size_t g_spareCount = 0;  // guarded by g_spareMu

std::size_t PageSize() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The usable size, the same for every stack so that any spare fits any thread.
std::size_t StackSize() {
  static const std::size_t size = [] {
    const long minimum = ::sysconf(_SC_SIGSTKSZ);
    const std::size_t s = std::max<std::size_t>(64 * 1024, minimum > 0 ? static_cast<std::size_t>(minimum) : 0);
    return (s + PageSize() - 1) / PageSize() * PageSize();
  }();
  return size;
}

void* TakeStack() {
  {
    std::lock_guard lock(g_spareMu);
    if (g_spareCount > 0) return g_spare[--g_spareCount];
  }
  void* base = ::mmap(nullptr, PageSize() + StackSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (base == MAP_FAILED) return nullptr;
  // A handler that overran the stack faults here instead of writing on below it.
  ::mprotect(base, PageSize(), PROT_NONE);
  return base;
}

void GiveBackStack(void* base) {
  {
    std::lock_guard lock(g_spareMu);
    if (g_spareCount < kSpareStacks) {
      g_spare[g_spareCount++] = base;
      return;
    }
  }
  ::munmap(base, PageSize() + StackSize());
}

struct AltStack {
  void* base = nullptr;
  ~AltStack() {
    if (base == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) GiveBackStack(base);
  }
};
thread_local AltStack t_stack;
thread_local bool t_stackChecked = false;

}  // namespace

PluginCallScope::PluginCallScope(std::string_view service, std::string_view call) noexcept : outer_(t_current) {
  CopyCut(record_.service, service);
  CopyCut(record_.call, call);
  if (g_armed.load(std::memory_order_relaxed)) PrepareSignalStack();
  // The record is whole before a handler on this thread can see it.
  std::atomic_signal_fence(std::memory_order_release);
  t_current = &record_;
}

PluginCallScope::~PluginCallScope() {
  t_current = outer_;
  std::atomic_signal_fence(std::memory_order_release);
}

const PluginCallRecord* CurrentPluginCall() noexcept { return t_current; }

void PrepareSignalStack() noexcept {
  if (t_stackChecked) return;
  t_stackChecked = true;
  // A thread that has one (a sanitizer's runtime gives its threads one) keeps it.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  void* base = TakeStack();
  if (base == nullptr) return;
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(base) + PageSize();
  ss.ss_size = StackSize();
  if (::sigaltstack(&ss, nullptr) != 0) {
    GiveBackStack(base);
    return;
  }
  t_stack.base = base;
}

bool InstallLastWord(const LastWordTarget& target) {
  if (g_armed.load()) return true;
  CopyCut(g_logPath, target.runtimeLog);
  std::string file = target.filePrefix.empty() ? "" : "[" + target.filePrefix + "]";
  file += "[FATAL]";
  CopyCut(g_fileHead, file);
  std::string console = target.journal ? "<2>" : "";
  if (!target.consolePrefix.empty()) console += "[" + target.consolePrefix + "]";
  console += target.consoleColor ? "[\x1b[31mFATAL\x1b[0m]" : "[FATAL]";
  CopyCut(g_consoleHead, console);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) != nullptr) g_gmtoff = tm.tm_gmtoff;
  g_pid = ::getpid();

  PrepareSignalStack();
  struct sigaction sa{};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // Blocked while one runs: a fault inside the handler ends the process by the default action.
  for (int sig : kFatalSignals) sigaddset(&sa.sa_mask, sig);
  bool ok = true;
  for (int sig : kFatalSignals) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
  ok = ::on_exit(OnExit, nullptr) == 0 && ok;
  g_armed.store(true);
  return ok;
}

}  // namespace tev::node
