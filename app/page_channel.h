// The channel of scripts pushed into the page of the main window: the sink the start-up sets, the
// pushes of each thread in flight, and the wait for them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace app {

// Runs `script` in the page of the main window; false when it could not be delivered.
using PagePush = std::function<bool(const std::string& script)>;
// Receives whether the page ran a script handed over by a PagePost.
using PushDone = std::function<void(bool delivered)>;
// Hands `script` to the page of the main window without waiting for it to run, and calls `done`
// exactly once, from any thread (also its own, before returning), with what a PagePush would
// have answered. May wait while the page is too far behind.
using PagePost = std::function<void(std::string script, PushDone done)>;

class PageChannel {
public:
    PageChannel();
    ~PageChannel();
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // Set by the start-up to the window. Without a sink, a push fails.
    // With a PagePush each push waits until the page has run the script and answers whether it
    // was delivered. With a PagePost (what the window offers) a push only hands the script over
    // and answers true, unless an earlier push of the same thread (within the call it makes, or
    // since the sink was set) was not delivered: then it fails at once. Pushes reach the page in
    // the order they were handed over. Setting either sink drops the other and forgets earlier
    // failures.
    void set_page_push(PagePush push);
    void set_page_post(PagePost post);
    bool push_script(const std::string& script) const;
    // Waits until every push the calling thread handed over has reached the page; false when one
    // of them could not be delivered. Within a call of the dispatcher: the pushes of that call.
    // The dispatcher itself waits so before a call's reply.
    bool wait_pushes() const;
    // Waits for the pushes of this thread; `forget`: then drops its record (the end of a call).
    void settle(bool forget) const noexcept;

private:
    void forget_push_failures();

    mutable std::mutex sink_mutex_;
    PagePush push_;
    PagePost post_;
    // Per pushing thread: pushes handed over and not yet run, and whether one failed.
    struct PushStreams;
    std::shared_ptr<PushStreams> streams_;
};

}  // namespace app
