/*
 * Installs process-wide GLib log filters that pass only error and critical messages on to GLib's
 * default output. It also sets NO_AT_BRIDGE unless it is already set.
 */
#include "platform/quiet.h"

#include <glib.h>

#include <cstdlib>

namespace platform {

namespace {

GLogWriterOutput drop_below_critical(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0)
        return g_log_writer_default(level, fields, n_fields, nullptr);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void quiet_library_warnings() {
    ::setenv("NO_AT_BRIDGE", "1", 0);
    g_log_set_writer_func(drop_below_critical, nullptr, nullptr);
    // The old-style default handler is filtered as well, so messages that bypass the structured
    // writer are dropped in the same way.
    g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
            if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0)
                g_log_default_handler(domain, level, message, data);
        },
        nullptr);
}

}  // namespace platform
