// Which addresses count as the local page's folder: the rule behind both the navigation policy
// and the check on every page call.
#include "platform/webview.h"

#include <gtest/gtest.h>

namespace {

// One address and whether uri_in_folder must place it inside the folder.
struct Case {
    const char* uri;
    bool inside;
};

// The table expects a file address with no host that lies strictly below the folder after dots and
// percent escapes are resolved; the scheme's case does not matter.
TEST(UriInFolder, OnlyLocalFilesStrictlyBelowTheFolder) {
    const std::string folder = "/opt/tavrel/html";
    // Inside cases are the folder plus something below it; outside ones probe hosts, the folder
    // itself, escapes upward, look-alike prefixes and other schemes.
    const Case cases[] = {
        {"file:///opt/tavrel/html/index.html", true},
        {"file:///opt/tavrel/html/sub/page.html", true},
        {"file:///opt/tavrel/html/index.html?x=1#part", true},
        {"file:///opt/tavrel/html/./index.html", true},
        {"file:///opt/tavrel/html/sub/../index.html", true},
        {"file:///opt/tavrel/html/%E4%B8%AD%E6%96%87.html", true},
        {"FILE:///opt/tavrel/html/index.html", true},
        {"file://localhost/opt/tavrel/html/index.html", false},  // a host, even this one
        {"file://evil/opt/tavrel/html/index.html", false},
        {"file:///opt/tavrel/html", false},  // the folder itself
        {"file:///opt/tavrel/html/", false},
        {"file:///opt/tavrel/html/../secret.html", false},
        {"file:///opt/tavrel/html/%2E%2E/secret.html", false},
        {"file:///opt/tavrel/html/sub%2F..%2F..%2Fsecret.html", false},
        {"file:///opt/tavrel/htmlx/index.html", false},
        {"file:///opt/tavrel/index.html", false},
        {"file:///etc/passwd", false},
        {"file:///opt/tavrel/html/a%00.html", false},
        {"http://127.0.0.1:1/", false},
        {"https://opt/tavrel/html/index.html", false},
        {"about:blank", false},
        {"data:text/html,<p>x</p>", false},
        {"javascript:alert(1)", false},
        {"blob:file:///opt/tavrel/html/x", false},
        {"opt/tavrel/html/index.html", false},
        {"", false},
        {"file:", false},
    };
    // A failing case prints its address through the streamed message.
    for (const Case& c : cases) EXPECT_EQ(platform::detail::uri_in_folder(c.uri, folder), c.inside) << c.uri;
}

// Folder spellings that normalize to the same path must give the same answers, while a relative or
// empty folder contains nothing.
TEST(UriInFolder, FolderWithTrailingSlashOrDotsIsTheSameFolder) {
    for (const char* folder : {"/opt/tavrel/html/", "/opt/tavrel/./html", "/opt/x/../tavrel/html"}) {
        EXPECT_TRUE(platform::detail::uri_in_folder("file:///opt/tavrel/html/index.html", folder)) << folder;
        EXPECT_FALSE(platform::detail::uri_in_folder("file:///opt/tavrel/other.html", folder)) << folder;
    }
    EXPECT_FALSE(platform::detail::uri_in_folder("file:///opt/tavrel/html/index.html", "relative/html"));
    EXPECT_FALSE(platform::detail::uri_in_folder("file:///index.html", ""));
}

}  // namespace
