// Comma-separated rows as RFC 4180 writes them: fields quoted only where needed, quotes doubled
// inside a quoted field, every row ending in CR LF.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cf {

struct CsvError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using CsvRow = std::vector<std::string>;

// One row with its CR LF. A field is enclosed in double quotes only when it holds a comma, a
// double quote, a CR or a LF (a quote inside is then written twice). A row of one empty field is
// written `""`, so that it reads back as one field and not as a blank line.
std::string csv_format_row(const CsvRow& fields);

// Every row of a whole text, in order. Rows end in CR LF, LF or a lone CR (the last one may lack
// its line end); inside a quoted field line ends are kept as they are. A blank line gives a row
// without fields. A double quote inside an unquoted field is kept as an ordinary character, and
// text that follows the closing quote of a quoted field up to the next comma or line end is added
// to that field as it stands ("x"y reads as xy, "a"b"c as ab"c), as common CSV readers do.
// Throws CsvError, naming the line, for a quoted field that is never closed.
std::vector<CsvRow> csv_parse(std::string_view text);

}  // namespace cf
