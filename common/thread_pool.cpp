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

void run_all(ThreadPool& pool, std::size_t n, const std::function<void(std::size_t)>& f) {
    if (n == 0) return;
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t left;
        std::vector<std::exception_ptr> errors;
    } state{{}, {}, n, std::vector<std::exception_ptr>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        pool.submit([&state, &f, i] {
            std::exception_ptr error;
            try {
                f(i);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(state.mu);
            state.errors[i] = error;
            if (--state.left == 0) state.cv.notify_all();
        });
    }
    std::unique_lock lock(state.mu);
    state.cv.wait(lock, [&] { return state.left == 0; });
    for (const std::exception_ptr& e : state.errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace cf
