// The engine's text files: exact forms, round trips, bad lines and saves that fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/commfunc.h"
#include "common/textcodec.h"
#include "engine/enginefiles.h"
#include "engine_fixture.h"

namespace {

namespace fs = std::filesystem;
using engine::Num;
using enginetest::bar;
using enginetest::Market;
using testsupport::Security;

// The index rises over three days. 300001 trades on the first two and carries a name in Chinese
// characters, so the GBK files hold multibyte text.
struct FilesTest : ::testing::Test {
    Market market{{Security{"sh.000001",
                            {bar("2024-01-02", 3e5, 3e5, 3e5), bar("2024-01-03", 3.1e5, 3e5, 3.1e5),
                             bar("2024-01-04", 3.2e5, 3e5, 3.2e5)},
                            {}},
                   Security{"300001", {bar("2024-01-02", 10, 9.5, 10), bar("2024-01-03", 10, 9, 10.5)}, {}}},
                  {{"300001", "测试股", ""}}};

    // The base folder used by sim() must exist before any series is built on it.
    FilesTest() { fs::create_directories("./localdata/moni"); }

    // clones and slots set randomRuns and maxHoldStocks. Passing true as clmakedir asks the series
    // to make its folders under ./localdata/moni.
    std::shared_ptr<engine::series> sim(int clones = 1, int slots = 5) {
        cf::json cfg = enginetest::example_config();
        cfg["randomRuns"] = clones;
        cfg["maxHoldStocks"] = slots;
        auto se = market.run(cfg, "./localdata/moni", true);
        return se;
    }
    static std::string read(const std::string& path) { return market_bytes(path); }
    // The bytes are read raw, with no line-end or text conversion, so the tests compare exact file
    // contents.
    static std::string market_bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The bytes are written as given, so a test can place any line ends or undecodable bytes in a
    // file.
    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
};

TEST_F(FilesTest, FreshCloneLoadsTheDefaultState) {
    auto se = sim(1, 5);
    // 1000000 spread over five slots gives 200000 per slot, as the moneypool check below expects.
    se->set_initmoney(1000000);
    se->load_status();
    EXPECT_TRUE(se->assets.empty());
    // With no saved files, the counts and metrics are integer zeros, not doubles.
    EXPECT_TRUE(se->buycount->is_int());
    engine::celue& c = se->cls[0];
    c.load_status();
    EXPECT_TRUE(c.assets.empty() && c.dateopr.empty() && c.prompts.empty());
    EXPECT_EQ(c.moneypool, std::vector<double>(5, 200000.0));
    ASSERT_EQ(c.stockpool.size(), 5u);
    EXPECT_TRUE(c.stockpool[4].shares.is_int());
    for (const auto* m : {&c.total_rate, &c.sharp}) EXPECT_TRUE((*m)->is_int() && (*m)->i() == 0);
    EXPECT_TRUE(c.buycount.is_int());
}

TEST_F(FilesTest, ExactFormsAfterTrading) {
    auto se = sim(1, 2);
    engine::celue& c = se->cls[0];
    c.load_status();
    // Worked numbers: buyThreshold 2 puts the limit at 0.98 of the open 10. So 1000 shares at 9.8
    // cost 9800 plus 2.94 in fees (0.0003 of 9800), 9802.94 in all, leaving 197.06 of the slot's
    // 10000. The stop price is 9.8 * 0.95 = 9.31, and the asset is 197.06 + 10000 + 1000 * the
    // close of 10.
    c.set_prompts({{"buy", "300001"}});
    c.do_("2024-01-02");
    // The prompts set after do_ are the ones saved for the next day.
    c.set_prompts({{"sale", "300001"}, {"buy", "300002"}});
    c.save_status();
    const std::string d = c.dir + "/";
    // Record lines end in CRLF, the cash file has no final line end, and eval.txt is a single line
    // without one.
    EXPECT_EQ(read(d + "prompt.txt"), "sale,300001\r\nbuy,300002\r\n");
    EXPECT_EQ(read(d + "moneys.txt"), "197.06\r\n10000.0");
    EXPECT_EQ(read(d + "oprs.txt"),
              cf::encode("2024-01-02,300001,测试股,buy,9.8,1000.0,9802.94,2.94\r\n", cf::Encoding::Gbk));
    // The empty second slot is written as ",,,0,0,0,0".
    EXPECT_EQ(read(d + "stocks.txt"),
              cf::encode("300001,测试股,2024-01-02,9.8,9.8,1000.0,9.31\r\n,,,0,0,0,0\r\n", cf::Encoding::Gbk));
    // The asset sum is printed as the full double, not rounded to two decimals.
    EXPECT_EQ(read(d + "assets.txt"), "2024-01-02,20197.059999999998\r\n");
    EXPECT_EQ(read(d + "eval.txt"), "0,0,0,0,0,0,0,0,1,0");

    // Empty records give 0-byte files.
    auto other = sim(1, 1);
    // This series has never traded, and load_evals without an eval file succeeds.
    other->cls[0].load_evals();
    other->cls[0].save_status();
    EXPECT_EQ(read(other->cls[0].oprfile), "");
    EXPECT_EQ(read(other->cls[0].promptfile), "");
    EXPECT_EQ(read(other->cls[0].assetfile), "");
}

TEST_F(FilesTest, RoundTrip) {
    auto se = sim(1, 2);
    engine::celue& c = se->cls[0];
    const std::string d = c.dir + "/";
    // This asset carries a long binary tail, which loading rounds away.
    write(d + "assets.txt", "2024-01-02,19743.370000000003\r\n");
    write(d + "eval.txt", "0,0.05,0.2,0.03,0.04,1.1,0.02,1.5,3,2");
    // The second line holds seven fields, the form without a price, ending in LF only.
    write(d + "oprs.txt", "2024-01-02,300001,n,chuquan,0,240,0,0\r\n2024-01-05,X,name,buy,800,9872.0,5.0\n");
    write(d + "stocks.txt", ",,,0,0,0,0\r\n300001,n,2024-01-02,9.8,9.8,1000.0,0\r\n");
    write(d + "moneys.txt", "10000.0\r\n5.5");
    // The first prompt has a third field that is kept through load and save.
    write(d + "prompt.txt", "buy,X,extra\nsale,Y\n");
    c.load_status();
    // The loaded asset is rounded to two decimals.
    EXPECT_EQ(c.assets[0].asset.d(), 19743.37);
    EXPECT_TRUE(c.total_rate->is_double());
    EXPECT_TRUE(c.buycount.is_double() && c.buycount.d() == 3);
    ASSERT_EQ(c.dateopr.size(), 2u);
    // In a clone, numbers written without a decimal point still load as doubles.
    EXPECT_TRUE(c.dateopr[0].price.is_double() && c.dateopr[0].shares.is_double());
    EXPECT_EQ(c.dateopr[1].price.d(), 0.0);
    EXPECT_EQ(c.dateopr[1].shares.d(), 800.0);
    EXPECT_EQ(c.prompts[0].nfields, 3u);

    // buy fills the empty slot 0, and slot 1 keeps the loaded holding.
    ASSERT_TRUE(c.buy("2024-01-03", "300001"));  // into the empty slot 0; counts go on from 3.0
    c.save_status();
    EXPECT_EQ(read(d + "assets.txt"), "2024-01-02,19743.37\r\n");
    // Doubles are saved with a decimal point, so 0 becomes 0.0 and the count 3.0 plus this buy
    // becomes 4.0.
    EXPECT_EQ(read(d + "eval.txt"), "0.0,0.05,0.2,0.03,0.04,1.1,0.02,1.5,4.0,2.0");
    const std::string oprs = read(d + "oprs.txt");
    EXPECT_EQ(oprs.substr(0, oprs.find("2024-01-03")),
              "2024-01-02,300001,n,chuquan,0.0,240.0,0.0,0.0\r\n2024-01-05,X,name,buy,0.0,800.0,9872.0,5.0\r\n");
    // This skips slot 0's new line and checks slot 1, whose stop price of 0 is now written 0.0.
    EXPECT_EQ(read(d + "stocks.txt").substr(read(d + "stocks.txt").find("\r\n") + 2),
              "300001,n,2024-01-02,9.8,9.8,1000.0,0.0\r\n");
    EXPECT_EQ(read(d + "prompt.txt"), "buy,X,extra\r\nsale,Y\r\n");

    // Loaded into a run, the counts are whole numbers again.
    write(se->evalfile, " 0.1,0.05,0.2,0.03,0.04,1.1,0.02,1.5,3.7,2\r\n");
    // A run reads its counts as whole numbers, 3.7 becoming 3. The leading space and the CRLF do
    // not survive into evals_text.
    se->load_evals();
    EXPECT_TRUE(se->buycount->is_int());
    EXPECT_EQ(se->buycount->i(), 3);
    EXPECT_EQ(se->evals_text(), "0.1,0.05,0.2,0.03,0.04,1.1,0.02,1.5,3,2");
}

TEST_F(FilesTest, ShortAndLongSlotFiles) {
    auto se = sim(1, 5);
    engine::celue& c = se->cls[0];
    // Two cash values for five slots: the other three take the initialFund of 10000.
    write(c.moneyfile, "1.0\n2.0");
    // Blank lines and the spaces around a line are passed over. The one empty-slot record loads
    // its zero shares as a double, and the missing slots are filled with integer defaults.
    write(c.stockfile, "\n  ,,,0,0,0,0  \n\n");
    c.load_moneys();
    c.load_stocks();
    EXPECT_EQ(c.moneypool, (std::vector<double>{1.0, 2.0, 10000, 10000, 10000}));
    EXPECT_EQ(c.stockpool.size(), 5u);
    EXPECT_TRUE(c.stockpool[0].shares.is_double());
    EXPECT_TRUE(c.stockpool[1].shares.is_int());
    // More cash lines than slots are all kept.
    write(c.moneyfile, "1\n2\n3\n4\n5\n6\n7");
    c.load_moneys();
    EXPECT_EQ(c.moneypool.size(), 7u);
}

// Each record file has one reader: as the engine loads its files, or as the simulation page
// reads them (short lines passed over, fields stripped, counts whole, a bad line ending the
// reading with the records before it kept).
TEST_F(FilesTest, RecordFilesReadExactlyOrAsThePageReadsThem) {
    using engine::Strictness;
    const std::string file = "./localdata/records.txt";
    // The test files are written in GBK, as the engine writes them.
    auto put = [&](const std::string& text) { write(file, cf::encode(text, cf::Encoding::Gbk)); };
    constexpr auto page = Strictness::skip_short_lines;
    constexpr auto exact = Strictness::exact;

    std::vector<engine::SlotRecord> slots;
    // The first line ends in a lone CR, which also ends a line. The 300002 line has eight fields
    // and ",,,0,0,0" has six. The 300003 line has 'x' as its cost price, and "300004" is a single
    // field.
    put(" 300001 , 甲 "
        ",2024-01-02,10,9.9,100.7,9.5\r300002,乙,d,1,1,1,0,extra\n,,,0,0,0\n300003,丙,d,x,1,1,0\n300004\n");
    // The page takes the eight-field line without its extra field and passes over the six-field
    // one. It stops at 'x' with that message, keeping two records, and never reaches "300004".
    EXPECT_EQ(engine::read_slots(file, page, slots), "not a number: 'x'");
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].code, "300001");
    EXPECT_EQ(slots[0].codename, "甲");
    // Shares of 100.7 are read as the whole number 100 by the page.
    EXPECT_TRUE(slots[0].shares.is_int());
    EXPECT_EQ(slots[0].shares.i(), 100);
    EXPECT_TRUE(slots[0].zsprice.is_double() && slots[0].zsprice.d() == 9.5);
    EXPECT_EQ(slots[1].code, "300002");
    // The exact reading throws at the second line and keeps only the first.
    EXPECT_THROW(engine::read_slots(file, exact, slots), std::invalid_argument);  // the line of 8 fields
    ASSERT_EQ(slots.size(), 1u);
    // The line's leading space is gone, but the space before the comma stays with the field.
    EXPECT_EQ(slots[0].code, "300001 ");  // text fields as they stand between the commas
    EXPECT_TRUE(slots[0].shares.is_double() && slots[0].shares.d() == 100.7);

    std::vector<engine::OperationRecord> oprs;
    put("2024-01-02,300001,甲,chuquan,10,5,0\n2024-01-03,300001,甲,buy,10,1e30,100,5\n");
    // The first line has seven fields (the older form), and the second has eight with shares of
    // 1e30.
    EXPECT_EQ(engine::read_oprs(file, page, oprs), "not a whole number: '1e30'");
    EXPECT_TRUE(oprs.empty());  // the older form of 7 fields is passed over
    // The exact reading takes both forms. The seven-field line gets price 0.0, shares 10, money 5
    // and fees 0, and 1e30 shares load as a double.
    EXPECT_EQ(engine::read_oprs(file, exact, oprs), std::nullopt);
    ASSERT_EQ(oprs.size(), 2u);
    EXPECT_TRUE(oprs[0].price.is_double() && oprs[0].price.d() == 0.0);
    EXPECT_EQ(oprs[0].shares.d(), 10);
    EXPECT_EQ(oprs[0].fees.d(), 0);
    EXPECT_EQ(oprs[1].shares.d(), 1e30);

    std::vector<engine::AssetEntry> assets;
    put("2024-01-02,1.005\n2024-01-03,1,2\n\n2024-01-04, 3 \n");
    // The page passes over the three-field line and the blank line, strips the spaces from " 3 ",
    // and leaves 1.005 as it stands.
    EXPECT_EQ(engine::read_assets(file, page, assets), std::nullopt);
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets[0].asset.d(), 1.005);  // not rounded
    EXPECT_EQ(assets[1].date, "2024-01-04");
    // The exact reading throws at the three-field line after the first record.
    EXPECT_THROW(engine::read_assets(file, exact, assets), std::invalid_argument);
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].asset.d(), 1.0);  // rounded to 2 decimals, ties to even

    std::vector<engine::PromptRecord> prompts;
    put("buy\nsale, 300001 ,x\n");
    // The page passes over the one-field "buy" line and strips the code.
    EXPECT_EQ(engine::read_prompts(file, page, prompts), std::nullopt);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].code, "300001");
    // The exact reading keeps both lines with their field counts and unstripped codes.
    // prompts_text writes them back as they were read, with LF endings.
    EXPECT_EQ(engine::read_prompts(file, exact, prompts), std::nullopt);
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].nfields, 1u);
    EXPECT_EQ(prompts[1].code, " 300001 ");
    EXPECT_EQ(engine::prompts_text(prompts), "buy\nsale, 300001 ,x\n");

    // A line that does not decode: the page keeps what came before it; the engine's load fails.
    write(file, "300001,a,d,1,1,1,0\n\xff\xff,b\n");
    // The second line starts with 0xFF bytes that GBK cannot decode. The page returns a message
    // and keeps the record before it.
    EXPECT_NE(engine::read_slots(file, page, slots), std::nullopt);
    EXPECT_EQ(slots.size(), 1u);
    EXPECT_THROW(engine::read_slots(file, exact, slots), cf::CodecError);
    fs::remove(file);
    // For a missing file, the page gives no message and no records.
    EXPECT_EQ(engine::read_slots(file, page, slots), std::nullopt);
    EXPECT_TRUE(slots.empty());
}

