// Symbolic links inside the program folder never lead a change outside it: the start-up recovery
// of journals, the putting back of the market-data store, the clean-up and the data update's
// emptying of tmp/ leave a folder beside the program folder exactly as it was, and the program
// still starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/page/api.h"
#include "support/entries.h"
#include "update_support.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

// Everything below `dir`: files with their bytes, links with their targets, folders.
std::map<std::string, std::string> tree(const std::string& dir) {
    return testsupport::entries_below(dir, testsupport::Listing::with_links_and_folders);
}

class LinkSafety : public UpdateTest {
protected:
    // A folder beside the program folder, holding files that look like the program's own.
    void SetUp() override {
        UpdateTest::SetUp();
        outside = root.path() + "/outside";
        root.write_bytes("outside/keep.txt", "the user's file");
        root.write_bytes("outside/.keep.txt.tmp-AAAAAA", "the user's other file");
        root.write_bytes("outside/o/x.csv", "the user's table");
        root.write_bytes("outside/old/shday/600000.csv", "the user's day file");
        root.write_bytes("outside/.batch-journal", "batch-journal 1\n.keep.txt.tmp-AAAAAA\tkeep.txt\n");
        root.write_bytes("outside/moni/a/.x.txt.tmp-BBBBBB", "the user's x");
        root.write_bytes("outside/moni/a/.batch-journal", "batch-journal 1\n.x.txt.tmp-BBBBBB\tx.txt\n");
        before = tree(outside);
    }
    void link(const std::string& rel) const {
        fs::create_directories(fs::path(file(rel)).parent_path());
        fs::create_directory_symlink(outside, file(rel));
    }

    std::string outside;
    std::map<std::string, std::string> before;
};

TEST_F(LinkSafety, TheStartChangesNothingBehindALink) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // planted in the program folder
        std::vector<std::string> links;                          // links to the outside folder
        std::vector<std::string> kept;                           // left as they are
    };
    const Case cases[] = {
        {"a batch journal line through a link",
         {{"localdata/moni/a/.batch-journal", "batch-journal 1\nlnk/.keep.txt.tmp-AAAAAA\tlnk/keep.txt\n"}},
         {"localdata/moni/a/lnk"},
         {"localdata/moni/a/.batch-journal"}},
        {"an undo journal removing through a link",
         {{"stockhis/.undo-journal", "undo-journal 1\nabsent\tlnk/keep.txt\n"}},
         {"stockhis/lnk"},
         {"stockhis/.undo-journal"}},
        {"an undo journal truncating through a link",
         {{"stockhis/.undo-journal", "undo-journal 1\nsize\t0\tlnk/o/x.csv\n"}},
         {"stockhis/lnk"},
         {"stockhis/.undo-journal"}},
        {"an undo journal putting a copy back through a link",
         {{"stockhis/.undo-journal", "undo-journal 1\naside\tlnk/.keep.txt.tmp-AAAAAA\tlnk/keep.txt\n"}},
         {"stockhis/lnk"},
         {"stockhis/.undo-journal"}},
        {"a store folder that is a link and holds an undo journal", {}, {"stockhis"}, {}},
        {"a missing store and a staging folder that is a link", {}, {"tmp/staging"}, {"tmp/staging"}},
        {"journals below a folder that is a link", {}, {"localdata"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder : {"stockhis", "localdata", "tmp"}) fs::remove_all(file(folder));  // links not followed
        root.write_bytes("outside/.undo-journal", "undo-journal 1\nabsent\tkeep.txt\nsize\t0\to/x.csv\n");
        before = tree(outside);
        for (const auto& [rel, bytes] : c.files) write(rel, bytes);
        for (const std::string& rel : c.links) link(rel);
        ASSERT_NO_THROW(restart());  // the program still starts
        EXPECT_EQ(tree(outside), before);
        for (const std::string& rel : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(file(rel)))) << rel;
        fs::remove(outside + "/.undo-journal");
    }
}

TEST_F(LinkSafety, AnUpdateWhoseScratchFolderIsALinkFailsBeforeItRemovesOrDownloadsAnything) {
    fs::remove_all(file("tmp"));
    link("tmp");
    serve_list(json::array({archive("2024-01-04", "a.dat", "dat", "archive bytes")}));
    const json r = update();
    EXPECT_EQ(r["success"], false);
    const std::string message = r["message"];
    EXPECT_EQ(message.rfind("数据更新失败: ", 0), 0u) << message;
    EXPECT_NE(message.find("符号链接"), std::string::npos) << message;
    EXPECT_TRUE(stub->requests().empty());
    EXPECT_EQ(tree(outside), before);
    EXPECT_TRUE(fs::is_symlink(file("tmp")));
}

TEST_F(LinkSafety, TheUpdateEmptiesItsScratchFolderWithoutFollowingTheLinksInIt) {
    write("tmp/old.zip", "an earlier archive");
    write("tmp/inc/a/member.csv", "an earlier member");
    link("tmp/inc/lnk");
    link("tmp/lnk");
    serve_list(json::array({archive("2024-01-04", "a.dat", "dat", "archive bytes")}));
    EXPECT_EQ(update()["success"], true);
    EXPECT_EQ(tree(outside), before);
    EXPECT_EQ(tree(file("tmp")), (std::map<std::string, std::string>{{"a.dat", "file archive bytes"}}));
}

}  // namespace
}  // namespace apptest
