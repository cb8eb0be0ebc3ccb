#include "platform/webview.h"

#include "platform/gui_thread.h"

#include "common/jsonio.h"
#include "common/print_line.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace platform {

namespace {

// Name of the script message channel between the page's bridge script and this file.
constexpr const char* kChannel = "tavrel";

bool is_identifier(const std::string& name) {
    if (name.empty()) return false;
    auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
    if (!head(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// `text` with every invalid UTF-8 sequence replaced by U+FFFD: the script engine takes UTF-8 only.
std::string valid_utf8(const std::string& text) {
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return text;
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

// The bridge script, injected at document start into the top frame of every document.
std::string bridge_script(const std::vector<std::string>& methods) {
    std::string names = "[";
    for (std::size_t i = 0; i < methods.size(); ++i) {
        if (i) names += ",";
        names += cf::js_string_literal(methods[i]);
    }
    names += "]";
    return R"JS((function () {
  'use strict';
  if (window.top !== window || window.tavrel) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[)JS" +
           cf::js_string_literal(kChannel) + R"JS(];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var asError = function (e) { return (e instanceof Error) ? e : new Error(String(e)); };
  var api = {};
  )JS" + names +
           R"JS(.forEach(function (name) {
    api[name] = function () {
      var text;
      try {
        text = JSON.stringify(Array.prototype.slice.call(arguments));
      } catch (e) {
        return Promise.reject(asError(e));
      }
      return post({method: name, args: text, href: String(location.href)}).then(
        function (result) { return JSON.parse(result); },
        function (error) { throw asError(error); });
    };
  });
  Object.defineProperty(window, 'tavrel', {value: Object.freeze({api: Object.freeze(api)}), enumerable: true});
})();
)JS";
}

// One script handed to the page by another thread than the GUI thread: either a run_script
// caller waits for its outcome, or post_script's `on_done` receives it.
struct ScriptRequest {
    std::string script;
    std::size_t size = 0;  // of the script as handed over
    ScriptDone on_done;    // null: a thread waits

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;

    // Settles the request with `result`; false when it was settled already.
    bool finish(bool result) {
        {
            std::lock_guard lock(mutex);
            if (done) return false;
            done = true;
            ok = result;
        }
        if (on_done) {
            try {
                on_done(result);
            } catch (...) {
            }
        } else {
            cv.notify_all();
        }
        return true;
    }
    bool wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
        return ok;
    }
};

// A page call's reply, answered on the GUI thread; unreferenced there too.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(bool ok, const std::string& text) {
        if (ok) {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
    }
};

// What the window shares with its signal handlers, page-call threads and script pushers.
// The GTK pointers are touched on the GUI thread only; `open`, `title`, `pending`, `queue` and
// `drain_posted` under the mutex.
struct Shared : std::enable_shared_from_this<Shared> {
    Dispatcher dispatcher;
    std::vector<std::string> methods;
    std::string folder;  // the page's folder, absolute and normalized
    std::size_t max_pending = 1;
    std::size_t max_pending_bytes = 0;

    std::mutex mutex;
    bool open = true;
    std::string title;
    // Every request handed over and not yet settled, queued or running in the page.
    std::vector<std::shared_ptr<ScriptRequest>> pending;
    std::size_t pending_bytes = 0;  // their scripts' sizes
    // The requests not yet started, in the order they were handed over; the GUI thread starts
    // them all at its next turn (`drain_posted`: that turn is already asked for).
    std::deque<std::shared_ptr<ScriptRequest>> queue;
    bool drain_posted = false;
    std::condition_variable room;  // pending shrank, or the window went away

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GMainLoop* loop = nullptr;

    bool has_method(const std::string& name) const {
        return std::find(methods.begin(), methods.end(), name) != methods.end();
    }
    bool is_open() {
        std::lock_guard lock(mutex);
        return open;
    }
    // Settles `request` (once) and frees its place for the next pusher. Not with the mutex held.
    void settle(const std::shared_ptr<ScriptRequest>& request, bool delivered) {
        if (!request->finish(delivered)) return;
        {
            std::lock_guard lock(mutex);
            if (std::erase(pending, request) != 0) pending_bytes -= request->size;
        }
        room.notify_all();
    }
};