// The cash file: the engine takes the first field of a line; the page wants one number a line
// and keeps what came before the first line that is not one.
TEST_F(FilesTest, CashFileReadExactlyOrAsThePageReadsIt) {
    using engine::Strictness;
    const std::string file = "./localdata/moneys.txt";
    std::vector<double> cash;
    // The lines are " 1.5 " with CRLF, a blank line, "2,9", and "3" without a line end.
    write(file, " 1.5 \r\n\n2,9\n3");
    // The exact reading takes the first field of each line, so "2,9" gives 2, and it passes over
    // the blank line.
    EXPECT_EQ(engine::read_moneys(file, Strictness::exact, cash), std::nullopt);
    EXPECT_EQ(cash, (std::vector<double>{1.5, 2, 3}));
    // The page wants the whole line to be one number, so it stops at "2,9" and keeps only 1.5.
    EXPECT_EQ(engine::read_moneys(file, Strictness::skip_short_lines, cash), "not a number: '2,9'");
    EXPECT_EQ(cash, (std::vector<double>{1.5}));
    write(file, "1\nx");
    EXPECT_THROW(engine::read_moneys(file, Strictness::exact, cash), std::invalid_argument);
    EXPECT_EQ(engine::read_moneys(file, Strictness::skip_short_lines, cash), "not a number: 'x'");
}

