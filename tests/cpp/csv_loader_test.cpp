/*
 * Tests CsvBarLoader, which reads CSV bars from a file through load, or from the same bytes
 * through load_text, into GraphBar records sorted by time. The loader keeps the header names it
 * saw in headers, and any column other than the time and price columns becomes a named feature. A
 * fixture gives each test its own temporary directory. write puts contents there, and load and
 * error_of reduce a load to its bars or its error message. Tests cover required columns, errors in
 * data lines, timestamp texts, whitespace and line ends, lines that cross the read buffer, byte
 * order marks, the max_line_bytes bound, IO errors and closing the file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph_backtester/csv_loader.hpp"

namespace vyr::graph {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view header = "timestamp,open,high,low,close,volume";

class GraphCsvLoader : public ::testing::Test {
protected:
    // The directory name joins the process id and the test name, so concurrent processes and
    // separate tests never share files. TearDown removes the directory with everything written
    // into it.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               (std::string("graph_csv_") + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(std::string_view contents, std::string_view name = "bars.csv") {
        const fs::path path = dir_ / name;
        // Binary mode passes CR, NUL and invalid UTF-8 bytes to the loader as they are.
        std::ofstream out(path, std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        return path.string();
    }

    // The bars, or the error's message.
    std::expected<std::vector<GraphBar>, std::string> load(std::string_view contents) {
        // The bars are moved out of the result. A failure becomes its message text, so cases can
        // compare against plain strings.
        CsvBarLoader loader(write(contents));
        auto bars = loader.load();
        if (!bars) return std::unexpected(bars.error().message());
        return std::move(*bars);
    }

    std::string error_of(std::string_view contents) {
        auto bars = load(contents);
        return bars ? "loaded" : bars.error();
    }

    fs::path dir_;
};

std::string line(std::string_view cells) { return std::string(cells) + "\n"; }

TEST_F(GraphCsvLoader, LoadsBarsWithFeaturesSortedByTime) {
    // The rows are out of time order. The loader must sort them with their features attached, so
    // rsi reads 30, 50, 70 at times 10, 20, 30.
    CsvBarLoader loader(write("timestamp,open,high,low,close,volume,rsi,sma_20\n"
                              "30,3,3.5,2.5,3.25,300,70,1\n"
                              "10,1,1.5,0.5,1.25,100,30,2\n"
                              "20,2,2.5,1.5,2.25,200,50,3\n"));
    auto bars = loader.load();
    ASSERT_TRUE(bars);
    ASSERT_EQ(bars->size(), 3u);
    EXPECT_EQ(loader.headers,
              (std::vector<std::string>{"timestamp", "open", "high", "low", "close", "volume", "rsi", "sma_20"}));
    // feature_columns lists the header names after the six required ones, in file order.
    EXPECT_EQ(loader.feature_columns(), (std::vector<std::string>{"rsi", "sma_20"}));
    const std::int64_t times[] = {10, 20, 30};
    for (std::size_t i = 0; i < 3; ++i) {
        const GraphBar& b = (*bars)[i];
        const double k = static_cast<double>(i + 1);
        EXPECT_EQ(b.timestamp, times[i]);
        EXPECT_EQ(b.open, k);
        EXPECT_EQ(b.high, k + 0.5);
        EXPECT_EQ(b.low, k - 0.5);
        EXPECT_EQ(b.close, k + 0.25);
        EXPECT_EQ(b.volume, 100.0 * k);
        EXPECT_EQ(b.features.size(), 2u);
        EXPECT_EQ(b.features.at("rsi"), 10.0 + 20.0 * k);
    }
}

TEST_F(GraphCsvLoader, EqualTimesKeepFileOrder) {
    // Equal timestamps keep their file order, so the sort is stable. Time 2 gives opens 2 then 4,
    // and time 5 gives 1 then 3.
    auto bars = load(line(header) + "5,1,1,1,1,1\n2,2,2,2,2,2\n5,3,3,3,3,3\n2,4,4,4,4,4\n");
    ASSERT_TRUE(bars);
    std::vector<double> opens;
    for (const auto& b : *bars) opens.push_back(b.open);
    EXPECT_EQ(opens, (std::vector<double>{2, 4, 1, 3}));
}

TEST_F(GraphCsvLoader, HeaderOnlyGivesNoBars) {
    CsvBarLoader loader(write(line(header)));
    auto bars = loader.load();
    ASSERT_TRUE(bars);
    EXPECT_TRUE(bars->empty());
    EXPECT_EQ(loader.headers.size(), 6u);
}

TEST_F(GraphCsvLoader, FormatErrors) {
    struct Case {
        std::string contents;
        std::string_view message;
    };
    // An empty file has its own error. A blank first line is taken as the header, so no name
    // matches. Names match exactly and case sensitively, and open is checked before the time
    // column, which may be timestamp or open_time.
    const Case cases[] = {
        {"", "Invalid format: Empty file"},
        {std::string("\n") + line(header), "Invalid format: Missing required column: open"},
        {"Timestamp,Open,High,Low,Close,Volume\n", "Invalid format: Missing required column: open"},
        {"timestamp,high,low,close,volume\n", "Invalid format: Missing required column: open"},
        {"timestamp,open,low,close,volume\n", "Invalid format: Missing required column: high"},
        {"timestamp,open,high,close,volume\n", "Invalid format: Missing required column: low"},
        {"timestamp,open,high,low,volume\n", "Invalid format: Missing required column: close"},
        {"timestamp,open,high,low,close\n", "Invalid format: Missing required column: volume"},
        {"time,open,high,low,close,volume\n", "Invalid format: Missing required column: timestamp or open_time"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.contents), c.message) << c.contents;
}

TEST_F(GraphCsvLoader, HeadersAreKeptWhenTheCheckFails) {
    // A failed header check still leaves the trimmed names in headers.
    CsvBarLoader loader(write(" Open , high,low\n"));
    ASSERT_FALSE(loader.load());
    EXPECT_EQ(loader.headers, (std::vector<std::string>{"Open", "high", "low"}));
}

TEST_F(GraphCsvLoader, DataLineErrors) {
    const std::string h = line(header);
    struct Case {
        std::string contents;
        std::string_view message;
    };
    const Case cases[] = {
        {h + "1,1,1,1,1,1,\n", "Parse error: Line 2: Expected 6 columns, got 7"},
        {h + "1,1,1,1,1\n", "Parse error: Line 2: Expected 6 columns, got 5"},
        {h + "\n  \n1,1\n", "Parse error: Line 4: Expected 6 columns, got 2"},
        {h + "1700000000.0,1,1,1,1,1\n", "Parse error: Line 2: Invalid timestamp format '1700000000.0'"},
        {h + "2024-01-05T09:30:00,1,1,1,1,1\n", "Parse error: Line 2: Invalid timestamp format '2024-01-05T09:30:00'"},
        {h + " ,1,1,1,1,1\n", "Parse error: Line 2: Invalid timestamp format ''"},
        {h + "9223372036854775808,1,1,1,1,1\n",
         "Parse error: Line 2: Invalid timestamp format '9223372036854775808'"},
        {h + "2024-02-30 00:00:00,1,1,1,1,1\n", "Parse error: Line 2: Invalid timestamp format '2024-02-30 00:00:00'"},
        {h + "2024-01-05 24:00:00,1,1,1,1,1\n", "Parse error: Line 2: Invalid timestamp format '2024-01-05 24:00:00'"},
        {h + "1,1,1,1,abc,1\n", "Parse error: Line 2: Cannot parse 'close' as f64: invalid float literal"},
        {h + "1,1,1,1,,1\n", "Parse error: Line 2: Cannot parse 'close' as f64: cannot parse float from empty string"},
        {h + "1,x,1,1,y,1\n", "Parse error: Line 2: Cannot parse 'open' as f64: invalid float literal"},
        {h + "1,1,1,1,1,0x10\n", "Parse error: Line 2: Cannot parse 'volume' as f64: invalid float literal"},
        {h + "1,1,1,1,1,1\n2,1,1,1,1,1e\n", "Parse error: Line 3: Cannot parse 'volume' as f64: invalid float literal"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.contents), c.message) << c.contents;
}

TEST_F(GraphCsvLoader, TimeTexts) {
    using namespace std::chrono;
    // Converts a date plus a time of day to Unix seconds through std::chrono, to give expected
    // values.
    const auto at = [](sys_days day, seconds time) { return (day + time).time_since_epoch().count(); };
    struct Case {
        std::string_view text;
        std::int64_t expected;
    };
    // Integers are taken as they are, with no unit scaling, so a millisecond stamp stays in
    // milliseconds. The date form is read as UTC, one-digit parts are allowed, and 1969-12-31
    // 23:59:59 gives -1.
    const Case cases[] = {
        {"1700000000", 1700000000},
        {"1700000000000", 1700000000000},
        {"+5", 5},
        {"-5", -5},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"2024-01-05 09:30:00", at(sys_days{2024y / 1 / 5}, 9h + 30min)},
        {"1969-12-31 23:59:59", -1},
        {"2024-2-29 1:2:3", at(sys_days{2024y / 2 / 29}, 1h + 2min + 3s)},
    };
    for (const auto& c : cases) {
        auto bars = load(line(header) + std::string(c.text) + ",1,1,1,1,1\n");
        ASSERT_TRUE(bars) << c.text << ": " << bars.error();
        EXPECT_EQ(bars->at(0).timestamp, c.expected) << c.text;
    }
}

TEST_F(GraphCsvLoader, SpacesLineEndsAndBlankLines) {
    const std::string plain = "timestamp,open,high,low,close,volume,f\n1,2,3,1,2.5,10,7\n\n4,5,6,4,5.5,20,8";
    // The spaced text adds tabs, spaces, Unicode whitespace given as UTF-8 bytes, CRLF line ends
    // and a blank line of spaces, and must load into the same bars as the plain text. The plain
    // text's last line has no line feed.
    const std::string spaced =
        " timestamp\t, open ,high\xc2\xa0,low,close,volume, f \r\n"
        " \t1 , 2,3,1,2.5 ,10,\xe3\x80\x80" "7\r\n  \r\n4,5,6,4,5.5,20,8\r\n";
    auto a = load(plain);
    auto b = load(spaced);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    ASSERT_EQ(a->size(), 2u);
    ASSERT_EQ(b->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*a)[i].timestamp, (*b)[i].timestamp);
        EXPECT_EQ((*a)[i].close, (*b)[i].close);
        EXPECT_EQ((*a)[i].features, (*b)[i].features);
    }
    EXPECT_EQ((*b)[0].features.at("f"), 7.0);
}

TEST_F(GraphCsvLoader, FeatureColumns) {
    // A trailing comma on both lines makes an empty feature name whose empty values are left out.
    CsvBarLoader loader(write("open_time,timestamp,open,high,low,close,volume,a,b,a,\n"
                              "99,1,1,1,1,1,1,1,x,3,\n"
                              "98,2,1,1,1,1,1,,2,NaN,\n"));
    auto bars = loader.load();
    ASSERT_TRUE(bars);
    // feature_columns keeps the duplicate a and the empty name. In each bar, a later a overwrites
    // an earlier one, and empty cells and the non-number x are dropped without an error. The NaN
    // text is kept as a value.
    EXPECT_EQ(loader.feature_columns(), (std::vector<std::string>{"a", "b", "a", ""}));
    // timestamp is the time; open_time is neither time nor feature; the later "a" wins.
    EXPECT_EQ((*bars)[0].timestamp, 1);
    EXPECT_EQ((*bars)[0].features, (std::unordered_map<std::string, double>{{"a", 3.0}}));
    EXPECT_EQ((*bars)[1].features.size(), 2u);
    EXPECT_EQ((*bars)[1].features.at("b"), 2.0);
    EXPECT_TRUE(std::isnan((*bars)[1].features.at("a")));

    // With no timestamp column, open_time supplies the time.
    auto open_time = load("open_time,open,high,low,close,volume\n7,1,1,1,1,1\n");
    ASSERT_TRUE(open_time);
    EXPECT_EQ(open_time->at(0).timestamp, 7);
}

TEST_F(GraphCsvLoader, LinesAcrossTheReadBuffer) {
    // A 9,000-byte header name and 3,000 rows in falling time order push lines across read
    // boundaries. The last row has no line feed and must still load, and sorting must put time i
    // at index i.
    std::string contents = "timestamp,open,high,low,close,volume,long_feature_";
    contents += std::string(9000, 'x') + "\n";
    constexpr int rows = 3000;
    for (int i = rows; i-- > 0;) contents += std::to_string(i) + ",1,2,0.5,1.5," + std::to_string(i) + ",0.25\n";
    contents.pop_back();  // the last line has no line feed
    auto bars = load(contents);
    ASSERT_TRUE(bars) << bars.error();
    ASSERT_EQ(bars->size(), static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        EXPECT_EQ((*bars)[i].timestamp, i);
        EXPECT_EQ((*bars)[i].volume, static_cast<double>(i));
        ASSERT_EQ((*bars)[i].features.size(), 1u);
    }
}

TEST_F(GraphCsvLoader, InputOutputErrors) {
    // An IO error keeps the OS error number. message shows the strerror text and the number, and
    // debug adds a kind name, such as NotFound for ENOENT.
    const std::string missing = (dir_ / "missing.csv").string();
    CsvBarLoader loader(missing);
    auto bars = loader.load();
    ASSERT_FALSE(bars);
    EXPECT_EQ(bars.error().kind, CsvLoadError::Kind::IoError);
    const std::string enoent = std::strerror(ENOENT);
    const std::string code = std::to_string(ENOENT);
    EXPECT_EQ(bars.error().message(), std::string("IO error: ") + enoent + " (os error " + code + ")");
    EXPECT_EQ(bars.error().debug(),
              std::string("IoError(Os { code: ") + code + ", kind: NotFound, message: \"" + enoent + "\" })");

    CsvBarLoader directory(dir_.string());
    auto from_directory = directory.load();
    ASSERT_FALSE(from_directory);
    EXPECT_EQ(from_directory.error().os_error, EISDIR);
    EXPECT_NE(from_directory.error().debug().find("kind: IsADirectory"), std::string::npos);

    // A path with an embedded NUL cannot be handed to the operating system. It fails with
    // InvalidInput, and debug shows the Error form rather than the Os form.
    CsvBarLoader with_nul(write(line(header)) + std::string(1, '\0') + "x");
    auto nul = with_nul.load();
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().debug(),
              "IoError(Error { kind: InvalidInput, message: \"file name contained an unexpected NUL byte\" })");

    // A parse error on an earlier line wins over invalid UTF-8 on a later one.
    EXPECT_EQ(error_of(line(header) + "1,1,1,1,1,1\n2,1,1,1,1,\xff\n"), "IO error: stream did not contain valid UTF-8");
    // Here the bad line comes before the invalid byte, so the column-count error is reported.
    EXPECT_EQ(error_of(line(header) + "1,1\n2,1,1,1,1,\xff\n"), "Parse error: Line 2: Expected 6 columns, got 2");
    // An invalid byte pair in the header gives an InvalidData IO error, not a format error.
    CsvBarLoader bad_header(write("timestamp,\xc3\x28\n"));
    auto bad = bad_header.load();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().debug(),
              "IoError(Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" })");
}

TEST_F(GraphCsvLoader, ErrorForms) {
    // The error is built from a kind, an OS error number of 0, an empty third member and the text.
    // debug quotes and escapes the text.
    CsvLoadError parse{CsvLoadError::Kind::ParseError, 0, {}, "Line 2: \"x\""};
    EXPECT_EQ(parse.message(), "Parse error: Line 2: \"x\"");
    EXPECT_EQ(parse.debug(), R"(ParseError("Line 2: \"x\""))");
    CsvLoadError format{CsvLoadError::Kind::InvalidFormat, 0, {}, "Empty file"};
    EXPECT_EQ(format.message(), "Invalid format: Empty file");
    EXPECT_EQ(format.debug(), R"(InvalidFormat("Empty file"))");
    EXPECT_EQ(io_error_kind_name(EACCES), "PermissionDenied");
    EXPECT_EQ(io_error_kind_name(ENOENT), "NotFound");
}

// Everything a load yields, as one text: headers, then the bars or the error.
std::string outcome(const CsvBarLoader& loader, const std::expected<std::vector<GraphBar>, CsvLoadError>& bars) {
    // Features come from an unordered map, so they are sorted by name first. The text then matches
    // whenever the headers, the bars and the error match, whatever the map's order.
    std::string out;
    for (const auto& h : loader.headers) out += h + "|";
    out += "\n";
    if (!bars) return out + bars.error().debug();
    for (const auto& b : *bars) {
        out += std::to_string(b.timestamp) + " " + std::to_string(b.open) + " " + std::to_string(b.high) + " " +
               std::to_string(b.low) + " " + std::to_string(b.close) + " " + std::to_string(b.volume);
        std::vector<std::string> features;
        for (const auto& [name, value] : b.features) features.push_back(name + "=" + std::to_string(value));
        std::ranges::sort(features);
        for (const auto& f : features) out += " " + f;
        out += "\n";
    }
    return out;
}

TEST_F(GraphCsvLoader, TextReadsLikeTheFile) {
    // A line whose "\r" ends one read buffer and whose "\n" starts the next.
    std::string across = line(header);
    across += "1,1,1,1,1,0.";
    // Zero padding up to 8,191 bytes puts '\r' at byte 8,192, the last byte of the first read, and
    // '\n' at the start of the next read.
    across.resize(8191, '0');
    across += "\r\n2,2,2,2,2,2\n";
    std::string wide = "timestamp,open,high,low,close,volume,f";
    wide += std::string(20000, 'y') + "\n3,1,1,1,1,1,7\n1,2,2,2,2,2,x\n";
    for (const std::string& contents : {
             std::string(),
             std::string("\n"),
             line(header),
             line(header) + "5,1,2,0.5,1.5,10\n\n 2 ,2,3,1,2.5,20\r\n",
             line(header) + "1,1,1,1,1,1",
             line(header) + "1,1\n",
             line(header) + "1,1,1,1,1,\xff\n",
             line("timestamp,open,high,low,close,volume,rsi,") + "1,1,1,1,1,1,30,\n2,1,1,1,1,1,abc,\n",
             std::string("open,high\n1,2\n"),
             across,
             wide,
         }) {
        // load_text must give the same headers, bars and error as loading the file, for every
        // input here: empty, header only, invalid UTF-8 and lines across reads.
        CsvBarLoader from_file(write(contents));
        const auto file_bars = from_file.load();
        CsvBarLoader from_text("unused");
        const auto text_bars = from_text.load_text(contents);
        EXPECT_EQ(outcome(from_text, text_bars), outcome(from_file, file_bars)) << contents.substr(0, 80);
    }
}

TEST_F(GraphCsvLoader, LeadingByteOrderMarkReadsAsWithout) {
    // A byte order mark at the very start is dropped by both load and load_text, so each outcome
    // must equal that of the unmarked file.
    const std::string bom = "\xEF\xBB\xBF";
    for (const std::string& contents : {
             std::string(),
             std::string("\n"),
             std::string("\r"),
             std::string("\xEF\xBB"),
             line(header),
             line(header) + "5,1,2,0.5,1.5,10\n2,2,3,1,2.5,20\r\n",
             line("open_time,open,high,low,close,volume,rsi") + "1,1,1,1,1,1,30\n",
         }) {
        CsvBarLoader plain(write(contents, "plain.csv"));
        const auto plain_bars = plain.load();
        CsvBarLoader marked(write(bom + contents, "marked.csv"));
        const auto marked_bars = marked.load();
        EXPECT_EQ(outcome(marked, marked_bars), outcome(plain, plain_bars)) << contents;
        CsvBarLoader text("unused");
        const auto text_bars = text.load_text(bom + contents);
        EXPECT_EQ(outcome(text, text_bars), outcome(plain, plain_bars)) << contents;
    }
    // Only the first three bytes: a second mark, or one on a later line, is part of the text.
    EXPECT_EQ(error_of(bom + bom + line(header)), "Invalid format: Missing required column: timestamp or open_time");
    EXPECT_EQ(error_of(line(header) + bom + "1,1,1,1,1,1\n"),
              "Parse error: Line 2: Invalid timestamp format '" + bom + "1'");
    // A mark cut short is not a mark.
    EXPECT_EQ(error_of("\xEF\xBB" + line(header)), "IO error: stream did not contain valid UTF-8");
}

TEST_F(GraphCsvLoader, LineLongerThanTheBoundStopsTheRead) {
    // With a bound of 40 bytes: the header line is 36 bytes, "…,abc" makes it 40.
    const std::string at_bound = std::string(header) + ",abc";
    // "1,1,1,1,1,1," is 12 bytes, so 28 more make a data line of exactly 40 bytes.
    const std::string data_at_bound = "1,1,1,1,1,1," + std::string(28, '2');
    const struct {
        std::string contents;
        std::string expected;  // the debug form of the error, or "loaded"
    } cases[] = {
        {at_bound + "\r\n" + data_at_bound + "\r\n", "loaded"},  // the line end is not counted
        {at_bound + "\n" + data_at_bound, "loaded"},
        {at_bound + "d\n1,1,1,1,1,1,1\n", R"(InvalidFormat("Line 1: Longer than 40 bytes"))"},
        {at_bound + "\n\n" + data_at_bound + "3\n", R"(ParseError("Line 3: Longer than 40 bytes"))"},
        {at_bound + "\n" + data_at_bound + "3", R"(ParseError("Line 2: Longer than 40 bytes"))"},
        // A "\r" is a line end's only before "\n".
        {at_bound + "\n" + data_at_bound + "\r", R"(ParseError("Line 2: Longer than 40 bytes"))"},
        // The bound comes first: the rest of the line is not read, nor checked as UTF-8.
        {at_bound + "\n" + std::string(41, ' ') + "\xff\n", R"(ParseError("Line 2: Longer than 40 bytes"))"},
        {std::string(100000, '\0'), R"(InvalidFormat("Line 1: Longer than 40 bytes"))"},  // no line end at all
    };
    // Both load and load_text run each case with the same 40-byte bound and must give the same
    // result. An overlong header line is InvalidFormat, and an overlong data line is ParseError.
    for (const auto& c : cases) {
        CsvBarLoader from_file(write(c.contents));
        from_file.max_line_bytes = 40;
        CsvBarLoader from_text("unused");
        from_text.max_line_bytes = 40;
        for (const auto& bars : {from_file.load(), from_text.load_text(c.contents)}) {
            EXPECT_EQ(bars ? "loaded" : bars.error().debug(), c.expected) << c.contents.substr(0, 60);
        }
    }
    // A bound above the read buffer's 8,192 bytes gathers a line across reads.
    const std::string wide = std::string(header) + ",f\n1,1,1,1,1,1," + std::string(10000, '7') + "\n";
    CsvBarLoader loader(write(wide));
    loader.max_line_bytes = 10012;
    EXPECT_TRUE(loader.load());
    loader.max_line_bytes = 10011;
    EXPECT_EQ(loader.load().error().message(), "Parse error: Line 2: Longer than 10011 bytes");
}

std::size_t open_descriptors() {
    // Counts this process's open descriptors by listing /proc/self/fd, which is specific to Linux.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

TEST_F(GraphCsvLoader, FileIsClosedOnEveryPath) {
    const std::string good = write(line(header) + "1,1,1,1,1,1\n", "good.csv");
    const std::string bad = write(line(header) + "1,1\n", "bad.csv");
    // The count before and after loading one good and one failing file shows that neither path
    // leaves its file open.
    const std::size_t before = open_descriptors();
    for (const auto& path : {good, bad}) {
        CsvBarLoader loader(path);
        (void)loader.load();
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace vyr::graph