void start_eval(const std::shared_ptr<Shared>& shared, const std::string& script,
                std::shared_ptr<ScriptRequest> request);

// Starts every queued script, in order (GUI thread).
void drain(const std::shared_ptr<Shared>& shared) {
    std::deque<std::shared_ptr<ScriptRequest>> batch;
    {
        std::lock_guard lock(shared->mutex);
        batch.swap(shared->queue);
        shared->drain_posted = false;
    }
    for (auto& request : batch) {
        if (shared->view) {
            start_eval(shared, request->script, request);
            std::string().swap(request->script);  // the page holds its own copy now
        } else
            shared->settle(request, false);
    }
}

// Hands `request` over from another thread than the GUI thread, waiting for room first.
void hand_over(const std::shared_ptr<Shared>& shared, const std::shared_ptr<ScriptRequest>& request) {
    bool accepted = false, post = false;
    {
        std::unique_lock lock(shared->mutex);
        shared->room.wait(lock, [&] {
            return !shared->open || shared->pending.empty() ||
                   (shared->pending.size() < shared->max_pending &&
                    shared->pending_bytes + request->size <= shared->max_pending_bytes);
        });
        if (shared->open) {
            accepted = true;
            shared->pending.push_back(request);
            shared->pending_bytes += request->size;
            shared->queue.push_back(request);
            post = !shared->drain_posted;
            shared->drain_posted = true;
        }
    }
    if (!accepted)
        request->finish(false);
    else if (post)
        gui::post([shared] { drain(shared); });
}

struct EvalContext {
    std::shared_ptr<Shared> shared;
    std::shared_ptr<ScriptRequest> request;  // null: nobody waits
    std::string callee;                      // the function a script that begins with a call calls
};

// "refreshDisplay" for "refreshDisplay(1,...)", "a.b" for "a.b(...)"; empty otherwise.
std::string leading_callee(const std::string& script) {
    std::size_t n = 0;
    while (n < script.size() && n < 64 &&
           (g_ascii_isalnum(script[n]) || script[n] == '_' || script[n] == '$' || script[n] == '.'))
        ++n;
    if (n == 0 || n >= script.size() || script[n] != '(' || g_ascii_isdigit(script[0])) return {};
    return script.substr(0, n);
}

// Prints `line` as one line of standard output: line breaks inside it (a page's error message
// may hold some) become blanks.
void print_whole_line(std::string line) {
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    cf::print_line(line);
}

// What comes back from the page for one script:
// - a value: the script ran to its end;
// - WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED: the page had the script and it threw (a page function
//   that throws, a function the page does not define, or text the page cannot parse); the
//   script was delivered and the page's error is printed;
// - anything else: no page answered. The engine answers WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT
//   also when the page's process is gone or the view is torn down meanwhile, which is why every
//   script ends in a completion value that can always be handed back (see start_eval): then
//   that error can only mean that the page never ran it.
void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalContext> ctx(static_cast<EvalContext*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool delivered = value != nullptr;
    if (value) g_object_unref(value);
    if (error) {
        if (g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED)) {
            delivered = true;
            const std::string where = ctx->callee.empty() ? "" : " in " + ctx->callee;
            print_whole_line("page script error" + where + ": " + error->message);
        } else {
            print_whole_line(std::string("page script not delivered: ") + error->message);
        }
        g_error_free(error);
    }
    if (ctx->request) ctx->shared->settle(ctx->request, delivered);
}

void start_eval(const std::shared_ptr<Shared>& shared, const std::string& script,
                std::shared_ptr<ScriptRequest> request) {
    auto* ctx = new EvalContext{shared, std::move(request), leading_callee(script)};
    // The script's own completion value is dropped (the page's answer to a push is not used);
    // `undefined` in its place always comes back, unlike a DOM node, a function or a Promise.
    // The new line ends a trailing line comment, the semicolon a trailing statement.
    const std::string text = script + "\n;void 0";
    webkit_web_view_evaluate_javascript(shared->view, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, on_eval_done, ctx);
}