// One evaluation line, three readings: what each takes, and the first fault each meets.
TEST(EvalLine, ReadingsTakeTheirFormsAndNameTheirFaults) {
    using engine::EvalField;
    using engine::EvalLine;
    using engine::EvalReading;
    // ten has a space before 0.2 and its buy count written as 3.0. eleven has an extra 0.35 after
    // the annual rate.
    const std::string ten = "0.1, 0.2,0.3,0.4,0.5,0.6,0.7,0.8,3.0,2";
    const std::string eleven = "0.1,0.2,0.3,0.35,0.4,0.5,0.6,0.7,0.8,3,2";

    // The file name is used only in messages. The trailing CRLF and the inner space do not stop
    // the reading.
    const EvalLine exact(ten + "\r\n", EvalReading::exact, "e.txt");
    EXPECT_TRUE(exact.holds());
    EXPECT_EQ(exact.value(EvalField::dp_rate), 0.2);
    EXPECT_EQ(exact.value(EvalField::buycount), 3.0);

    // The page takes an eleven-value line as holding the market's annual rate at index 3. So p_d
    // is read from index 4, sharp from 8 and buycount from 9.
    const EvalLine page(eleven, EvalReading::page);
    EXPECT_TRUE(page.holds() && page.with_market_annual());
    EXPECT_EQ(page.market_annual(), 0.35);
    EXPECT_EQ(page.value(EvalField::annual_rate), 0.3);
    EXPECT_EQ(page.value(EvalField::p_d), 0.4);  // one place on
    EXPECT_EQ(page.value(EvalField::sharp), 0.8);
    EXPECT_EQ(page.count(EvalField::buycount), 3);
    EXPECT_EQ(EvalLine(ten, EvalReading::page).count(EvalField::buycount), 3);  // through a double

    // results reads index 3 as p_d, and salecount comes from index 9, which holds "3" here.
    const EvalLine results(eleven, EvalReading::results);  // past ten ignored, no shift
    EXPECT_TRUE(results.holds() && !results.with_market_annual());
    EXPECT_EQ(results.value(EvalField::p_d), 0.35);
    EXPECT_EQ(results.count(EvalField::salecount), 3);

    struct Fault {
        std::string line;
        EvalReading reading;
        bool holds;
        std::string message;  // of reading the counts, after the values
    };
    // The exact reading raises from holds() with its message. The page holds only with ten or
    // eleven values. A results count must be written as an integer, so "3.0" fails there while the
    // page reads it through a double.
    const Fault faults[] = {
        {"1,2,3,4,5,6,7,8,9", EvalReading::exact, false, "the evaluation line of e.txt holds 9 values, not 10"},
        {"1,2,3,4,5,6,7,8,9,x", EvalReading::exact, false, "not a number in e.txt: \"x\""},
        {"1,2,3,4,5,6,7,8,9", EvalReading::page, false, ""},
        {"1,2,3,4,5,6,7,8,9,10,11,12", EvalReading::page, false, ""},
        {"1,2,3,4,5,6,7,8,1e30,1", EvalReading::page, true, "not a whole number: '1e30'"},
        {"1,2,3,4,5,6,7,8,9", EvalReading::results, false, ""},
        {"1,2,3,4,5,6,7,8,3.0,1", EvalReading::results, true,
         "field 8 of the evaluation line is not a whole number: '3.0'"},
    };
    for (const Fault& f : faults) {
        const EvalLine line(f.line, f.reading, "e.txt");
        if (f.reading == EvalReading::exact) {
            // On the exact path, holds() itself must throw. Reaching the next line is a failure.
            try {
                line.holds();
                ADD_FAILURE() << f.line;
            } catch (const std::exception& e) {
                EXPECT_EQ(e.what(), f.message);
            }
            continue;
        }
        // For the other readings, a line that holds is then asked for its buy count, which must
        // throw with the expected message.
        EXPECT_EQ(line.holds(), f.holds) << f.line;
        if (!f.holds) continue;
        try {
            line.count(EvalField::buycount);
            ADD_FAILURE() << f.line;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), f.message);
        }
    }
    // The strategy list reads the metrics it needs from a line of any length.
    const EvalLine short_line(" 0.1,x", EvalReading::results);
    EXPECT_EQ(short_line.value(EvalField::total_rate), 0.1);
    EXPECT_THROW(short_line.value(EvalField::dp_rate), std::runtime_error);
    try {
        short_line.value(EvalField::annual_rate);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "the evaluation line has no field 2 (it has 2)");
    }
    // fields() returns each field untrimmed.
    EXPECT_EQ(EvalLine("1, x ,3", EvalReading::page).fields()[1], " x ");
}

