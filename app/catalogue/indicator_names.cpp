/*
 * Holds the fixed table of indicator columns with the display names the strategy editor shows, and
 * turns it into a JSON object keyed by column name.
 */
#include "app/catalogue/indicator_names.h"

namespace app {

// The 57 initializers fill the declared size exactly: 45 division columns, four moving averages,
// three prices, the turnover rate and four turnover averages. A row added without raising the size
// in both this file and the header does not compile.
const std::array<ColName, 57> colnames = {{
    {"division_1", "超短期波动"},
    {"division_2", "超短期日均波动"},
    {"division_3", "超短期量能"},
    {"division_4", "短期波动"},
    {"division_5", "短期日均波动"},
    {"division_6", "短期位值"},
    {"division_7", "短期涨跌幅"},
    {"division_8", "短期量能"},
    {"division_9", "中短期波动"},
    {"division_10", "中短期日均波动"},
    {"division_11", "中短期位值"},
    {"division_12", "中短期涨跌幅"},
    {"division_13", "中短期量能"},
    {"division_14", "中期波动"},
    {"division_15", "中期日均波动"},
    {"division_16", "中期位值"},
    {"division_17", "中期涨跌幅"},
    {"division_18", "创业板超短均线 - 超短期联动"},
    {"division_19", "创业板超短均线 - 短期联动"},
    {"division_20", "大盘超短均线 - 中期联动"},
    {"division_21", "创业板超短均线 - 中期联动"},
    {"division_22", "大盘超短均线 - 中长期联动"},
    {"division_23", "创业版短期均线 - 超短期联动"},
    {"division_24", "大盘短期均线 - 短期联动"},
    {"division_25", "创业板短期均线 - 短期联动"},
    {"division_26", "创业板短期均线 - 中短期联动"},
    {"division_27", "大盘短期均线 - 中期联动"},
    {"division_28", "创业版短期均线 - 中期联动"},
    {"division_29", "大盘短期均线 - 中长期联动"},
    {"division_30", "创业板短期均线 - 中长期联动"},
    {"division_31", "大盘中短期均线 - 超短期联动"},
    {"division_32", "创业板中短期均线 - 超短期联动"},
    {"division_33", "大盘中短期均线 - 短期联动"},
    {"division_34", "创业板中短期均线 - 短期联动"},
    {"division_35", "大盘中短期均线 - 中短期联动"},
    {"division_36", "大盘中短期均线 - 中期联动"},
    {"division_37", "创业板中短期均线 - 中期联动"},
    {"division_38", "大盘中短期均线 - 中长期联动"},
    {"division_39", "大盘中期均线 - 超短期联动"},
    {"division_40", "创业板中期均线 - 超短期联动"},
    {"division_41", "大盘中期均线 - 短期联动"},
    {"division_42", "创业板中期均线 - 短期联动"},
    {"division_43", "大盘中期均线 - 中短期联动"},
    {"division_44", "创业板中期均线 - 中短期联动"},
    {"division_45", "大盘中期均线 - 中长期联动"},
    {"avg5", "5日均线"},
    {"avg10", "10日均线"},
    {"avg20", "20日均线"},
    {"avg30", "30日均线"},
    {"close", "收盘价"},
    {"high", "最高价"},
    {"low", "最低价"},
    {"exchange", "换手率"},
    {"ex5", "5日均换手率"},
    {"ex10", "10日均换手率"},
    {"ex20", "20日均换手率"},
    {"ex30", "30日均换手率"},
}};

// Fills the object by assigning each row in table order, so a column name that appeared twice
// would keep only the display name of its later row. Every call builds a fresh object from the
// table.
cf::json ticknames() {
    cf::json out = cf::json::object();
    for (const ColName& c : colnames) out[c.column] = c.display;
    return out;
}

}  // namespace app
