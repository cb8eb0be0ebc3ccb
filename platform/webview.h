// The main window: a web view that shows one local page and offers the page one API object.
//
// Our own layer over WebKitGTK and GTK 3. The page's script reaches the program through
// `window.tavrel.api.<method>(...args)`, which returns a Promise that resolves with the
// method's JSON result or rejects with an Error carrying the failure's message. Every call runs
// on a thread of its own, apart from the GTK main loop, so calls overlap.
//
// The bridge answers the local page only: the web view may show nothing but file:// documents
// below the page's own folder (every other navigation, and every new window, is refused), and a
// call is refused unless the view's document lies there too.
//
// Threads: construct, run and destroy the window on one thread, which becomes the GUI thread
// (see platform/gui_thread.h); run_script, post_script, title and close may be called from any
// thread.
// A page call still running when the window goes away keeps its own copy of the dispatcher and
// finishes on its thread; its result is dropped and its scripts are not delivered. Keep the
// WebViewWindow object itself (and whatever the dispatcher refers to) alive while such calls may
// still use it, or end the process once `run` returns.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Answers one page call: `method` by name, `args_json` a JSON array of the arguments. Returns
// the result as JSON text ("null" for nothing); throws std::exception to fail the call.
using Dispatcher = std::function<std::string(const std::string& method, const std::string& args_json)>;

struct WindowOptions {
    std::string title;
    std::string page_path;             // absolute path of the local HTML page
    std::vector<std::string> methods;  // the method names offered to the page, in order
    bool resizable = true;
    bool maximized = true;
    bool console_to_stdout = false;  // copy the page's console messages to standard output (tests)
    // The most scripts handed to the page (by run_script and post_script) that it has not yet
    // run, and the most bytes of script text among them: a thread that hands over one more
    // waits until the page catches up, so a slow page slows its pushers instead of piling
    // scripts up in memory. One script is always taken, however long.
    std::size_t max_pending_scripts = 1024;
    std::size_t max_pending_bytes = std::size_t{16} << 20;
};

// Receives whether the page ran a script handed over by post_script.
using ScriptDone = std::function<void(bool delivered)>;

class WebViewWindow {
public:
    // Initializes GTK on first use (main thread only) and creates the window; it is shown when
    // `run` enters the event loop. Throws std::runtime_error when there is no display, the page
    // path is not absolute, or a method name is not a plain identifier.
    WebViewWindow(const WindowOptions& options, Dispatcher dispatcher);
    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Runs `script` in the page. Safe from any thread: the work is posted to the main loop and
    // the calling thread waits for the outcome (never call it from the main thread while it
    // must wait). Returns true when the page ran the script, also when it threw (a page function
    // that fails, a function the page lacks): the page's error is then printed to standard
    // output as one line. Returns false when the script could not be delivered: the window or
    // its view is gone (closed, loop ended) or the page's process is gone. The script's
    // completion value is dropped. On the GUI thread itself it only starts the script and
    // answers whether the view is still there.
    bool run_script(const std::string& script);

    // Hands `script` to the page without waiting for it to run. `done` is called exactly once
    // with what run_script would have answered: on the GUI thread once the page has run the
    // script (or the window went away first), or on the calling thread before this returns when
    // the window is gone by the time the script would be handed over (on the GUI thread itself:
    // at once, as run_script answers there). Scripts run in the order they were handed over,
    // from all threads together (run_script's among them). While the page is as far behind as
    // `max_pending_scripts` and `max_pending_bytes` allow, the calling thread waits for room
    // first; closing the window ends that wait. `done` must be quick and must not wait for the
    // GUI thread; an exception that leaves it is dropped.
    void post_script(std::string script, ScriptDone done);

    // The window's title as the toolkit reports it (the last one known once the window is gone).
    std::string title() const;

    // Closes the window, which ends `run`. Safe from any thread; does not wait.
    void close();

    // Runs the event loop on the main thread until the window is closed. Returns at once when
    // the window is already gone.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {

// True when `uri` names a local file (file://, no host) strictly inside `folder` (an absolute,
// normalized path): the rule by which the window lets documents load and calls through.
// Query and fragment are ignored; "." and ".." segments are resolved before the comparison.
bool uri_in_folder(const std::string& uri, const std::string& folder);

}  // namespace detail

}  // namespace platform
