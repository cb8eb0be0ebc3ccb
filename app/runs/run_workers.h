// The workers of a back-test, a simulation and the simulation page: every core of the process's
// pool, or in the plain form (set_plain_runs, app/runs/runs.h) a single worker of the call's own.
#pragma once

#include <cstddef>
#include <optional>

#include "common/thread_pool.h"

namespace app {

// Whether calls spread their work in the plain form.
bool plain_runs() noexcept;

// The workers of one call, in the form chosen when it starts.
class RunPool {
public:
    RunPool() : plain_(plain_runs()) {
        if (plain_) own_.emplace(1);
    }
    bool plain() const noexcept { return plain_; }
    cf::ThreadPool& pool() { return own_ ? *own_ : cf::shared_pool(); }
    // How many items may be handed out ahead of the one taken next.
    std::size_t window() { return plain_ ? 1 : 2 * pool().size(); }

private:
    bool plain_;
    std::optional<cf::ThreadPool> own_;
};

}  // namespace app
