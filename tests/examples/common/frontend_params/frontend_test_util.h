// Helpers of the front-end tests: argument vectors and a capture of the
// front-end logger.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common.h"

namespace fe_test {

// Owns the texts of an argument vector; argv()[0] is the program path.
class Args {
public:
    Args(std::initializer_list<std::string> args) : texts_{"prog"} {
        texts_.insert(texts_.end(), args.begin(), args.end());
        point();
    }
    Args(const Args& other) : texts_(other.texts_) { point(); }
    Args& operator=(const Args&) = delete;
    int argc() const { return static_cast<int>(texts_.size()); }
    const char* const* argv() const { return pointers_.data(); }

private:
    void point() {
        pointers_.clear();
        for (const std::string& t : texts_) pointers_.push_back(t.c_str());
    }
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

struct LoggedLine {
    int level;
    std::string text;
};

// Replaces the front-end log sink for its lifetime and keeps every line;
// restores the whole logger state afterwards. Lines may come from several
// threads (a server's job worker and HTTP threads): the list is locked.
class FrontendLogCapture {
public:
    FrontendLogCapture()
        : saved_fn_(log_fn), saved_level_(log_level), saved_color_(log_color) {
        log_fn = [this](int level, const std::string& line, int, bool) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({level, line});
        };
    }
    ~FrontendLogCapture() {
        log_fn    = saved_fn_;
        log_level = saved_level_;
        log_color = saved_color_;
    }
    // A copy of the lines so far.
    std::vector<LoggedLine> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines with the location suffix removed.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const LoggedLine& l : lines()) out.push_back(l.text.substr(0, l.text.rfind(" --- ")));
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
    ExampleLogFn saved_fn_;
    int saved_level_;
    bool saved_color_;
};

} // namespace fe_test
