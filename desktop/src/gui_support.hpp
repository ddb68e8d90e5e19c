// Helpers of the tests that run the real program under Xvfb: its standard output as lines, the window of
// a process, and the window manager's close request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"

namespace desktop::testing {

// Lines of a child's standard output, collected by a thread of their own.
class Lines {
  public:
    explicit Lines(common::process::ReadPipe pipe) {
        reader_ = std::thread([this, pipe = std::move(pipe)]() mutable {
            while (auto line = pipe.read_line()) {
                if (!*line) {
                    break;
                }
                std::lock_guard lock(mutex_);
                lines_.push_back(**line);
                changed_.notify_all();
            }
        });
    }
    ~Lines() { reader_.join(); }

    // The first line starting with `prefix`, without it.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
        return wait_for_line([&](const std::string& line) { return line.starts_with(prefix); }, limit,
                             prefix.size());
    }
    // The first line ending with `suffix`.
    std::optional<std::string> wait_for_end(const std::string& suffix, std::chrono::milliseconds limit) {
        return wait_for_line([&](const std::string& line) { return line.ends_with(suffix); }, limit, 0);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return {lines_.begin(), lines_.end()};
    }

  private:
    template <class Match>
    std::optional<std::string> wait_for_line(const Match& match, std::chrono::milliseconds limit,
                                             std::size_t cut) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& line : lines_) {
                if (match(line)) {
                    found = line.substr(cut);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::thread reader_;
};

inline std::string run_text(std::vector<std::string> argv) {
    common::process::Command command(argv.front());
    argv.erase(argv.begin());
    command.args(argv);
    auto out = common::process::output(command);
    return out ? out->stdout_text : std::string();
}

// The first visible window of the process, waiting for it up to two minutes; empty when none shows (a
// program that ended before its window would otherwise be waited for without end).
inline std::string window_of(pid_t pid) {
    auto id = run_text(
        {"timeout", "120", "xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)});
    return id.substr(0, id.find('\n'));
}

}  // namespace desktop::testing

// Last: Xlib's macros would clash with the names above; include this header after every other one.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace desktop::testing {

// What a window manager sends when the user closes the window.
inline bool send_close_request(const std::string& window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(window);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", 0);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", 0));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, event.xclient.window, 0, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return true;
}

}  // namespace desktop::testing