std::string string_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::string out;
    bool found = false;
    if (v && jsc_value_is_string(v)) {
        gchar* s = jsc_value_to_string(v);
        out = s ? s : "";
        found = s != nullptr;
        g_free(s);
    }
    if (v) g_object_unref(v);
    if (!found) throw std::runtime_error(std::string("malformed call: no text member ") + name);
    return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shared = static_cast<Shared*>(data);
    auto refuse = [&](const std::string& message) {
        webkit_script_message_reply_return_error_message(reply, valid_utf8(message).c_str());
        return TRUE;
    };
    if (!shared->view) return refuse("the window is closed");
    // Only the local page may call: the view's document and the frame's own address.
    const char* view_uri = webkit_web_view_get_uri(shared->view);
    if (!view_uri || !detail::uri_in_folder(view_uri, shared->folder))
        return refuse("calls are answered for the local page only");
    std::string method, args, href;
    try {
        if (!jsc_value_is_object(value)) throw std::runtime_error("malformed call");
        method = string_property(value, "method");
        args = string_property(value, "args");
        href = string_property(value, "href");
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
    if (!detail::uri_in_folder(href, shared->folder)) return refuse("calls are answered for the local page only");
    if (!shared->has_method(method)) return refuse("unknown method: " + method);
    if (args.empty() || args.front() != '[' || args.back() != ']')
        return refuse("malformed call: the arguments are not a list");

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    try {
        std::thread([self = shared->shared_from_this(), method = std::move(method), args = std::move(args),
                     pending]() mutable {
            std::string text;
            bool ok = false;
            try {
                text = self->dispatcher(method, args);
                ok = true;
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
                text = "unknown error";
            }
            text = valid_utf8(text);
            // The reply is answered and released on the GUI thread; this thread lets go first.
            gui::post([self, pending = std::move(pending), ok, text = std::move(text)] {
                if (self->is_open()) pending->answer(ok, text);
            });
        }).detach();
    } catch (const std::exception& e) {
        pending->answer(false, valid_utf8(std::string("cannot start the call: ") + e.what()));
    }
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* shared = static_cast<Shared*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && detail::uri_in_folder(uri, shared->folder)) {
                webkit_policy_decision_use(decision);
            } else {
                std::fprintf(stderr, "navigation refused: %s\n", uri ? uri : "(none)");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            // Nothing is downloaded: what the view cannot show is dropped.
            if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_destroy(GtkWidget*, gpointer data) {
    auto* shared = static_cast<Shared*>(data);
    std::vector<std::shared_ptr<ScriptRequest>> waiting;
    {
        std::lock_guard lock(shared->mutex);
        shared->open = false;
        waiting.swap(shared->pending);
        shared->pending_bytes = 0;
        shared->queue.clear();
    }
    shared->room.notify_all();
    for (auto& request : waiting) request->finish(false);
    shared->window = nullptr;
    shared->view = nullptr;
    if (shared->loop) g_main_loop_quit(shared->loop);
}

}  // namespace

