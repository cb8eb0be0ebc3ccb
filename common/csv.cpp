/*
 * Writes and reads comma-separated rows. csv_format_row builds one row field by field and quotes
 * only the fields that need it. csv_parse walks the text with a single index and a line counter.
 * It reads each row field by field until a line end. Quoted fields go to an inner loop that also
 * counts line ends, so an unclosed quote is reported at the line where its field began.
 */
#include "common/csv.h"

namespace cf {

namespace {

// A field needs quoting when it holds a comma, a double quote, a CR or a LF; e.g. a"b is written
// as "a""b".
bool needs_quotes(std::string_view f) { return f.find_first_of(",\"\r\n") != std::string_view::npos; }

}  // namespace

std::string csv_format_row(const CsvRow& fields) {
    std::string out;
    // Unquoted, a single empty field would come out as a bare CR LF, which csv_parse reads back as
    // a row with no fields.
    if (fields.size() == 1 && fields[0].empty()) {
        out = "\"\"\r\n";
        return out;
    }
    bool first = true;
    for (const std::string& f : fields) {
        if (!first) out.push_back(',');
        first = false;
        if (!needs_quotes(f)) {
            out += f;
            continue;
        }
        out.push_back('"');
        for (char c : f) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out += "\r\n";
    return out;
}

std::vector<CsvRow> csv_parse(std::string_view text) {
    std::vector<CsvRow> rows;
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t line = 1;  // line of the text where the current position lies
    // Consumes one line end (CR LF, LF or CR) at i.
    auto skip_line_end = [&] {
        // A CR followed by a LF is one line end, so CR LF advances both i and line only once.
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        ++i;
        ++line;
    };
    while (i < n) {
        // A line end where a row would begin is a blank line, and it gives a row with no fields.
        if (text[i] == '\r' || text[i] == '\n') {
            rows.emplace_back();
            skip_line_end();
            continue;
        }
        CsvRow row;
        for (;;) {
            std::string field;
            if (i < n && text[i] == '"') {
                const std::size_t start_line = line;
                ++i;
                for (;;) {
                    if (i >= n)
                        throw CsvError("CSV: the quoted field that begins on line " + std::to_string(start_line) +
                                       " is never closed");
                    const char c = text[i];
                    if (c == '"') {
                        if (i + 1 < n && text[i + 1] == '"') {
                            field.push_back('"');
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    // Lines inside a quoted field are counted as skip_line_end counts them. A LF
                    // ends a line, and a CR ends one only when no LF follows, so CR LF is counted
                    // once, at its LF.
                    if (c == '\n' || (c == '\r' && !(i + 1 < n && text[i + 1] == '\n'))) ++line;
                    field.push_back(c);
                    ++i;
                }
                // Text after the closing quote belongs to the same field, quotes as ordinary
                // characters: "x"y reads as xy.
                const std::size_t end = text.find_first_of(",\r\n", i);
                const std::size_t stop = end == std::string_view::npos ? n : end;
                field.append(text.substr(i, stop - i));
                i = stop;
            } else {
                const std::size_t end = text.find_first_of(",\r\n", i);
                const std::size_t stop = end == std::string_view::npos ? n : end;
                field.assign(text.substr(i, stop - i));
                i = stop;
            }
            row.push_back(std::move(field));
            if (i < n && text[i] == ',') {
                ++i;
                continue;  // a comma at the end of the row leaves one more, empty field
            }
            break;
        }
        rows.push_back(std::move(row));
        // Here i stands on a CR or LF, because the field loop stops only at a line end or at the
        // end of the text.
        if (i < n) skip_line_end();
    }
    return rows;
}

}  // namespace cf