TEST_F(FilesTest, BadLinesFailTheLoad) {
    auto se = sim(1, 3);
    engine::celue& c = se->cls[0];
    struct Case {
        std::string file, bytes;
        std::size_t kept;  // records held after the failure
    };
    // Operations: a six-field second line keeps the first record, then nine fields, then 'x' as
    // the price. Assets: a one-field line keeps the first, then three fields. Slots: six or eight
    // fields.
    const Case cases[] = {
        {c.oprfile, "a,b,c,buy,1,2,3,4\na,b,c,d,e,f\n", 1},
        {c.oprfile, "a,b,c,buy,1,2,3,4,5\n", 0},
        {c.oprfile, "a,b,c,buy,x,2,3,4\n", 0},
        {c.assetfile, "2024-01-02,1\n2024-01-03\n", 1},
        {c.assetfile, "2024-01-02,1,2\n", 0},
        {c.stockfile, ",,,0,0,0\n", 0},
        {c.stockfile, ",,,0,0,0,0,0\n", 0},
    };
    for (const Case& k : cases) {
        write(k.file, k.bytes);
        if (k.file == c.oprfile) {
            EXPECT_THROW(c.load_oprs(), std::invalid_argument) << k.bytes;
            EXPECT_EQ(c.dateopr.size(), k.kept);
        } else if (k.file == c.assetfile) {
            EXPECT_THROW(c.load_assets(), std::invalid_argument) << k.bytes;
            EXPECT_EQ(c.assets.size(), k.kept);
        } else {
            EXPECT_THROW(c.load_stocks(), std::invalid_argument) << k.bytes;
            EXPECT_EQ(c.stockpool.size(), k.kept);  // not filled up to the slot count
        }
    }
    // Evaluation lines: empty, eleven values, not a number; a missing file gives integer zeros.
    for (const char* bytes : {"", "  ", "0,0,0,0,0,0,0,0,0,0,0", "0,0,0,0,0,0,0,0,x,0"}) {
        // Each bad eval line throws and leaves the metrics as integer zeros.
        write(c.evalfile, bytes);
        EXPECT_THROW(c.load_evals(), std::invalid_argument) << bytes;
        EXPECT_TRUE(c.total_rate->is_int() && c.buycount.is_int());
    }
    fs::remove(c.evalfile);
    // A missing eval file is not an error.
    EXPECT_NO_THROW(c.load_evals());
    // Not-a-number values become the integer 0 where they are rounded.
    write(c.evalfile, "nan,inf,0,0,0,0,0,0,1,1");
    // nan and inf become the integer 0 once rounded.
    c.load_evals();
    EXPECT_TRUE(c.total_rate->is_int() && c.dp_rate->is_int());
    // A nan asset also loads as the integer 0.
    write(c.assetfile, "2024-01-02,nan\n");
    c.load_assets();
    EXPECT_TRUE(c.assets[0].asset.is_int());
    // A file that is not GBK.
    write(c.oprfile, "\x80\x80,b,c,d,1,2,3,4\n");
    // The 0x80 0x80 bytes do not decode as GBK.
    EXPECT_THROW(c.load_oprs(), cf::CodecError);
}

