#include "common/thread_pool.h"

#include <algorithm>

namespace cf {

ThreadPool::ThreadPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    workers_.reserve(threads);
    try {
        for (std::size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
    } catch (...) {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : workers_) t.join();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void ThreadPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void ThreadPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to run
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (...) {
        }
    }
}

ThreadPool& shared_pool() {
    // Never destroyed: page calls still running on their own threads when the process ends may
    // still hand it work.
    static ThreadPool* pool = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return new ThreadPool(n == 0 ? 4 : n);
    }();
    return *pool;
}

struct TaskGroup::State {
    std::function<void(std::size_t)> f;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
    std::vector<std::exception_ptr> errors;
};

TaskGroup::TaskGroup(ThreadPool& pool, std::size_t n, std::function<void(std::size_t)> f)
    : state_(std::make_shared<State>()) {
    state_->f = std::move(f);
    state_->left = n;
    state_->errors.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        pool.submit([state = state_, i] {
            std::exception_ptr error;
            try {
                state->f(i);
            } catch (...) {
                error = std::current_exception();
            }
            // The error moves into the state and wait() moves it out, so that the waiting thread
            // holds its only reference (a worker never frees an error that a caller still reads).
            std::lock_guard lock(state->mu);
            state->errors[i] = std::move(error);
            if (--state->left == 0) state->cv.notify_all();
        });
    }
}

TaskGroup::~TaskGroup() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->left == 0; });
}

void TaskGroup::wait() {
    std::vector<std::exception_ptr> errors;
    {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return state_->left == 0; });
        errors = std::move(state_->errors);
    }
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

void run_all(ThreadPool& pool, std::size_t n, const std::function<void(std::size_t)>& f) {
    TaskGroup(pool, n, f).wait();
}

}  // namespace cf