namespace detail {

bool uri_in_folder(const std::string& uri, const std::string& folder) {
    if (uri.find('\0') != std::string::npos) return false;
    GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const char* raw_path = g_uri_get_path(parsed);
    const bool local = scheme && g_ascii_strcasecmp(scheme, "file") == 0 && (!host || !*host);
    std::string path = raw_path ? raw_path : "";
    g_uri_unref(parsed);
    if (!local || path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;

    namespace fs = std::filesystem;
    fs::path base = fs::path(folder).lexically_normal();
    if (!base.is_absolute()) return false;
    if (base.filename().empty()) base = base.parent_path();
    const fs::path rel = fs::path(path).lexically_normal().lexically_relative(base);
    if (rel.empty() || rel == ".") return false;
    const fs::path first = *rel.begin();
    return first != ".." && first != ".";
}

}  // namespace detail

struct WebViewWindow::Impl {
    std::shared_ptr<Shared> shared;
    WebKitUserContentManager* content = nullptr;  // our reference
    WebKitWebView* view = nullptr;                // our reference, kept past the widget's destruction
};

WebViewWindow::WebViewWindow(const WindowOptions& options, Dispatcher dispatcher) : impl_(std::make_unique<Impl>()) {
    namespace fs = std::filesystem;
    const fs::path page = fs::path(options.page_path).lexically_normal();
    if (options.page_path.empty() || !page.is_absolute() || page.filename().empty())
        throw std::runtime_error("the page path is not an absolute file path: " + options.page_path);
    for (const auto& name : options.methods)
        if (!is_identifier(name)) throw std::runtime_error("not a valid method name: " + name);
    if (!dispatcher) throw std::runtime_error("no dispatcher for the page calls");

    gui::init();

    gchar* page_uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
    if (!page_uri) throw std::runtime_error("cannot form an address for the page: " + options.page_path);
    const std::string uri = page_uri;
    g_free(page_uri);

    auto shared = std::make_shared<Shared>();
    shared->dispatcher = std::move(dispatcher);
    shared->methods = options.methods;
    shared->folder = page.parent_path().string();
    shared->max_pending = std::max<std::size_t>(options.max_pending_scripts, 1);
    shared->max_pending_bytes = options.max_pending_bytes;
    impl_->shared = shared;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    impl_->content = content;
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                     G_CALLBACK(on_script_message), shared.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
    const std::string script = bridge_script(options.methods);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                           nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    shared->view = WEBKIT_WEB_VIEW(view);
    impl_->view = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shared.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), shared.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shared->window = window;
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable ? TRUE : FALSE);
    if (options.maximized) gtk_window_maximize(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), shared.get());
    const gchar* reported = gtk_window_get_title(GTK_WINDOW(window));
    shared->title = reported ? reported : "";

    webkit_web_view_load_uri(shared->view, uri.c_str());
}

WebViewWindow::~WebViewWindow() {
    auto& shared = impl_->shared;
    if (shared->window) gtk_widget_destroy(shared->window);  // runs on_destroy
    if (impl_->view) {
        g_signal_handlers_disconnect_by_data(impl_->view, shared.get());
        g_object_unref(impl_->view);
    }
    if (impl_->content) {
        g_signal_handlers_disconnect_by_data(impl_->content, shared.get());
        webkit_user_content_manager_unregister_script_message_handler(impl_->content, kChannel);
        g_object_unref(impl_->content);
    }
}

bool WebViewWindow::run_script(const std::string& script) {
    const auto shared = impl_->shared;
    if (gui::is_gui_thread()) {
        drain(shared);  // what other threads handed over first
        if (!shared->view) return false;
        start_eval(shared, script, nullptr);
        return true;
    }
    auto request = std::make_shared<ScriptRequest>();
    request->script = script;
    request->size = script.size();
    hand_over(shared, request);
    return request->wait();
}

void WebViewWindow::post_script(std::string script, ScriptDone done) {
    const auto shared = impl_->shared;
    if (gui::is_gui_thread()) {
        const bool delivered = run_script(script);
        if (done) {
            try {
                done(delivered);
            } catch (...) {
            }
        }
        return;
    }
    auto request = std::make_shared<ScriptRequest>();
    request->script = std::move(script);
    request->size = request->script.size();
    request->on_done = done ? std::move(done) : [](bool) {};
    hand_over(shared, request);
}

std::string WebViewWindow::title() const {
    const auto& shared = impl_->shared;
    if (gui::is_gui_thread() && shared->window) {
        const gchar* t = gtk_window_get_title(GTK_WINDOW(shared->window));
        std::string now = t ? t : "";
        std::lock_guard lock(shared->mutex);
        shared->title = now;
        return now;
    }
    std::lock_guard lock(shared->mutex);
    return shared->title;
}

void WebViewWindow::close() {
    auto shared = impl_->shared;
    auto destroy = [shared] {
        if (shared->window) gtk_widget_destroy(shared->window);
    };
    if (gui::is_gui_thread())
        destroy();
    else if (shared->is_open())
        gui::post(destroy);
}

void WebViewWindow::run() {
    if (!gui::is_gui_thread()) throw std::logic_error("the event loop runs on the thread that created the window");
    auto& shared = impl_->shared;
    if (!shared->window) return;
    gtk_widget_show_all(shared->window);
    shared->loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(shared->loop);
    g_main_loop_unref(shared->loop);
    shared->loop = nullptr;
}

}  // namespace platform
