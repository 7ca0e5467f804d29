/*
 * Creates the daemon's error factory on first use and ties its output to the runtime logger, so
 * that all callers share one instance.
 */
#include "tev/common/error_handler.h"

#include <memory>
#include <mutex>

#include "tev/log/log.h"

namespace tev::common {
namespace {

std::once_flag g_once;
std::shared_ptr<errors::Instance> g_handler;  // written once under g_once

}  // namespace

void InitErrorHandler() {
  std::call_once(g_once, [] {
    auto inst = errors::Instance::Register(std::string(kServiceName));
    // The loggers are set before g_handler is, so no error made through ErrorHandler misses them.
    SetErrorLoggers(*inst, log::R());
    g_handler = std::move(inst);
  });
}

errors::Instance& ErrorHandler() {
  InitErrorHandler();
  return *g_handler;
}

void SetErrorLoggers(errors::Instance& inst, service::TEVLogger& runtime) {
  // The lambdas keep this raw pointer, so the logger must outlive the instance's use of them.
  service::TEVLogger* r = &runtime;
  inst.SetDefaultLogger([r](std::string_view v) { r->Debug(v); }, [r](std::string_view v) { r->Trace(v); },
                        [r] { return r->IsLevelEnabled(service::Level::kTrace); });
  inst.SetLogger(errors::code::kSystemInternal, [r](std::string_view v) { r->Error(v); },
                 [r](std::string_view v) { r->Debug(v); }, [r] { return r->IsLevelEnabled(service::Level::kDebug); });
}

std::string errorToString(const Err& err) { return err.message(); }

}  // namespace tev::common
