// The workers of a back-test, a simulation and the simulation page: every core of the process's
// pool, or in the plain form (RunForm, app/runs/run_state.h) a single worker of the call's own.
#pragma once

#include <cstddef>
#include <optional>

#include "app/runs/run_state.h"
#include "common/thread_pool.h"

namespace app {

// The workers of one call, in the form of its run state.
class RunPool {
public:
    explicit RunPool(RunForm form) : plain_(form == RunForm::plain) {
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
