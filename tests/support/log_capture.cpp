#include "tests/support/log_capture.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "zep/util/zep_log.h"

namespace zep_test {

namespace {

// The in-memory log: one at a time, as there is one process log.
std::mutex g_mu;
std::vector<std::string> g_levels, g_messages;
zep_log_t g_memory_log;

void keep(const char *level, const char *fmt, va_list ap) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(g_mu);
    g_levels.emplace_back(level);
    g_messages.emplace_back(buf);
}

#define ZEP_TEST_LOG_FN(name, level)               \
    void name(zep_log_t *, const char *fmt, ...) { \
        va_list ap;                                \
        va_start(ap, fmt);                         \
        keep(level, fmt, ap);                      \
        va_end(ap);                                \
    }
ZEP_TEST_LOG_FN(keep_debug, "DEBUG")
ZEP_TEST_LOG_FN(keep_info, "INFO")
ZEP_TEST_LOG_FN(keep_warn, "WARN")
ZEP_TEST_LOG_FN(keep_error, "ERROR")
ZEP_TEST_LOG_FN(keep_fatal, "FATAL")
#undef ZEP_TEST_LOG_FN

// Columns of a line "time | pid:tid | LEVEL | name |  message".
size_t nth_bar(const std::string &line, int n) {
    size_t pos = std::string::npos;
    for (int i = 0; i < n; i++) {
        pos = line.find(" | ", pos == std::string::npos ? 0 : pos + 1);
        if (pos == std::string::npos) return pos;
    }
    return pos;
}

bool begins(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

} // namespace

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_levels.clear();
        g_messages.clear();
    }
    memset(&g_memory_log, 0, sizeof g_memory_log);
    g_memory_log.level = ZEP_LOG_ALL;
    g_memory_log.debug = keep_debug;
    g_memory_log.info = keep_info;
    g_memory_log.warn = keep_warn;
    g_memory_log.error = keep_error;
    g_memory_log.fatal = keep_fatal;
    __atomic_store_n(&g_zep_log, &g_memory_log, __ATOMIC_RELEASE);
}

LogCapture::LogCapture(ThroughFile) : dir_(std::make_unique<TempDir>()) {
    link_log_deinit();
    link_log_init(ZEP_LOG_ALL, "T", dir_->path().c_str(), ZEP_LOG_NO_LIMIT);
}

LogCapture::~LogCapture() {
    if (dir_)
        link_log_deinit();
    else
        __atomic_store_n(&g_zep_log, static_cast<zep_log_t *>(nullptr), __ATOMIC_RELEASE);
}

std::vector<std::string> LogCapture::file_lines() const {
    zep_log_t *log = zep_log_get();
    if (!dir_ || log == nullptr) return {};
    pthread_mutex_lock(&log->mutex);
    if (log->fp != nullptr) fflush(log->fp);
    pthread_mutex_unlock(&log->mutex);
    return split_lines(read_file_text(log->path));
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
    std::vector<Entry> out;
    if (dir_) {
        for (const auto &l : file_lines()) out.push_back({level_of(l), message_of(l)});
    } else {
        std::lock_guard<std::mutex> g(g_mu);
        for (size_t i = 0; i < g_messages.size(); i++) out.push_back({g_levels[i], g_messages[i]});
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(skip_, out.size())));
    return out;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (const auto &e : entries()) out.push_back(e.level + " " + e.message);
    return out;
}

std::vector<std::string> LogCapture::messages(const char *level) const {
    std::vector<std::string> out;
    for (const auto &e : entries())
        if (!level || e.level == level) out.push_back(e.message);
    return out;
}

bool LogCapture::has(const std::string &text) const { return count(text) > 0; }

bool LogCapture::has(const char *level, const std::string &msg) const { return count(level, msg) > 0; }

bool LogCapture::has_message(const std::string &msg) const {
    for (const auto &m : messages())
        if (m == msg) return true;
    return false;
}

bool LogCapture::has_number(const char *level, const std::string &prefix, const std::string &suffix) const {
    for (const std::string &m : messages(level)) {
        if (m.size() <= prefix.size() + suffix.size() || !begins(m, prefix) ||
            m.compare(m.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string mid = m.substr(prefix.size(), m.size() - prefix.size() - suffix.size());
        if (mid.find_first_not_of("0123456789") == std::string::npos) return true;
    }
    return false;
}

size_t LogCapture::count(const std::string &text) const {
    size_t n = 0;
    for (const auto &l : lines()) n += l.find(text) != std::string::npos;
    return n;
}

size_t LogCapture::count(const char *level, const std::string &msg) const {
    size_t n = 0;
    for (const auto &m : messages(level)) n += m == msg;
    return n;
}

size_t LogCapture::count_prefix(const std::string &prefix) const {
    size_t n = 0;
    for (const auto &l : lines()) n += begins(l, prefix);
    return n;
}

size_t LogCapture::count_prefix(const char *level, const std::string &prefix) const {
    size_t n = 0;
    for (const auto &m : messages(level)) n += begins(m, prefix);
    return n;
}

void LogCapture::clear() { skip_ += entries().size(); }

std::string read_file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

std::string message_of(const std::string &line) {
    size_t pos = nth_bar(line, 4);
    return pos == std::string::npos || pos + 4 > line.size() ? std::string() : line.substr(pos + 4);
}

std::string level_of(const std::string &line) {
    size_t a = nth_bar(line, 2), b = nth_bar(line, 3);
    if (a == std::string::npos || b == std::string::npos) return std::string();
    std::string col = line.substr(a + 3, b - a - 3);
    size_t first = col.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : col.substr(first);
}

} // namespace zep_test
