// Indicator columns on small hand-checked column maps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "market/stocks.h"

namespace {

using stocks::Column;
using stocks::Datas;
using stocks::get_tech;
using stocks::NumCol;
using ::testing::ElementsAre;

// Builds a column map from the five given columns, moved in, plus a date column that repeats one
// date once per row.
Datas bars(NumCol open, NumCol high, NumCol low, NumCol close, NumCol volume) {
    Datas d;
    d.set("date", Column(stocks::TextCol(open.size(), "2022-01-04")));
    d.set("open", Column(std::move(open)));
    d.set("high", Column(std::move(high)));
    d.set("low", Column(std::move(low)));
    d.set("close", Column(std::move(close)));
    d.set("volume", Column(std::move(volume)));
    return d;
}

// Applies the indicators in order, storing each result as a load does.
void apply(Datas& d, const std::vector<std::string>& techs) {
    // Later indicators can read columns stored by earlier ones, so list order matters; for
    // example, shizhi needs exchange applied first.
    for (const std::string& t : techs) {
        stocks::TechResult r = get_tech(d, t);
        for (std::size_t i = 0; i < r.names.size(); ++i) d.set(r.names[i], Column(r.columns[i]));
    }
}

TEST(Tech, DefaultIndicatorsOnOneCandle) {
    Datas d = bars({10, 10}, {12, 10.5}, {9.5, 9.8}, {11, 10}, {2.5e9, 1e9});
    apply(d, {"mid", "zhenfu", "hl", "shangy", "xiay", "shiti", "exchange", "zdfudu"});
    // mid is the mean of open and close: (10 + 11) / 2 = 10.5.
    EXPECT_THAT(d.at("mid").nums(), ElementsAre(10.5, 10.0));
    // h and l are the larger and smaller of open and close.
    EXPECT_THAT(d.at("h").nums(), ElementsAre(11.0, 10.0));
    EXPECT_THAT(d.at("l").nums(), ElementsAre(10.0, 10.0));
    // shangy is high minus h, 12 - 11 = 1; xiay is l minus low, 10 - 9.5 = 0.5.
    EXPECT_THAT(d.at("shangy").nums(), ElementsAre(1.0, 10.5 - 10.0));
    EXPECT_THAT(d.at("xiay").nums(), ElementsAre(0.5, 10.0 - 9.8));
    // A day with open equal to close has no body.
    EXPECT_THAT(d.at("shiti").nums(), ElementsAre(1.0, 0.0));
    // zhenfu divides the high-low range by close: (12 - 9.5) / 11.
    EXPECT_THAT(d.at("zhenfu").nums(), ElementsAre(2.5 / 11, (10.5 - 9.8) / 10));
    // exchange is volume divided by 1e9, so 2.5e9 gives 2.5.
    EXPECT_THAT(d.at("exchange").nums(), ElementsAre(2.5, 1.0));
    EXPECT_THAT(d.at("zdfudu").nums(), ElementsAre(0.0, ((10.0 - 11.0) / 11.0) * 100));
}

TEST(Tech, ZdfuduIsTheDailyChangeInPerCent) {
    // Closes 10, 11 and 8.25 give (11 - 10) / 10 * 100 = 10 and (8.25 - 11) / 11 * 100 = -25. The
    // first row has no previous close and gets 0.
    Datas d = bars({1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {10, 11, 8.25}, {1, 1, 1});
    const auto z = get_tech(d, "zdfudu").columns[0];
    EXPECT_THAT(*z, ElementsAre(0.0, 10.0, -25.0));

    Datas one = bars({1}, {1}, {1}, {7}, {1});
    EXPECT_THAT(*get_tech(one, "zdfudu").columns[0], ElementsAre(0.0));
    // A single row yields 0, but an empty map throws.
    Datas none = bars({}, {}, {}, {}, {});
    EXPECT_THROW(get_tech(none, "zdfudu"), std::runtime_error);
    // A zero close gives an infinity, not an error.
    Datas zero = bars({1, 1}, {1, 1}, {1, 1}, {0, 2}, {1, 1});
    EXPECT_TRUE(std::isinf((*get_tech(zero, "zdfudu").columns[0])[1]));
}

TEST(Tech, ExistingExchangeAndZdfuduColumnsAreKept) {
    Datas d = bars({1}, {1}, {1}, {1}, {2.5e9});
    // When the map already holds exchange or zdfudu, get_tech returns that same pointer instead of
    // recomputing. Here the stored value is 42, while recomputing exchange would give 2.5e9 / 1e9
    // = 2.5.
    auto own = std::make_shared<const NumCol>(NumCol{42});
    d.set("exchange", Column(own));
    d.set("zdfudu", Column(own));
    EXPECT_EQ(get_tech(d, "exchange").columns[0], own);
    EXPECT_EQ(get_tech(d, "zdfudu").columns[0], own);
}

TEST(Tech, HlTiesAndNotANumberTakeTheSecondForm) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Row 0 ties at 5, so h and l are both 5. In rows 2 and 3 the comparison involves NaN, and h
    // takes open while l takes close, whichever of them is NaN.
    Datas d = bars({5, 5, nan, 4}, {9, 9, 9, 9}, {1, 1, 1, 1}, {5, 6, 3, nan}, {1, 1, 1, 1});
    const stocks::TechResult r = get_tech(d, "hl");
    EXPECT_THAT(r.names, ElementsAre("h", "l"));
    EXPECT_EQ((*r.columns[0])[0], 5.0);
    EXPECT_EQ((*r.columns[0])[1], 6.0);
    EXPECT_EQ((*r.columns[1])[1], 5.0);
    EXPECT_TRUE(std::isnan((*r.columns[0])[2]));  // open
    EXPECT_EQ((*r.columns[1])[2], 3.0);           // close
    EXPECT_EQ((*r.columns[0])[3], 4.0);
    EXPECT_TRUE(std::isnan((*r.columns[1])[3]));
}

TEST(Tech, DerivedColumnsShareTheirSource) {
    // avg0 reuses mid's storage. While there is no money column, shizhi reuses volume's storage.
    Datas d = bars({1, 2}, {3, 3}, {1, 1}, {2, 2}, {100, 200});
    apply(d, {"mid", "avg0", "shizhi"});
    EXPECT_EQ(d.at("avg0").num_ptr(), d.at("mid").num_ptr());
    EXPECT_EQ(d.at("shizhi").num_ptr(), d.at("volume").num_ptr());

    // Once money exists, shizhi is money times exchange: 1000 * (100 / 1e9). avgprice is money
    // over volume: 1000 / 100 = 10 and 3000 / 200 = 15.
    d.set("money", Column(NumCol{1000, 3000}));
    EXPECT_THROW(get_tech(d, "shizhi"), std::runtime_error);  // needs exchange first
    apply(d, {"exchange", "shizhi", "avgprice"});
    EXPECT_THAT(d.at("shizhi").nums(), ElementsAre(1000 * (100 / 1e9), 3000 * (200 / 1e9)));
    EXPECT_THAT(d.at("avgprice").nums(), ElementsAre(10.0, 15.0));
}

TEST(Tech, FailuresNameTheProblem) {
    Datas d = bars({1}, {1}, {1}, {1}, {1});
    // On a bare bar map, unknown, empty, wrongly cased and prefixed names throw, and so do derived
    // names whose source columns have not been added.
    for (const char* name : {"", "boll", "MID", "tech_mid", "avgprice", "avg0", "shangy", "xiay", "shiti"})
        EXPECT_THROW(get_tech(d, name), std::runtime_error) << name;
    Datas no_close;
    no_close.set("open", Column(NumCol{1}));
    // A missing close column throws even though open is present.
    EXPECT_THROW(get_tech(no_close, "mid"), std::runtime_error);
    // get_tech never changes the map.
    EXPECT_EQ(d.size(), 6u);
    get_tech(d, "hl");
    EXPECT_EQ(d.size(), 6u);
}

}  // namespace
