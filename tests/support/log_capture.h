// Test helper: a log into a fresh temporary directory, installed as the
// process log, whose lines the test reads back.
#ifndef TESTS_UTIL_UTIL_LOG_CAPTURE_H
#define TESTS_UTIL_UTIL_LOG_CAPTURE_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zep/util/zep_log.h"

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/zep_util_test_XXXXXX";
        char *p = mkdtemp(tmpl);
        path_ = p != nullptr ? p : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

inline std::string read_file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> split_lines(const std::string &text) {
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

// Columns of a line "time | pid:tid | LEVEL | name |  message".
inline size_t nth_bar(const std::string &line, int n) {
    size_t pos = std::string::npos;
    for (int i = 0; i < n; i++) {
        pos = line.find(" | ", pos == std::string::npos ? 0 : pos + 1);
        if (pos == std::string::npos) return pos;
    }
    return pos;
}

inline std::string message_of(const std::string &line) {
    size_t pos = nth_bar(line, 4);
    return pos == std::string::npos || pos + 4 > line.size() ? std::string() : line.substr(pos + 4);
}

inline std::string level_of(const std::string &line) {
    size_t a = nth_bar(line, 2), b = nth_bar(line, 3);
    if (a == std::string::npos || b == std::string::npos) return std::string();
    std::string col = line.substr(a + 3, b - a - 3);
    return col.substr(col.find_first_not_of(' ') == std::string::npos ? col.size() : col.find_first_not_of(' '));
}

// Installs a level-0 file log named "T" as g_zep_log for the test's life.
class LogCapture {
  public:
    explicit LogCapture(int32_t level = 0) {
        link_log_deinit();
        link_log_init(level, "T", dir_.path().c_str(), ZEP_LOG_NO_LIMIT);
    }
    ~LogCapture() { link_log_deinit(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() {
        zep_log_t *log = zep_log_get();
        if (log == nullptr) return {};
        pthread_mutex_lock(&log->mutex);
        if (log->fp != nullptr) fflush(log->fp);
        pthread_mutex_unlock(&log->mutex);
        return split_lines(read_file_text(log->path));
    }
    // Messages only, without the head.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto &l : lines()) out.push_back(message_of(l));
        return out;
    }
    bool contains(const std::string &msg) {
        for (const auto &m : messages())
            if (m == msg) return true;
        return false;
    }

  private:
    TempDir dir_;
};

#endif // TESTS_UTIL_UTIL_LOG_CAPTURE_H
