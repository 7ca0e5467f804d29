/*
 * An error's identity is a number, and matching compares that number along the cause chain, so
 * equal text alone does not match.
 */
#include "tev/util/err.h"

#include <atomic>

namespace tev {

Err Err::Sentinel(std::string message) {
  static std::atomic<std::uint64_t> next{1};
  Err e(std::move(message));
  e.id_ = next.fetch_add(1);
  return e;
}

Err Err::Wrap(std::string message, const Err& cause) {
  Err e(std::move(message));
  e.cause_ = std::make_shared<const Err>(cause);
  return e;
}

bool Err::Is(const Err& target) const {
  // Otherwise errors without an identity would match each other.
  if (target.id_ == 0) return false;
  for (const Err* e = this; e != nullptr; e = e->cause()) {
    if (e->id_ == target.id_) return true;
  }
  return false;
}

}  // namespace tev
