// Writes a synthetic market-data store (DIR/stockhis/...), the same for the same seed and sizes.
//
// Usage: gen_store --out DIR [--seed N] [--stocks30 1300] [--others 200] [--days 750]
//                  [--start 2022-01-04] [--chars-columns 12] [--no-chars] [--no-preds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "tools/store_synth.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: gen_store --out DIR [--seed N] [--stocks30 N] [--others N] [--days N]\n"
                 "                 [--start YYYY-MM-DD] [--chars-columns N] [--no-chars] [--no-preds]\n");
}

// Parses a base-10 count. Empty text, trailing characters such as "12x" and negative values all
// end the program with status 2, like every other usage error.
long long number(const char* opt, const char* text) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < 0) {
        std::fprintf(stderr, "gen_store: %s needs a whole number, not '%s'\n", opt, text);
        std::exit(2);
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    storegen::SynthOptions opt;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Consumes the next argument by advancing i, so the loop does not read the value as an
        // option; a flag in last place with no value exits with 2.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "gen_store: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--out")
            out = value();
        else if (a == "--seed")
            opt.seed = static_cast<std::uint64_t>(number("--seed", value()));
        else if (a == "--stocks30")
            opt.stocks30 = static_cast<int>(number("--stocks30", value()));
        else if (a == "--others")
            opt.others = static_cast<int>(number("--others", value()));
        else if (a == "--days")
            opt.days = static_cast<int>(number("--days", value()));
        else if (a == "--start")
            opt.start = value();
        else if (a == "--chars-columns")
            opt.chars_columns = static_cast<int>(number("--chars-columns", value()));
        else if (a == "--no-chars")
            opt.chars = false;
        else if (a == "--no-preds")
            opt.preds = false;
        else if (a == "--help" || a == "-h") {
            // Help goes to stderr like the usage errors, but the exit status is 0.
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "gen_store: unknown option '%s'\n", argv[i]);
            usage();
            return 2;
        }
    }
    // --out is the only required option; every other option keeps its SynthOptions default.
    if (out.empty()) {
        usage();
        return 2;
    }
    try {
        // The steady clock times only the generation, not the argument parsing.
        const auto t0 = std::chrono::steady_clock::now();
        const storegen::SynthSummary s = storegen::generate_store(out, opt);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // front() and back() are valid because generate_store raises a days value of 0 to 1 and
        // fills the calendar up to that count, so dates is never empty.
        std::printf(
            "store written to %s/stockhis in %.2f s: %zu trading days (%s to %s), %zu stocks beginning "
            "with 30 and %zu others, %lld stock bars, %lld ex-rights rows\n",
            out.c_str(), secs, s.dates.size(), s.dates.front().c_str(), s.dates.back().c_str(), s.codes30.size(),
            s.others.size(), static_cast<long long>(s.bars), static_cast<long long>(s.cq_events));
    } catch (const std::exception& e) {
        // Failures during generation, such as an unparsable --start date or a file that cannot be
        // written, exit with 1, distinct from the usage status 2.
        std::fprintf(stderr, "gen_store: %s\n", e.what());
        return 1;
    }
    return 0;
}
