// The synthetic store loads as a whole and is the same for the same seed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "market/stocks.h"
#include "market_fixture.h"
#include "tools/store_synth.h"

namespace {

using markettest::StoreTest;

// Maps each regular file's path, relative to root, to its full contents read in binary mode.
// Directories are skipped, so two trees compare equal only when they hold the same relative paths
// with identical bytes.
std::map<std::string, std::string> read_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        out[std::filesystem::relative(e.path(), root).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// The writer puts each day file where the market model looks for it, and refuses a code that
// has no folder there.
TEST(StoreWriter, DayFolderFollowsTheMarketModel) {
    // Six-digit codes starting with 6 are expected in shday, and those starting with 0 or 3 in
    // szday. Codes with an sh. or sz. prefix are expected in zhishu.
    const std::pair<const char*, const char*> cases[] = {{"600000", "shday"},     {"688001", "shday"},
                                                         {"000001", "szday"},     {"300001", "szday"},
                                                         {"sh.000001", "zhishu"}, {"sz.399001", "zhishu"}};
    for (const auto& [code, folder] : cases) EXPECT_EQ(storegen::day_folder(code), folder) << code;
    // An 8-prefixed six-digit code, a one-digit code and the empty string must each throw
    // invalid_argument rather than get a folder.
    for (const char* code : {"830001", "6", ""})
        EXPECT_THROW(storegen::day_folder(code), std::invalid_argument) << code;
}

TEST_F(StoreTest, SyntheticStoreLoadsAndRepeats) {
    storegen::SynthOptions opt;
    opt.seed = 11;
    opt.stocks30 = 40;
    opt.others = 12;
    opt.days = 260;
    // The store is written into the fixture's temporary directory. The returned summary supplies
    // the trading dates and the codes listed in others, which are checked below.
    const storegen::SynthSummary sum = storegen::generate_store(tmp.path(), opt);
    ASSERT_EQ(sum.dates.size(), 260u);
    EXPECT_EQ(sum.dates.front(), "2022-01-04");

    // The index is loaded by code alone. Its row count and dates must match the summary exactly,
    // and its first close must lie between 1000 and 10000.
    const stocks::stockbase index("sh.000001");
    EXPECT_EQ(index.len, 260);
    EXPECT_EQ(index.dates(), sum.dates);
    EXPECT_GT(index.gvd("close", 0), 1000.0);
    EXPECT_LT(index.gvd("close", 0), 10000.0);

    const std::vector<std::string> codes = stocks::load_codes("30");
    // With stocks30 set to 40, the test accepts more than 30 and at most 40 codes.
    EXPECT_GT(codes.size(), 30u);
    EXPECT_LE(codes.size(), 40u);
    auto cqs = std::make_shared<const stocks::CqTable>(stocks::load_cqs(codes));
    const stocks::StockNames names = stocks::load_stockname();
    // 52 is the 40 stocks30 codes plus the 12 others.
    EXPECT_EQ(names.size(), 52u);
    int with_events = 0;
    for (const std::string& code : codes) {
        const stocks::stockbase sb(code, cqs, "", false, &names);
        ASSERT_TRUE(sb.loaded()) << code;
        EXPECT_FALSE(sb.codename.empty());
        // Every date of a stock must also be a row of the index, so no stock has a day that the
        // index lacks.
        for (const std::string& d : sb.dates()) EXPECT_TRUE(index.row_of(d).has_value()) << code << " " << d;
        // A stock with entries in cqidxs must end with a factor below 1.0. At least one stock
        // needs such entries for with_events to pass.
        if (!sb.cqidxs.empty()) {
            ++with_events;
            EXPECT_LT(sb.facs->back(), 1.0);
        }
    }
    EXPECT_GT(with_events, 0);
    for (const std::string& code : sum.others) EXPECT_TRUE(stocks::stockbase(code).loaded()) << code;

    // The same seed gives the same bytes.
    testsupport::TempDir again;
    storegen::generate_store(again.path(), opt);
    EXPECT_TRUE(read_tree(tmp.path()) == read_tree(again.path()));
}

}  // namespace
