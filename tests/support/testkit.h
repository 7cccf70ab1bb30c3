// Small helpers every kind of test uses: waiting for a condition under a
// deadline, a scratch directory, and reading the lines that the peer
// programs and zep-peerd write ("WORD ... name=value ...").
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace zep_test {

// Polls pred until it holds or `within` has passed; whether it held. Other
// threads and processes change what pred reads without telling the test,
// so the poll is short, and pred gets a last look at the deadline.
template <class Pred> bool wait_until(Pred &&pred, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}
template <class Pred> bool wait_until(Pred &&pred, int ms) { return wait_until(pred, std::chrono::milliseconds(ms)); }

// A fresh directory under /tmp, removed with what it holds by the
// destructor; path() is empty when none could be made.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/zep_test_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// The value of " name=" in a line, up to the next blank; "" when the line
// has no such field.
inline std::string field(const std::string &line, const std::string &name) {
    const std::string key = " " + name + "=";
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The line without its fields: the words before the first " name=value"
// ("CONNECT 0 ms=12" gives "CONNECT 0").
inline std::string head(const std::string &line) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return line;
    size_t sp = line.rfind(' ', eq);
    return sp == std::string::npos ? std::string() : line.substr(0, sp);
}

} // namespace zep_test
