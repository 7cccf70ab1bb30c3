// The process log, captured for a test: installed for the capture's life,
// its messages read back by level.
//
// In memory (the default), every call of every level is kept as the
// library made it, before the log's writer sees it. Through the file
// (LogCapture cap(LogCapture::through_file)), the library's own writer runs: its line heads,
// its cleaning of outside text and its leaving out of repeats are part of
// what the test sees.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/testkit.h"

namespace zep_test {

class LogCapture {
  public:
    struct ThroughFile {};
    static constexpr ThroughFile through_file{};

    LogCapture();
    // Level 0 (everything) into a file of a fresh directory, named "T".
    explicit LogCapture(ThroughFile);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // "LEVEL message", in order.
    std::vector<std::string> lines() const;
    // The messages, in order; of one level only when level is given.
    std::vector<std::string> messages(const char *level = nullptr) const;
    // The file's lines as written, heads and all (through_file only).
    std::vector<std::string> file_lines() const;

    // Some line ("LEVEL message") contains text.
    bool has(const std::string &text) const;
    // Some message of level is msg.
    bool has(const char *level, const std::string &msg) const;
    // Some message is msg.
    bool has_message(const std::string &msg) const;
    // A message of level made of prefix, one or more digits, suffix.
    bool has_number(const char *level, const std::string &prefix, const std::string &suffix = "") const;
    // Lines ("LEVEL message") that contain text.
    size_t count(const std::string &text) const;
    // Messages of level that are msg.
    size_t count(const char *level, const std::string &msg) const;
    // Lines ("LEVEL message") that begin with prefix.
    size_t count_prefix(const std::string &prefix) const;
    // Messages of level that begin with prefix.
    size_t count_prefix(const char *level, const std::string &prefix) const;
    // Forgets what was captured so far.
    void clear();

  private:
    struct Entry {
        std::string level, message;
    };
    std::vector<Entry> entries() const;

    std::unique_ptr<TempDir> dir_; // set for the file capture
    size_t skip_ = 0;              // entries before the last clear()
};

// Reading a log file's lines, "time | pid:tid | LEVEL | name |  message".
std::string read_file_text(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);
std::string message_of(const std::string &line);
std::string level_of(const std::string &line);

} // namespace zep_test
