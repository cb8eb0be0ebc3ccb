// The program's worker threads: one pool that serves every piece of work spread over the cores
// (loading the stocks, screening the days, stepping the clones), and two ways to hand it work.
//
// - `OrderedTasks`: work(i) for i = 0 .. n-1 on the pool, taken by one caller thread in index
//   order. At most `window` items are handed out ahead of the one the caller waits for, so the
//   memory of finished but untaken results stays bounded; `before(i)` runs on the caller's thread
//   just before item i is handed out (in index order), for what must happen in sequence.
// - `TaskGroup` and `run_all`: f(i) for i = 0 .. n-1 on the pool; waiting returns when all have
//   ended and rethrows the error of the lowest failing index.
//
// Work handed to a pool must never wait for other work of the same pool: the waiting is done by
// the callers' own threads (page calls), never by the workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace cf {

class ThreadPool {
public:
    // A pool of `threads` workers (at least one).
    explicit ThreadPool(std::size_t threads);
    // Runs what is queued, then joins the workers.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::size_t size() const noexcept { return workers_.size(); }
    // Queues `task`; tasks start in the order they were queued. A task's exception is dropped:
    // wrap work whose errors matter (the helpers below do).
    void submit(std::function<void()> task);

private:
    void work();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The process's pool: one worker per core, made on first use and kept until the process ends.
ThreadPool& shared_pool();

template <class R>
class OrderedTasks {
public:
    OrderedTasks(ThreadPool& pool, std::size_t n, std::size_t window, std::function<R(std::size_t)> work,
                 std::function<void(std::size_t)> before = nullptr)
        : pool_(pool), n_(n), window_(window == 0 ? 1 : window), state_(std::make_shared<State>(n, std::move(work))),
          before_(std::move(before)) {}
    // Work not yet started is dropped; running work is waited for (it may use the caller's objects).
    ~OrderedTasks() {
        std::unique_lock lock(state_->mu);
        state_->cancelled = true;
        state_->cv.wait(lock, [&] { return state_->running == 0; });
    }
    OrderedTasks(const OrderedTasks&) = delete;
    OrderedTasks& operator=(const OrderedTasks&) = delete;

    // Result i (rethrowing the error of work(i)); each index is taken once, in increasing order.
    R take(std::size_t i) {
        while (handed_ < n_ && handed_ <= i + window_ - 1) hand_out(handed_++);
        Slot s;
        {
            std::unique_lock lock(state_->mu);
            state_->cv.wait(lock, [&] { return state_->slots[i].done; });
            s = std::move(state_->slots[i]);
        }
        if (s.error) std::rethrow_exception(s.error);
        return std::move(*s.value);
    }

private:
    struct Slot {
        bool done = false;
        std::optional<R> value;
        std::exception_ptr error;
    };
    struct State {
        State(std::size_t n, std::function<R(std::size_t)> w) : work(std::move(w)), slots(n) {}
        std::function<R(std::size_t)> work;
        std::vector<Slot> slots;
        std::mutex mu;
        std::condition_variable cv;
        std::size_t running = 0;
        bool cancelled = false;
    };

    void hand_out(std::size_t i) {
        if (before_) before_(i);
        pool_.submit([state = state_, i] {
            {
                std::lock_guard lock(state->mu);
                if (state->cancelled) return;
                ++state->running;
            }
            Slot s;
            s.done = true;
            try {
                s.value.emplace(state->work(i));
            } catch (...) {
                s.error = std::current_exception();
            }
            {
                std::lock_guard lock(state->mu);
                state->slots[i] = std::move(s);
                --state->running;
            }
            state->cv.notify_all();
        });
    }

    ThreadPool& pool_;
    const std::size_t n_;
    const std::size_t window_;
    std::size_t handed_ = 0;
    std::shared_ptr<State> state_;
    std::function<void(std::size_t)> before_;
};

// f(i) for i = 0 .. n-1 handed to `pool` at construction and waited for by `wait` (or by the
// destructor), so that the caller can do other work meanwhile.
class TaskGroup {
public:
    TaskGroup(ThreadPool& pool, std::size_t n, std::function<void(std::size_t)> f);
    // Waits for every task (their errors are dropped unless `wait` was called).
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Returns when every task has ended; rethrows the error of the lowest failing index.
    void wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs f(i) for i = 0 .. n-1 on `pool` and waits for all of them; rethrows the error of the
// lowest failing index.
void run_all(ThreadPool& pool, std::size_t n, const std::function<void(std::size_t)>& f);

}  // namespace cf
