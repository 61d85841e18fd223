/*
 * Tests the trade CSV text, the whole-file writer and the two exports built on it. Each test works
 * inside a TempDir. It writes through write_whole_file or an export, reads the bytes back with
 * read_file, and lists folders with names_in to check that nothing else was left beside the
 * target. Failures are checked through the returned error's os_error and text(). Tests on
 * file-size limits and on another user's modes run the writer in a forked child, so the lowered
 * limit or dropped identity never reaches the test process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "dashboard/dashboard_json.hpp"
#include "dashboard/generator.hpp"

namespace vyr::dashboard {
namespace {

namespace fs = std::filesystem;

// The exact first line trades_csv_text emits, line feed included. The tests compare prefixes
// against it and split it into its 18 column names; take_profit and intrabar_data have no column.
constexpr std::string_view header =
    "trade_id,open_time,close_time,entry_price,exit_price,side,profit,returns,exit_reason,duration_bars,"
    "price_change,price_change_pct,contract_size,quantity,max_favorable_excursion,max_adverse_excursion,"
    "max_favorable_excursion_signed,max_adverse_excursion_signed\n";

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
    // std::string and path_ is taken from it only after success.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vyr_generator_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Removes the folder together with whatever the test left in it.
    ~TempDir() { fs::remove_all(path_); }
    // file("") yields the folder itself with a trailing separator, which several tests use to name
    // the directory.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Reading in binary mode returns the bytes unchanged, with no line-ending translation.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts with one empty part, so text without the separator gives one element and a trailing
// separator gives a final empty element; "a\n" splits into {"a", ""}.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// Fills every CSV field with an edge case for number formatting: a negative time, 1e21, NaN, both
// infinities, 1e-7 and negative zero. take_profit and intrabar_data are set too, but they have no
// column.
ExtendedTradeInfo trade(std::int32_t id) {
    ExtendedTradeInfo t;
    t.trade_id = id;
    t.open_time = -60;
    t.close_time = 1700000000;
    t.entry_price = 100.0;
    t.exit_price = 1e21;
    t.side = "short";
    t.profit = std::nan("");
    t.returns = std::numeric_limits<double>::infinity();
    t.exit_reason = "StopLoss";
    t.duration_bars = -1;
    t.price_change = -std::numeric_limits<double>::infinity();
    t.price_change_pct = 1e-7;
    t.contract_size = 0.5;
    t.quantity = -0.0;
    t.take_profit = 120.0;
    t.intrabar_data = std::vector<IntrabarPoint>{{1, 2, 3, 4, 5}};
    t.max_favorable_excursion = 5.0;
    t.max_adverse_excursion = 4.0;
    t.max_favorable_excursion_signed = 5.0;
    t.max_adverse_excursion_signed = -4.0;
    return t;
}

TEST(TradesCsv, HeaderOnlyForNoTrades) {
    EXPECT_EQ(header.size(), 258u);
    // With no trades the text is the header alone, not an empty string.
    EXPECT_EQ(trades_csv_text({}), header);
}

TEST(TradesCsv, OneLinePerTradeInPlainNumberForms) {
    const std::vector<ExtendedTradeInfo> trades = {trade(1), trade(2)};
    const std::string text = trades_csv_text(trades);
    ASSERT_TRUE(text.starts_with(header));
    const std::vector<std::string> lines = split(text.substr(header.size()), '\n');
    ASSERT_EQ(lines.size(), 3u);  // two lines, each ended by a line feed
    EXPECT_EQ(lines[2], "");
    // Integral values print without a fraction and 1e21 is spelled out in full digits. 1e-7
    // becomes 0.0000001, NaN, inf and -inf print by name, and negative zero prints as -0.
    EXPECT_EQ(lines[0],
              "1,-60,1700000000,100,1000000000000000000000,short,NaN,inf,StopLoss,-1,-inf,0.0000001,0.5,-0,5,4,5,-4");
    EXPECT_TRUE(lines[1].starts_with("2,"));
    // The second line has as many fields as the header has names; the header's line feed is cut
    // off first so its last name splits cleanly.
    EXPECT_EQ(split(lines[1], ',').size(), split(std::string(header.substr(0, header.size() - 1)), ',').size());
}

TEST(TradesCsv, TextsGoOutAsStored) {
    ExtendedTradeInfo t = trade(3);
    t.side = "lo,ng";
    t.exit_reason = "Take \"Profit\"";
    const std::string text = trades_csv_text(std::vector{t});
    // Commas and quotes in side and exit_reason go out unquoted and unescaped, so "lo,ng" spreads
    // over two fields of the line.
    EXPECT_NE(text.find(",lo,ng,NaN,inf,Take \"Profit\",-1,"), std::string::npos);
}

// Each write replaces the whole content: a shorter second text leaves no tail of the first, and an
// empty text leaves an empty file.
TEST(WholeFileWrite, CreatesAndReplaces) {
    TempDir dir;
    const std::string path = dir.file("out.txt");
    ASSERT_TRUE(write_whole_file(path, "a longer first text"));
    EXPECT_EQ(read_file(path), "a longer first text");
    ASSERT_TRUE(write_whole_file(path, "short"));
    EXPECT_EQ(read_file(path), "short");
    ASSERT_TRUE(write_whole_file(path, ""));
    EXPECT_EQ(read_file(path), "");
}

TEST(WholeFileWrite, FailuresCarryTheSystemText) {
    TempDir dir;
    // Each case pairs a path with the errno and the message, which is the system text followed by
    // "(os error N)". The folder path with its trailing separator gives EISDIR. A name holding a
    // NUL byte fails with os_error 0 and its own message.
    const struct {
        std::string path;
        int os_error;
        std::string text;
    } cases[] = {
        {dir.file("missing/out.txt"), ENOENT, "No such file or directory (os error 2)"},
        {dir.file(""), EISDIR, "Is a directory (os error 21)"},
        {dir.file(std::string("nul\0name", 8)), 0, "file name contained an unexpected NUL byte"},
    };
    for (const auto& c : cases) {
        auto written = write_whole_file(c.path, "x");
        ASSERT_FALSE(written) << c.path;
        EXPECT_EQ(written.error().os_error, c.os_error);
        EXPECT_EQ(written.error().text(), c.text);
    }
    // The NUL case must not create a file named by the part before the NUL.
    EXPECT_FALSE(fs::exists(dir.file("nul")));
}

// Sorted entry names of one folder, used to prove that a write left no other file beside its
// target.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// chain.txt points at out.txt, which points at the real file. Writing through the chain must
// change the real file's bytes while each link stays a link with its target, and the 0604 mode set
// before must survive. Writing through the dangling link creates the file it names.
TEST(WholeFileWrite, ReplacesTheFileALinkNamesAndKeepsItsMode) {
    TempDir dir;
    fs::create_directory(dir.file("real"));
    fs::create_directory(dir.file("links"));
    const std::string real = dir.file("real/out.txt");
    ASSERT_TRUE(write_whole_file(real, "old"));
    ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
    fs::create_symlink("../real/out.txt", dir.file("links/out.txt"));
    fs::create_symlink("out.txt", dir.file("links/chain.txt"));
    fs::create_symlink("../real/new.txt", dir.file("links/dangling.txt"));

    ASSERT_TRUE(write_whole_file(dir.file("links/chain.txt"), "new"));
    ASSERT_TRUE(write_whole_file(dir.file("links/dangling.txt"), "created"));
    EXPECT_EQ(read_file(real), "new");
    EXPECT_EQ(read_file(dir.file("real/new.txt")), "created");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // 07777 keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the file
    // type bits.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_TRUE(fs::is_symlink(dir.file("links/chain.txt")));
    EXPECT_EQ(fs::read_symlink(dir.file("links/out.txt")), "../real/out.txt");
    // Only the two target files are in real and only the three links are in links, so no write
    // left anything extra in either folder.
    EXPECT_EQ(names_in(dir.file("real")), (std::vector<std::string>{"new.txt", "out.txt"}));
    EXPECT_EQ(names_in(dir.file("links")), (std::vector<std::string>{"chain.txt", "dangling.txt", "out.txt"}));

    // A loop of links is the system's error, as a plain open reports it.
    fs::create_symlink("loop.txt", dir.file("links/loop.txt"));
    auto looped = write_whole_file(dir.file("links/loop.txt"), "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().os_error, ELOOP);
}

// Runs write in a child process under a 64 KiB file-size limit (SIGXFSZ ignored); true when
// it failed with "File too large".
template <typename Write>
bool fails_as_too_large(Write write) {
    // Only the child lowers RLIMIT_FSIZE, so the limit never reaches the test process. With
    // SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto written = write();
        ::_exit(!written && written.error().os_error == EFBIG ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a child killed by a signal, or an exit status of 1 all give false.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(WholeFileWrite, AFailedWriteKeepsTheOldBytesAndLeavesNothingBeside) {
    TempDir dir;
    const std::string path = dir.file("out.txt");
    ASSERT_TRUE(write_whole_file(path, "old"));
    // 100000 bytes exceed the 65536-byte limit, both when replacing out.txt and when creating
    // new.txt.
    EXPECT_TRUE(fails_as_too_large([&] { return write_whole_file(path, std::string(100000, 'x')); }));
    EXPECT_TRUE(fails_as_too_large([&] { return write_whole_file(dir.file("new.txt"), std::string(100000, 'x')); }));
    EXPECT_EQ(read_file(path), "old");
    // out.txt still holds "old" and is the only entry, so neither failed write left a partial
    // file, and new.txt was never created.
    EXPECT_EQ(names_in(dir.file("")), std::vector<std::string>{"out.txt"});
}

// Combines set-user-ID (04000), set-group-ID (02000) and sticky (01000) with and without execute
// bits. 02745 has set-group-ID without group execute, and 0604 has no special bit.
constexpr mode_t special_modes[] = {04755, 02755, 02745, 06755, 04644, 01644, 07777, 0604};
// A truncation alone drops bits as a write does.
constexpr std::string_view new_texts[] = {"new", ""};

// Gives names such as "plain2541_3": the mode in decimal, not octal, then the text length, so each
// mode and text pair gets its own two files.
std::string name_for(std::string_view way, mode_t mode, std::string_view text) {
    return std::string(way) + std::to_string(mode) + "_" + std::to_string(text.size());
}

// Two files of each mode, written over with each text: one by a plain truncating write, one
// replaced by write_whole_file. False when a step fails.
bool write_over_both_ways(const TempDir& dir) {
    for (const mode_t mode : special_modes) {
        for (const std::string_view text : new_texts) {
            const std::string plain = dir.file(name_for("plain", mode, text));
            const std::string replaced = dir.file(name_for("replaced", mode, text));
            // Both files first get "old" and then the mode, so the plain and replaced twins start
            // out alike.
            for (const std::string& path : {plain, replaced}) {
                if (!write_whole_file(path, "old") || ::chmod(path.c_str(), mode) != 0) return false;
            }
            // The reference way: truncate in place and write with raw system calls. For the empty
            // text only the truncation happens, which shows what truncation alone does to the
            // bits.
            const int fd = ::open(plain.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == std::ssize(text);
            if (fd >= 0) ::close(fd);
            if (!written || !write_whole_file(replaced, text)) return false;
        }
    }
    return true;
}

// The mode bits in octal, as ls and chmod show them.
std::string mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    // %04o gives at least four octal digits, such as 0604 or 7777, and fits the 8-byte buffer with
    // its terminator.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

void expect_the_plain_writes_modes(const TempDir& dir, const char* writer) {
    for (const mode_t mode : special_modes) {
        for (const std::string_view text : new_texts) {
            const std::string replaced = dir.file(name_for("replaced", mode, text));
            // Compares each replaced file with its plain twin rather than with a fixed mode, since
            // which bits survive depends on who writes.
            EXPECT_EQ(mode_of(replaced), mode_of(dir.file(name_for("plain", mode, text))))
                << writer << ", mode " << std::oct << mode << std::dec << ", " << text.size() << " bytes";
            EXPECT_EQ(read_file(replaced), text);
        }
    }
}

// A writer allowed to keep set-user-ID (root) keeps every bit; any other loses set-user-ID, and
// set-group-ID with group execute, on a plain write. A replacement keeps what the plain write keeps.
TEST(WholeFileWrite, AReplacedFileKeepsTheModeBitsAPlainWriteKeeps) {
    TempDir dir;
    ASSERT_TRUE(write_over_both_ways(dir));
    expect_the_plain_writes_modes(dir, "this user");
}

TEST(WholeFileWrite, AReplacedFileKeepsTheModeBitsAPlainWriteKeepsForAnUnprivilegedUser) {
    // Only root can switch to another user; anyone else skips this test.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can write as another user";
    TempDir dir;
    // The folder must be writable by the dropped user so the child can create and replace files in
    // it.
    ASSERT_EQ(::chmod(dir.file("").c_str(), 0777), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        // The order matters: setgroups and setresgid must run before setresuid, because once the
        // user ID is no longer root the process can no longer change its groups.
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
                             ::setresuid(nobody, nobody, nobody) == 0;
        ::_exit(dropped && write_over_both_ways(dir) ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent, still root, compares the files the unprivileged child produced.
    expect_the_plain_writes_modes(dir, "an unprivileged user");
}

// One trade, one equity point and one drawdown point, enough for a nonempty JSON text and CSV
// text.
DashboardResult small_dashboard() {
    DashboardResult r;
    r.backtest_result.initial_capital = 1000.0;
    r.extended_trades = {trade(1)};
    r.equity_curve = {{60, 1000.0, 0.0, 0.0}};
    r.drawdown_curve = {{60, 0.0, 0.0, 1000.0, 1000.0}};
    return r;
}

TEST(Exports, WriteTheWholeTextThenPrintTheName) {
    TempDir dir;
    const DashboardResult result = small_dashboard();
    const std::string json_path = dir.file("dash board.json");
    const std::string csv_path = dir.file("trades.csv");

    // Stdout is captured around both exports so the success lines can be compared exactly, paths
    // included; the JSON name contains a space.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(export_to_json(result, json_path));
    ASSERT_TRUE(export_trades_to_csv(result.extended_trades, csv_path));
    const std::string printed = testing::internal::GetCapturedStdout();

    // The files must equal the in-memory texts byte for byte, so the exports add nothing and the
    // JSON written to disk matches dashboard_json_text.
    EXPECT_EQ(read_file(json_path), dashboard_json_text(result));
    EXPECT_EQ(read_file(csv_path), trades_csv_text(result.extended_trades));
    std::string expected = "✅ Дашборд экспортирован в ";
    expected += json_path;
    expected += "\n✅ Торги экспортированы в ";
    expected += csv_path;
    expected += "\n";
    EXPECT_EQ(printed, expected);
}

// More text than one piece of the streamed write (about 1 MiB).
DashboardResult large_dashboard() {
    DashboardResult r = small_dashboard();
    // 20000 equity and 20000 drawdown points with fractional values such as 1000+t/7 and -1/(t+1)
    // give a long text; the test below checks it is over 2 MiB.
    for (std::int64_t t = 0; t < 20000; ++t) {
        r.equity_curve.push_back({t * 60, 1000.0 + double(t) / 7, 1e-7 * double(t), 0.125});
        r.drawdown_curve.push_back({t * 60, -1.0 / double(t + 1), -0.5, 1000.0, 999.0});
    }
    return r;
}

TEST(Exports, LargeDashboardWrittenInPiecesIsTheSameText) {
    TempDir dir;
    const DashboardResult result = large_dashboard();
    const std::string path = dir.file("dashboard.json");
    ASSERT_TRUE(write_whole_file(path, std::string(3 << 20, 'x')));  // a longer file is replaced
    testing::internal::CaptureStdout();
    ASSERT_TRUE(export_to_json(result, path));
    // The success line is captured only to keep it out of the test output.
    testing::internal::GetCapturedStdout();
    const std::string text = dashboard_json_text(result);
    // The text is over 2 MiB, so it goes out in several pieces, yet it is still shorter than the 3
    // MiB file it replaces.
    EXPECT_GT(text.size(), std::size_t{2} << 20);
    EXPECT_EQ(read_file(path), text);
}

TEST(Exports, FailuresPrintNothing) {
    TempDir dir;
    testing::internal::CaptureStdout();
    auto json = export_to_json(small_dashboard(), dir.file("missing/dashboard.json"));
    auto csv = export_trades_to_csv({}, dir.file("missing/trades.csv"));
    // A missing folder fails both exports, and neither prints its success line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(json);
    ASSERT_FALSE(csv);
    EXPECT_EQ(json.error().os_error, ENOENT);
    EXPECT_EQ(csv.error().os_error, ENOENT);

    // A device that takes no bytes fails the first write, whether the text is one piece or many.
    if (!fs::exists("/dev/full")) return;
    testing::internal::CaptureStdout();
    // The small dashboard fails on a single piece and the large one on its first drained piece;
    // both must print nothing.
    for (const DashboardResult& result : {small_dashboard(), large_dashboard()}) {
        auto full = export_to_json(result, "/dev/full");
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().text(), "No space left on device (os error 28)");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace vyr::dashboard
