#include "platform/gui_thread.h"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform::gui {

namespace {

// The GUI thread's id, written once by init() under the mutex and then only read. Both live for
// the whole process (never destroyed, so a detached thread may still use them during exit).
std::mutex& init_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::atomic<bool> g_initialized{false};
std::thread::id g_gui_thread;

// One piece of work handed to the GUI thread, shared by the idle source and the waiting caller.
struct Call {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::exception_ptr error;
};

gboolean run_call(gpointer data) {
    auto& call = *static_cast<std::shared_ptr<Call>*>(data);
    std::exception_ptr error;
    try {
        call->fn();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(call->mutex);
        call->error = error;
        call->done = true;
    }
    call->done_cv.notify_all();
    return G_SOURCE_REMOVE;
}

void free_call(gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); }

}  // namespace

void init() {
    std::lock_guard lock(init_mutex());
    if (g_initialized.load()) {
        if (std::this_thread::get_id() != g_gui_thread)
            throw std::runtime_error("GTK was initialized on another thread");
        return;
    }
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display (is DISPLAY set?)");
    g_gui_thread = std::this_thread::get_id();
    g_initialized.store(true);
}

bool initialized() noexcept { return g_initialized.load(); }

bool is_gui_thread() noexcept { return g_initialized.load() && std::this_thread::get_id() == g_gui_thread; }

void invoke(std::function<void()> fn) {
    if (!initialized()) throw std::logic_error("GTK is not initialized");
    if (is_gui_thread()) {
        fn();
        return;
    }
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    // g_idle_add_full always queues: the callback runs on the thread that runs the default
    // main context, never on this one.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_call, new std::shared_ptr<Call>(call), free_call);
    std::unique_lock lock(call->mutex);
    call->done_cv.wait(lock, [&] { return call->done; });
    if (call->error) std::rethrow_exception(call->error);
}

void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace platform::gui
