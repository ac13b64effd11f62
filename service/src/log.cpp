#include "log.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "config.hpp"

namespace zorvik {
namespace {

// Lines waiting for a reader that does not keep up; beyond this they are counted and dropped, so
// that a log nobody reads cannot take the service's memory.
constexpr std::size_t maxPendingBytes = 16 << 20;

// Runs of plain characters go in whole: this is on every request's path.
void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t plain = 0;  // where the run not yet copied starts
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '"' && c != '\\' && c >= 0x20 && c != 0x7f) continue;  // UTF-8 passes through too
        out.append(text, plain, i - plain);
        plain = i + 1;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

void writeAll(std::string_view rest) {
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written <= 0) return;  // nowhere to log to; the service goes on
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The thread that writes the log, started with the first line. Whoever hands a line over only
// appends it to `pending_` under the lock; the writer takes all that is pending at once.
class LogWriter {
  public:
    void append(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
        if (pending_.size() + line.size() > maxPendingBytes) {
            ++dropped_;
            return;
        }
        bool wake = pending_.empty() && idle_;
        pending_ += line;
        if (wake) changed_.notify_all();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        if (!writer_.joinable()) return;
        std::uint64_t wanted = ++flushes_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return flushed_ >= wanted; });
    }

  private:
    void run() {
        // Signals belong to the thread that waits for them.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::string batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            idle_ = true;
            changed_.wait(lock, [&] { return !pending_.empty() || dropped_ > 0 || flushed_ < flushes_; });
            idle_ = false;
            std::uint64_t flushing = flushes_;
            batch.swap(pending_);
            std::uint64_t dropped = std::exchange(dropped_, 0);
            lock.unlock();
            if (dropped > 0)
                batch += "{\"time\":\"" + formatUtc(nowUs()) +
                         "\",\"event\":\"log_dropped\",\"lines\":" + std::to_string(dropped) + "}\n";
            writeAll(batch);
            batch.clear();
            lock.lock();
            if (pending_.empty() && flushing > flushed_) {
                flushed_ = flushing;
                changed_.notify_all();
            }
            // Lines gather for a moment before the next write instead of waking this thread one by
            // one: at the deadline that is one write, and one wake-up, per few hundred lines.
            changed_.wait_for(lock, std::chrono::milliseconds(2), [&] { return flushed_ < flushes_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    std::uint64_t dropped_ = 0;
    std::uint64_t flushes_ = 0, flushed_ = 0;
    bool idle_ = false;  // waiting for a line, rather than letting them gather
    std::thread writer_;
};

LogWriter& writer() {
    // Never destroyed: threads may still log while the process exits; `flushLog` is how the
    // service makes sure its last lines are out.
    static LogWriter* instance = new LogWriter;
    return *instance;
}

}  // namespace

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void logLine(std::initializer_list<LogField> fields) {
    std::string line;
    line.reserve(256);  // an access log line, whole
    line += "{\"time\":\"";
    line += formatUtc(nowUs());
    line += '"';
    for (const LogField& field : fields) {
        line += ',';
        appendJsonString(line, field.name);
        line += ':';
        if (auto text = std::get_if<std::string_view>(&field.value)) {
            appendJsonString(line, *text);
        } else if (auto number = std::get_if<std::int64_t>(&field.value)) {
            line += std::to_string(*number);
        } else if (auto real = std::get_if<double>(&field.value)) {
            char formatted[64];
            auto written =
                std::to_chars(formatted, formatted + sizeof formatted, *real, std::chars_format::fixed, 3);
            line.append(formatted, written.ptr);
        } else {
            line += "null";
        }
    }
    line += "}\n";
    writer().append(line);
}

void flushLog() {
    writer().flush();
}

}  // namespace zorvik