TEST_F(FilesTest, FailedSavesLeaveOldFilesWhole) {
    // Two clones with two slots each. Clone 0 buys 300001 on 01-02, and end() saves the run and
    // both clones.
    auto se = sim(2, 2);
    for (auto& c : se->cls) c.load_status();
    se->cls[0].set_prompts({{"buy", "300001"}});
    for (auto& c : se->cls) c.do_("2024-01-02");
    se->end();
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& e : fs::recursive_directory_iterator("./localdata/moni/t1"))
        if (e.is_regular_file()) before.emplace_back(e.path().string(), read(e.path().string()));
    // The run's two files plus six per clone.
    ASSERT_EQ(before.size(), 2u + 2 * 6);

    // The check reads back every file's bytes and confirms that no file name containing ".tmp" is
    // left in the tree.
    auto unchanged = [&] {
        for (const auto& [path, bytes] : before) EXPECT_EQ(read(path), bytes) << path;
        for (const auto& e : fs::recursive_directory_iterator("./localdata/moni/t1"))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    };

    // A name that GBK cannot hold: nothing of the run is written.
    for (auto& c : se->cls) c.do_("2024-01-03");
    // Clone 1 gets an operation whose name is a four-byte UTF-8 character with no GBK form.
    se->cls[1].dateopr.push_back(
        {"2024-01-03", "300001", "\xF0\x9F\x98\x80", "buy", Num::real(1), Num::real(100), Num::real(1), Num::real(0)});
    // end() throws CodecError, and no file changes, neither clone 0's nor the run's.
    EXPECT_THROW(se->end(), cf::CodecError);
    unchanged();
    // The clone's own save_status fails in the same way and leaves the files as they were.
    EXPECT_THROW(se->cls[1].save_status(), cf::CodecError);
    unchanged();

    // A clone folder that cannot be written: the run's other files stay as they were too.
    se->cls[1].dateopr.pop_back();
    // Moving clone 1's folder away makes its save fail. end() raises runtime_error, and clone 0's
    // and the run's files stay as before.
    fs::rename(se->cls[1].dir, se->cls[1].dir + ".away");
    EXPECT_THROW(se->end(), std::runtime_error);
    fs::rename(se->cls[1].dir + ".away", se->cls[1].dir);
    unchanged();

    // With the folder restored, end() succeeds, and clone 0's asset file holds entries.
    se->end();
    EXPECT_NE(read(se->assetfile), before[0].second + "x");
    EXPECT_NE(read(se->cls[0].assetfile), "");
}

TEST_F(FilesTest, EvalNeedsComputedMetrics) {
    auto se = sim(1, 1);
    // save_evals before cal_evals raises, for the run and for a clone alike.
    EXPECT_THROW(se->save_evals(), std::runtime_error);
    EXPECT_THROW(se->cls[0].save_evals(), std::runtime_error);
    se->cal_asset();
    se->cal_evals();
    // With no days simulated, the computed metrics are all integer zeros.
    se->save_evals();
    EXPECT_EQ(read(se->evalfile), "0,0,0,0,0,0,0,0,0,0");
}

}  // namespace
