/*
 * Tests the logger by writing lines through it and reading back the file or captured stdout. Most
 * cases create a log of their own in a temporary directory, while the macros go through the one
 * process-wide log, which has to be stopped before another can take its place. File output is
 * buffered, so the text is read only after a flush or after the log is closed. The cases cover the
 * line format, level filter, size limit, cleaning of bytes, concurrent writers and the bounding of
 * repeated lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "zep/util/zep_log.h"

using zep_test::LogCapture;
using zep_test::message_of;
using zep_test::read_file_text;
using zep_test::split_lines;
using zep_test::TempDir;

namespace {

// Fills the file with exactly the given number of 'x' in chunks of 4096: 600000 bytes are 146 full
// chunks and one of 1984. No line end is written, so the first line logged afterwards continues
// the run of 'x'.
void write_file(const std::string &path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(4096, 'x');
    while (bytes > 0) {
        size_t n = bytes < chunk.size() ? bytes : chunk.size();
        out.write(chunk.data(), (std::streamsize)n);
        bytes -= n;
    }
}

// Without the flush, lines still in the stdio buffer would be missing. The log must have a file:
// fp is null for one that writes to stdout.
std::vector<std::string> file_lines(zep_log_t *log) {
    fflush(log->fp);
    return split_lines(read_file_text(log->path));
}

} // namespace

// Pins the exact layout, including levels padded on the left to five characters and two spaces
// before the message.
TEST(Log, LineHeadHasTimeIdsPaddedLevelAndName) {
    TempDir dir;
    zep_log_t *log = zep_log_init(0, "VIDIR", dir.path().c_str(), ZEP_LOG_NO_LIMIT);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(std::string(log->path), dir.path() + "/VIDIR.log.txt");
    log->debug(log, "d %d", 1);
    log->info(log, "i %s", "x");
    log->warn(log, "w");
    log->error(log, "e");
    log->fatal(log, "f");
    auto lines = file_lines(log);
    ASSERT_EQ(lines.size(), 5u);
    const char *levels[] = {"DEBUG", " INFO", " WARN", "ERROR", "FATAL"};
    const char *msgs[] = {"d 1", "i x", "w", "e", "f"};
    const std::string time_shape = "NNNN-NN-NN NN:NN:NN.NNN";
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        ASSERT_GT(line.size(), time_shape.size()) << line;
        // Digits become 'N', so the shape of the time can be compared without knowing its value.
        std::string shape = line.substr(0, time_shape.size());
        for (char &ch : shape)
            if (ch >= '0' && ch <= '9') ch = 'N';
        EXPECT_EQ(shape, time_shape) << line;
        std::string rest = " | " + std::to_string(getpid()) + ":" + std::to_string(zep_gettid()) + " | " + levels[i] +
                           " | VIDIR |  " + msgs[i];
        EXPECT_EQ(line.substr(time_shape.size()), rest);
    }
    // The call takes the address of the pointer and clears it, so no stale pointer remains with
    // the caller.
    zep_log_deinit(&log);
    EXPECT_EQ(log, nullptr);
}

// A line is kept when its level is at least the configured one: 3 keeps warn, error and fatal,
// three lines. 6 silences all five, while 7 and -1 lie outside the range and filter nothing, like
// 0.
TEST(Log, LevelFilterTable) {
    struct Case {
        int32_t configured;
        int expected_lines; // of the five levels 1..5
    } cases[] = {{0, 5}, {1, 5}, {2, 4}, {3, 3}, {4, 2}, {5, 1}, {6, 0}, {7, 5}, {-1, 5}};
    for (const auto &c : cases) {
        TempDir dir;
        zep_log_t *log = zep_log_init(c.configured, "L", dir.path().c_str(), ZEP_LOG_NO_LIMIT);
        ASSERT_NE(log, nullptr);
        log->debug(log, "1");
        log->info(log, "2");
        log->warn(log, "3");
        log->error(log, "4");
        log->fatal(log, "5");
        auto lines = file_lines(log);
        EXPECT_EQ((int)lines.size(), c.expected_lines) << "level " << c.configured;
        // Fatal is the highest level, so it is the last line whenever anything is kept at all.
        if (!lines.empty()) { EXPECT_EQ(message_of(lines.back()), "5"); }
        zep_log_deinit(&log);
    }
}

// The 20-character name shows as its first 15 characters, A to O, in the line, but names the file
// in full, so names that differ only later still get separate files.
TEST(Log, NameIsCutInColumnButFileKeepsWholeName) {
    TempDir dir;
    const std::string name20 = "ABCDEFGHIJKLMNOPQRST";
    zep_log_t *log = zep_log_init(0, name20.c_str(), dir.path().c_str(), ZEP_LOG_NO_LIMIT);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(std::string(log->path), dir.path() + "/" + name20 + ".log.txt");
    log->info(log, "m");
    auto lines = file_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" | ABCDEFGHIJKLMNO |  m"), std::string::npos) << lines[0];
    zep_log_deinit(&log);

    // Without a name and directory the log still works: it writes to stdout and leaves the name
    // column empty.
    log = zep_log_init(0, nullptr, nullptr, ZEP_LOG_NO_LIMIT);
    ASSERT_NE(log, nullptr);
    testing::internal::CaptureStdout();
    log->info(log, "anon");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" |  | "), std::string::npos) << out;
    EXPECT_NE(out.find(" |  |  anon\n"), std::string::npos) << out;
    zep_log_deinit(&log);
}

// A directory that cannot be used is no error: creation succeeds with no file and an empty path,
// and lines go to stdout.
TEST(Log, MissingOrUnusableDirectoryLogsToStdoutSilently) {
    TempDir dir;
    std::vector<std::string> dirs = {"", dir.path() + "/does/not/exist"};
    for (const auto &d : dirs) {
        // Creation and writing are captured separately, so that any output from creation itself
        // would show.
        testing::internal::CaptureStdout();
        zep_log_t *log = zep_log_init(0, "S", d.c_str(), ZEP_LOG_NO_LIMIT);
        std::string at_create = testing::internal::GetCapturedStdout();
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(at_create, "") << d;
        EXPECT_EQ(log->fp, nullptr);
        EXPECT_EQ(log->path[0], '\0');
        testing::internal::CaptureStdout();
        log->warn(log, "to stdout %d", 7);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(" |  WARN | S |  to stdout 7\n"), std::string::npos) << out;
        zep_log_deinit(&log);
    }
}

TEST(Log, ReadOnlyDirectoryLogsToStdoutSilently) {
    // Permission bits do not hold root back, so the directory below would not be read-only for it.
    if (geteuid() == 0) { GTEST_SKIP() << "running as root: a read-only directory stays writable"; }
    TempDir dir;
    std::string ro = dir.path() + "/ro";
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    testing::internal::CaptureStdout();
    zep_log_t *log = zep_log_init(0, "S", ro.c_str(), ZEP_LOG_NO_LIMIT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->fp, nullptr);
    zep_log_deinit(&log);
}

// Creation reports the size of the file it finds and starts cur_size from it, so old content
// counts towards the limit. If the directory is usable but the file cannot be opened, there is no
// log at all, unlike the fallback to stdout for a missing directory.
TEST(Log, CreationWithFilePrintsSizeAndOpenFailureGivesNoLog) {
    TempDir dir;
    write_file(dir.path() + "/S.log.txt", 123);
    testing::internal::CaptureStdout();
    zep_log_t *log = zep_log_init(0, "S", dir.path().c_str(), ZEP_LOG_NO_LIMIT);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(out, "file_size " + dir.path() + "/S.log.txt: 123\n");
    EXPECT_EQ(log->cur_size, 123);
    zep_log_deinit(&log);

    // A directory where the log file should be: it cannot be opened.
    ASSERT_EQ(mkdir((dir.path() + "/D.log.txt").c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    log = zep_log_init(0, "D", dir.path().c_str(), ZEP_LOG_NO_LIMIT);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, nullptr);
    EXPECT_NE(out.find("zep_log_init failed: open " + dir.path() + "\n"), std::string::npos) << out;

    // An existing process log would make link_log_init return 0 and keep the old one, hiding the
    // failure tested here.
    link_log_deinit();
    EXPECT_EQ(link_log_init(0, "D", dir.path().c_str(), ZEP_LOG_NO_LIMIT), -1);
    EXPECT_EQ(g_zep_log, nullptr);
}

// Limits count in thousands of characters. The 600000 already in the file are past 500 (500000)
// but not past 600 (600000), since a size equal to the limit is still within it.
TEST(Log, OversizedFileUnderLimitIsEmptiedBeforeFirstLineElseKept) {
    struct Case {
        uint32_t limit;
        bool emptied;
    } cases[] = {{500, true}, {ZEP_LOG_NO_LIMIT, false}, {600, false}};
    for (const auto &c : cases) {
        TempDir dir;
        std::string path = dir.path() + "/VIDIR.log.txt";
        write_file(path, 600000);
        testing::internal::CaptureStdout();
        zep_log_t *log = zep_log_init(0, "VIDIR", dir.path().c_str(), c.limit);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(log, nullptr);
        log->info(log, "first");
        fflush(log->fp);
        std::string text = read_file_text(path);
        if (c.emptied) {
            auto lines = split_lines(text);
            ASSERT_EQ(lines.size(), 1u) << "limit " << c.limit;
            EXPECT_EQ(message_of(lines[0]), "first");
            // Splitting removed the line end, which cur_size counts.
            EXPECT_EQ(log->cur_size, (int32_t)lines[0].size() + 1);
        } else {
            EXPECT_GT(text.size(), 600000u) << "limit " << c.limit;
            EXPECT_EQ(text.substr(0, 4), "xxxx");
            EXPECT_EQ(log->cur_size, (int32_t)text.size());
        }
        zep_log_deinit(&log);
    }
}

// The size is checked before a line is written, not after, so the file can pass its limit by the
// line that crosses it and stays that way until the next one.
TEST(Log, FileIsEmptiedAtTheLineThatFindsItPastTheLimit) {
    TempDir dir;
    std::string path = dir.path() + "/N.log.txt";
    write_file(path, 999); // limit 1 = 1000 characters
    testing::internal::CaptureStdout();
    zep_log_t *log = zep_log_init(0, "N", dir.path().c_str(), 1);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(log, nullptr);
    log->info(log, "a"); // 999 is not past 1000: appended, passes the limit
    fflush(log->fp);
    EXPECT_GT(read_file_text(path).size(), 1000u);
    log->info(log, "b"); // finds more than 1000: empties first, starts the file
    fflush(log->fp);
    auto lines = split_lines(read_file_text(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "b");
    zep_log_deinit(&log);
}

// The bound covers head and message together: 1023 characters and then the line end, 1024 in the
// file. Index 1022 is the last character kept.
TEST(Log, LongMessageIsCutTo1023Characters) {
    TempDir dir;
    zep_log_t *log = zep_log_init(0, "C", dir.path().c_str(), ZEP_LOG_NO_LIMIT);
    ASSERT_NE(log, nullptr);
    std::string big(2000, 'm');
    log->error(log, "%s", big.c_str());
    fflush(log->fp);
    std::string text = read_file_text(log->path);
    ASSERT_EQ(text.size(), 1024u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text[1022], 'm');
    EXPECT_EQ(log->cur_size, 1024);
    zep_log_deinit(&log);
}

// Messages carry outside bytes: the log holds well-formed UTF-8 text, every
// other byte written as '?', characters kept whole; tabs and line ends stay.
TEST(Log, EveryLineIsCleanText) {
    TempDir dir;
    zep_log_t *log = zep_log_init(0, "C", dir.path().c_str(), ZEP_LOG_NO_LIMIT);
    ASSERT_NE(log, nullptr);
    struct {
        const char *in, *out;
    } cases[] = {
        {"plain text\tand a tab", "plain text\tand a tab"},
        {"ctl \x01\x1b[31m del \x7f cr \r", "ctl ??[31m del ? cr ?"},
        {"\xe6\xad\xa4\xe7\x89\x88\xe6\x9c\xac UDX \xf0\x9f\x93\xb7",
         "\xe6\xad\xa4\xe7\x89\x88\xe6\x9c\xac UDX \xf0\x9f\x93\xb7"},
        {"failed\xEF\xBC?d/1024", "failed???d/1024"},
        {"overlong \xc0\xaf surrogate \xed\xa0\x80 too high \xf4\x90\x80\x80",
         "overlong ?? surrogate ??? too high ????"},
        {"lone \x80 cont, cut \xe6\xad", "lone ? cont, cut ??"},
    };
    for (const auto &c : cases) log->error(log, "%s", c.in);
    // A character that the line's end cuts after two of its three bytes.
    size_t head = file_lines(log)[0].find("|  ") + 3;
    // The head is measured on a real line. With it, the filler ends three short of
    // ZEP_LOG_LINE_MAX; the kept line has one less than that maximum, so two bytes of the
    // character fit and the third does not.
    std::string big(ZEP_LOG_LINE_MAX - 3 - head, 'm');
    log->error(log, "%s\xe6\xad\xa4", big.c_str());
    std::vector<std::string> lines = file_lines(log);
    ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0] + 1);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        // ERROR fills its five columns, so the first bar followed by two spaces is the one before
        // the message. A padded level such as INFO would match earlier.
        size_t at = lines[i].find("|  ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(lines[i].substr(at + 3), cases[i].out) << i;
    }
    std::string last = lines.back();
    // Two question marks replace the two bytes that fitted, so the line keeps its full 1023
    // characters.
    EXPECT_EQ(last.size(), 1023u);
    EXPECT_EQ(last.substr(last.size() - 3), "m??") << "the cut character's bytes";
    zep_log_deinit(&log);
}

TEST(Log, ProcessLogLifecycleAndMacrosSkipWithoutLog) {
    // Removes any process log an earlier test left behind, as the macros must find none here.
    link_log_deinit();
    EXPECT_EQ(g_zep_log, nullptr);
    testing::internal::CaptureStdout();
    ZLOG_ERROR("nothing %d", 1);
    ZLOG_DEBUG("nothing");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    TempDir a, b;
    ASSERT_EQ(link_log_init(3, "first", a.path().c_str(), ZEP_LOG_NO_LIMIT), 0);
    zep_log_t *first = g_zep_log;
    ASSERT_NE(first, nullptr);
    // A second start reports success but changes nothing: the first log keeps its level, name and
    // file until link_log_deinit.
    EXPECT_EQ(link_log_init(0, "second", b.path().c_str(), 500), 0);
    EXPECT_EQ(g_zep_log, first);
    EXPECT_EQ(first->level, 3);
    EXPECT_STREQ(first->name, "first");

    ZLOG_INFO("below level");
    ZLOG_WARN("kept %s", "w");
    auto lines = file_lines(first);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "kept w");

    link_log_deinit();
    EXPECT_EQ(g_zep_log, nullptr);
    // With the log gone, the macro must drop the line and not fall back to stdout.
    testing::internal::CaptureStdout();
    ZLOG_FATAL("after stop");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    link_log_deinit(); // twice is harmless

    // Null arguments must simply return; there is nothing to compare, only that the process
    // survives.
    zep_log_deinit(nullptr);
    zep_log_t *none = nullptr;
    zep_log_deinit(&none);
    zep_log_vprint(nullptr, 4, "x", nullptr);
}

// The messages differ from one another and are below warning level, so the limit on repeats leaves
// none out and all 4 * 200 = 800 must arrive.
TEST(Log, ConcurrentLinesReachTheFileWhole) {
    LogCapture cap(LogCapture::through_file);
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) ZLOG_INFO("thread %d line %d %s", t, i, "payload-payload-payload");
        });
    for (auto &th : threads) th.join();
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), (size_t)kThreads * kLines);
    for (const auto &m : msgs) {
        int t = -1, i = -1;
        // The two numbers read from the start of a message are enough to rebuild it, so a line
        // mixed with another thread's text fails the comparison.
        ASSERT_EQ(sscanf(m.c_str(), "thread %d line %d", &t, &i), 2) << m;
        EXPECT_EQ(m, "thread " + std::to_string(t) + " line " + std::to_string(i) + " payload-payload-payload");
    }
}

// An int stands in for the callback, which works because the pointer is only stored. It is cleared
// at the end because marker lives on this test's stack.
TEST(Log, SetCbStoresPointerOnly) {
    int marker = 0;
    link_log_set_cb(&marker);
    EXPECT_EQ(g_zep_log_cb, &marker);
    link_log_set_cb(nullptr);
    EXPECT_EQ(g_zep_log_cb, nullptr);
}

namespace {

// One way of flooding the log; max_kept is the most message lines that may reach the file, not
// counting the lines that tell how many were left out.
struct FloodCase {
    const char *name;
    int32_t level;
    bool varying; // each line carries its own number
    size_t max_kept;
};

// googletest finds this by argument lookup and uses it to show the case's name in place of its raw
// bytes.
void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }

class LogFlood : public ::testing::TestWithParam<FloodCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFlood,
    // A second may end during the flood: two seconds' worth.
    ::testing::Values(FloodCase{"identical_errors", ZEP_LOG_ERROR, false, 2 * ZEP_LOG_REPEATS_PER_S},
                      FloodCase{"numbered_errors", ZEP_LOG_ERROR, true, 2 * ZEP_LOG_SITE_LINES_PER_S},
                      FloodCase{"identical_info", ZEP_LOG_INFO, false, 2 * ZEP_LOG_REPEATS_PER_S},
                      FloodCase{"numbered_info", ZEP_LOG_INFO, true, 5000}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace

// A peer that makes one line repeat: each line kept is exact, identical
// lines (and, from warnings up, any lines of one place) are bounded per
// second, and what was left out is counted in a line of its own. Distinct
// lines below warning level are all kept.
TEST_P(LogFlood, RepeatsAreBoundedAndCounted) {
    const FloodCase &fc = GetParam();
    const size_t total = 5000;
    TempDir dir;
    zep_log_t *log = zep_log_init(0, "F", dir.path().c_str(), ZEP_LOG_NO_LIMIT);
    ASSERT_NE(log, nullptr);
    // Copied because the file is read after the log has been closed and its pointer cleared.
    std::string path = log->path;
    for (size_t i = 0; i < total; i++) {
        if (fc.varying)
            (fc.level == ZEP_LOG_ERROR ? log->error : log->info)(log, "sid:%d short data len:%d need:%d", (int)i, 1,
                                                                 24);
        else
            (fc.level == ZEP_LOG_ERROR ? log->error : log->info)(log, "short data len:%d need:%d", 1, 24);
    }
    // Closing must come before reading: the count for a second still running is written only here,
    // and without it the sum below would fall short.
    zep_log_deinit(&log); // tells what the last second left out
    size_t kept = 0, left_out = 0;
    for (const std::string &line : split_lines(read_file_text(path))) {
        std::string m = message_of(line);
        unsigned n = 0;
        char rest[256] = {0};
        // Both fields must match for a line to count as a summary. The width of 255 leaves room
        // for the terminator in rest.
        if (sscanf(m.c_str(), "left out %u lines like: %255[^\n]", &n, rest) == 2) {
            left_out += n;
            EXPECT_NE(std::string(rest).find("short data len:1 need:24"), std::string::npos) << m;
        } else {
            // A search, not an equality test, because the numbered cases put their own "sid:"
            // number in front.
            EXPECT_NE(m.find("short data len:1 need:24"), std::string::npos) << m;
            kept++;
        }
    }
    EXPECT_LE(kept, fc.max_kept);
    // A bound as high as the total means nothing may be left out, which is the numbered info case
    // with its 5000.
    if (fc.max_kept >= total) { EXPECT_EQ(kept, total); }
    // Lines kept and lines counted as left out must add up to the total: if 20 were kept, the
    // summaries would have to report 4980.
    EXPECT_EQ(kept + left_out, total);
}
