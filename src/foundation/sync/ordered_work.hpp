#pragma once
// Runs many independent steps on a few threads while keeping the outcome of a
// plain loop: results are taken in index order, and the first failure in index
// order is the one reported, whichever thread met a failure first.

#include <cstddef>
#include <functional>

#include "foundation/errors/error.hpp"

namespace foundation::sync {

// Runs step(i) for i in [0, count) on up to `workers` threads (inline when
// workers <= 1). Steps start in index order. finished(i), when given, is called
// on the calling thread in index order for each step that succeeded, stopping
// before the first failed one. Once a step has failed, no step with a higher
// index is started; steps already running finish before this returns.
Status orderedWork(size_t count, size_t workers, const std::function<Status(size_t)>& step,
                   const std::function<void(size_t)>& finished = {});

}  // namespace foundation::sync
