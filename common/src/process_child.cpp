/*
 * Starts child processes and looks after them until they are reaped. Spawning resolves the
 * program, prepares arguments, environment and descriptors, and then takes one of two routes:
 * posix_spawn, or fork and exec when a parent-death signal is wanted. The resulting Child records
 * the exit status once, under a mutex; the signalling methods check that status under the same
 * mutex, so that they do not hit a process that has since taken over the pid. Collecting output is
 * built on top: it spawns, drains both pipes together and then waits.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/process.hpp"

extern char** environ;

namespace common::process {

// Kept behind a pointer so that a Child can be moved although a mutex cannot. The mutex ties the
// status to the use of the pid: while the status is empty and the lock is held, no other method
// here can reap the child.
struct Child::State {
    pid_t pid = -1;
    int pidfd = -1;  // -1 when the kernel offers none; waits then poll
    bool kill_on_drop = false;
    bool own_group = false;
    std::mutex mutex;
    // Empty until the child is reaped and not cleared afterwards.
    std::optional<ExitStatus> status;
    std::optional<WritePipe> in;
    std::optional<ReadPipe> out;
    std::optional<ReadPipe> err;

    // Reaps the child when it has ended; the caller holds the mutex.
    [[nodiscard]] tl::expected<std::optional<ExitStatus>, Error> reap_locked() {
        // A child can be reaped only once. Later calls must answer from the stored status, as
        // another waitpid would fail or find an unrelated child.
        if (status) {
            return status;
        }
        int raw = 0;
        pid_t r;
        do {
            // WNOHANG keeps the call short, as the mutex is held. It returns 0 while the child
            // runs, and the status then stays empty.
            r = ::waitpid(pid, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            return tl::make_unexpected(Error{fmt::format("wait for {}", pid), errno});
        }
        if (r == pid) {
            status = ExitStatus::from_wait_status(raw);
        }
        return status;
    }

    // Takes the mutex itself, so code that already holds it has to call reap_locked; std::mutex is
    // not recursive.
    [[nodiscard]] tl::expected<std::optional<ExitStatus>, Error> reap() {
        std::lock_guard lock(mutex);
        return reap_locked();
    }

    // Waits until the child has ended or the deadline passes (no deadline: forever), then reaps.
    [[nodiscard]] tl::expected<std::optional<ExitStatus>, Error> wait_until(
        std::optional<std::chrono::steady_clock::time_point> deadline) {
        while (true) {
            // Reaping comes before the look at the clock, so a child that has ended is reported
            // even when the deadline has passed. The lock is free again between rounds, which lets
            // another thread send a signal during a long wait.
            auto reaped = reap();
            if (!reaped || *reaped) {
                return reaped;
            }
            auto now = std::chrono::steady_clock::now();
            if (deadline && now >= *deadline) {
                return std::optional<ExitStatus>{};
            }
            int timeout_ms = -1;
            if (deadline) {
                // Rounding up avoids spinning with a timeout of 0 when, say, 0.4 ms are left. The
                // cap of 1,000,000 ms keeps the value within an int; a longer wait just takes more
                // rounds.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
                timeout_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
            }
            if (pidfd >= 0) {
                // A pidfd becomes readable when its process ends. The result of poll is not used
                // to decide that, since the next round asks waitpid again.
                pollfd p{pidfd, POLLIN, 0};
                if (::poll(&p, 1, timeout_ms) < 0 && errno != EINTR) {
                    return tl::make_unexpected(Error{fmt::format("wait for {}", pid), errno});
                }
            } else {
                // Without a pidfd nothing wakes this thread, so it looks again every 10 ms, or
                // sooner when less time is left: with 4 ms to go it sleeps 4.
                auto step = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
                std::this_thread::sleep_for(std::chrono::milliseconds(step));
            }
        }
    }

    // Closing the pidfd neither signals nor reaps the child; ~Child does that before the state
    // goes away.
    ~State() {
        if (pidfd >= 0) {
            ::close(pidfd);
        }
    }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves are defaulted here, where State is a complete type, as destroying the unique_ptr
// needs. A moved-from Child has no state, and methods such as pid() must not be called on it.
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

// With kill_on_drop this blocks until the killed child is reaped. Otherwise it only collects a
// child that has already ended, and a running one is left to run.
Child::~Child() {
    if (!state_) {
        return;
    }
    // A destructor has no one to report to; a child that cannot be killed or reaped has ended already.
    if (state_->kill_on_drop) {
        (void)kill(SIGKILL);
        (void)wait();
    } else {
        (void)try_wait();
    }
}

// The number is still returned after the child was reaped, when the system may have given it to
// another process.
pid_t Child::pid() const {
    return state_->pid;
}

// Ownership of the pipe end passes to the caller and an empty optional stays behind, so a second
// call returns nothing. The same holds for the other two streams.
std::optional<WritePipe> Child::take_stdin() {
    return std::exchange(state_->in, std::nullopt);
}
std::optional<ReadPipe> Child::take_stdout() {
    return std::exchange(state_->out, std::nullopt);
}
std::optional<ReadPipe> Child::take_stderr() {
    return std::exchange(state_->err, std::nullopt);
}

tl::expected<ExitStatus, Error> Child::wait() {
    // The child may be waiting to read; give it end of file as a blocking wait would otherwise hang.
    state_->in.reset();
    // Only a pipe end still held here was closed above. A caller that took it with take_stdin has
    // to close it, or a child that reads until end of file will not finish.
    auto status = state_->wait_until(std::nullopt);
    if (!status) {
        return tl::make_unexpected(status.error());
    }
    // Both dereferences are valid: without a deadline, wait_until returns either an error or a
    // filled status.
    return **status;
}

// An empty optional means that the time ran out with the child still running. Unlike wait, this
// leaves the child's input open.
tl::expected<std::optional<ExitStatus>, Error> Child::wait_for(std::chrono::milliseconds timeout) {
    return state_->wait_until(std::chrono::steady_clock::now() + timeout);
}

tl::expected<std::optional<ExitStatus>, Error> Child::try_wait() {
    return state_->reap();
}

tl::expected<void, Error> Child::kill_group(int signal) {
    std::lock_guard lock(state_->mutex);
    // Only a child started in its own group has a group id equal to its pid. Without that, the
    // negated pid would not name the child's group.
    if (!state_->own_group) {
        return tl::make_unexpected(Error{fmt::format("signal the group of {}", state_->pid), EINVAL});
    }
    if (state_->status) {
        return {};  // reaped: the group id may belong to someone else by now
    }
    // A negative pid addresses the whole group. ESRCH means that no member is left, which counts
    // as success.
    if (::kill(-state_->pid, signal) != 0 && errno != ESRCH) {
        return tl::make_unexpected(
            Error{fmt::format("send signal {} to group {}", signal, state_->pid), errno});
    }
    return {};
}

// Asks the group to end with SIGNAL, gives the child up to GRACE to do so, then sends SIGKILL to
// whatever is left of the group. The status returned is that of the child itself, not of other
// members.
tl::expected<ExitStatus, Error> Child::stop_group(int signal, std::chrono::milliseconds grace) {
    if (auto sent = kill_group(signal); !sent) {
        return tl::make_unexpected(sent.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        {
            std::lock_guard lock(state_->mutex);
            // If the child was reaped meanwhile, for instance by another thread, the group id can
            // no longer be relied on, so this returns without the final SIGKILL.
            if (state_->status) {
                return *state_->status;
            }
        }
        // Ended but not reaped: the zombie keeps the pid, and with it the group id, ours.
        siginfo_t info{};
        int r;
        do {
            // WNOWAIT only looks and leaves the child to be reaped later. While it still runs,
            // WNOHANG makes the call succeed with si_pid at 0, which the test below tells apart
            // from the child's pid.
            r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            return tl::make_unexpected(Error{fmt::format("wait for {}", state_->pid), errno});
        }
        const auto now = std::chrono::steady_clock::now();
        if (info.si_pid == state_->pid || now >= deadline) {
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (state_->pidfd >= 0) {
            pollfd p{state_->pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
        }
    }
    // Sent even when the child ended in time, because other members of its group may have ignored
    // the first signal. It has to come before wait, which reaps the child and gives up the group
    // id.
    if (auto sent = kill_group(SIGKILL); !sent) {
        return tl::make_unexpected(sent.error());
    }
    return wait();
}

// This may reap the child as a side effect, with the status kept for a later wait. An error from
// waiting also answers false.
bool Child::is_alive() {
    auto status = try_wait();
    return status && !*status;
}

tl::expected<void, Error> Child::kill(int signal) {
    // The lock is held until the signal is sent, so the child cannot be reaped by another method
    // between the check and the call.
    std::lock_guard lock(state_->mutex);
    if (state_->status) {
        return {};  // reaped: the pid may belong to someone else by now
    }
    // Until it is reaped the pid stays ours, even when the child has already ended.
    int rc = state_->pidfd >= 0
                 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, state_->pidfd, signal, nullptr, 0))
                 : ::kill(state_->pid, signal);
    // ESRCH is treated as success, since there is no process left to signal.
    if (rc != 0 && errno != ESRCH) {
        return tl::make_unexpected(Error{fmt::format("send signal {} to {}", signal, state_->pid), errno});
    }
    return {};
}

// Does the work behind the free functions at the end, reading the fields of Command and filling
// Child::State directly.
class Spawner {
  public:
    static tl::expected<Child, Error> spawn(const Command& command);
    static tl::expected<Output, Error> output(Command command,
                                              std::optional<std::chrono::milliseconds> limit);
};

namespace {

// Closes the descriptors it holds unless released.
struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds) {
            ::close(fd);
        }
    }
    int keep(int fd) {
        fds.push_back(fd);
        return fd;
    }
    // Used when something else takes over the descriptor; without it the descriptor would be
    // closed here while still in use.
    void release(int fd) { std::erase(fds, fd); }
};

// Searches for the program in this process, since neither posix_spawn nor execve looks at PATH.
// The PATH the child will get comes first, then that of this process, then the fixed list. Returns
// nothing when no directory has a match.
std::optional<std::string> lookup_path(const Command& command, const std::vector<std::string>& env) {
    const auto& program = command.program().native();
    // A name with a slash is a path already and is used without a check; if it is wrong, the exec
    // reports it.
    if (program.find('/') != std::string::npos) {
        return program;
    }
    std::string search = "/usr/local/bin:/usr/bin:/bin";
    bool from_child = false;
    for (const auto& entry : env) {
        if (entry.starts_with("PATH=")) {
            search = entry.substr(5);
            from_child = true;
        }
    }
    if (!from_child) {
        if (const char* path = std::getenv("PATH")) {
            search = path;
        }
    }
    std::string_view rest = search;
    while (true) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        // An empty entry stands for the current directory: "/bin::/usr/bin" tries "/bin", "." and
        // "/usr/bin" in that order.
        auto candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
        struct stat st {};
        // The file type is checked too, because directories commonly have execute permission and
        // would pass access alone.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

// Moves FD above the standard descriptors, so that dup2 onto 0, 1 or 2 always makes a fresh copy
// without the close-on-exec flag.
[[nodiscard]] tl::expected<int, int> above_std(int fd, Fds& fds) {
    if (fd > 2) {
        return fd;
    }
    // If this process runs with descriptor 0 closed, an open can return 0; the copy then gets the
    // lowest free number from 3 up. The original stays in FDS and is closed with the rest.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return tl::make_unexpected(errno);
    }
    fds.keep(moved);
    return moved;
}

}  // namespace

tl::expected<Child, Error> Spawner::spawn(const Command& command) {
    // The code is passed by value, so it is read from errno before formatting the message could
    // change it.
    auto fail = [&](int code) {
        return tl::make_unexpected(Error{fmt::format("spawn {}", command.program().string()), code});
    };

    std::vector<std::string> env;
    if (!command.env_clear_) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view entry(*e);
            auto name = entry.substr(0, entry.find('='));
            // Names that the command sets or removes are left out here, so the child does not get
            // the same variable twice.
            if (command.env_.find(std::string(name)) == command.env_.end()) {
                env.emplace_back(entry);
            }
        }
    }
    for (const auto& [name, value] : command.env_) {
        // A name without a value means removal: the inherited entry was skipped above and nothing
        // is added in its place.
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    auto path = lookup_path(command, env);
    if (!path) {
        return fail(ENOENT);
    }

    // The child sees the program name as the caller gave it, not the path found by the search.
    std::vector<std::string> args{command.program().string()};
    args.insert(args.end(), command.args_.begin(), command.args_.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        // These pointers refer to the strings in ARGS, which must not be changed or resized until
        // the child has started. The same goes for ENV and envp.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // Descriptors for the child's 0, 1 and 2 (-1: inherited) and the parent's pipe ends.
    Fds fds;
    int child_fd[3] = {-1, -1, -1};
    int parent_fd[3] = {-1, -1, -1};
    const Stdio* stdio[3] = {&command.stdin_, &command.stdout_, &command.stderr_};
    for (int i = 0; i < 3; ++i) {
        const auto& s = *stdio[i];
        int fd = -1;
        switch (s.kind()) {
            case Stdio::Kind::inherit:
                // Leaves child_fd at -1, so no dup2 is done and the child keeps this process's
                // descriptor.
                continue;
            case Stdio::Kind::null:
                // Opened for both directions, as the same case serves input and output.
                fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                break;
            case Stdio::Kind::file:
                // Input is only read and must exist. Output files are created when missing, and
                // are emptied unless appending was asked for.
                fd = i == 0
                         ? ::open(s.path().c_str(), O_RDONLY | O_CLOEXEC)
                         : ::open(s.path().c_str(),
                                  O_WRONLY | O_CREAT | O_CLOEXEC | (s.append() ? O_APPEND : O_TRUNC), 0666);
                break;
            case Stdio::Kind::pipe: {
                int p[2];
                // Without close-on-exec the child would also inherit the parent's ends. A child
                // holding the write end of its own input would then not see end of file.
                if (::pipe2(p, O_CLOEXEC) != 0) {
                    return fail(errno);
                }
                fds.keep(p[0]);
                fds.keep(p[1]);
                // Input flows towards the child, so it gets the read end p[0] and the parent keeps
                // p[1]; for the two outputs it is the other way round.
                fd = i == 0 ? p[0] : p[1];
                parent_fd[i] = i == 0 ? p[1] : p[0];
                break;
            }
        }
        // Only the null and file cases can get here with a negative descriptor, as a failed pipe2
        // has returned already.
        if (fd < 0) {
            return tl::make_unexpected(Error{
                fmt::format("open {} for {}",
                            s.kind() == Stdio::Kind::null ? std::string("/dev/null") : s.path().string(),
                            command.program().string()),
                errno});
        }
        // Both pipe ends were recorded when they were made; a second entry would close the number
        // twice.
        if (s.kind() != Stdio::Kind::pipe) {
            fds.keep(fd);
        }
        auto moved = above_std(fd, fds);
        if (!moved) {
            return fail(moved.error());
        }
        child_fd[i] = *moved;
    }

    pid_t pid = -1;
    // posix_spawn has no attribute for a parent-death signal, so only that option needs the longer
    // fork route.
    if (!command.parent_death_signal_) {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        for (int i = 0; i < 3; ++i) {
            if (child_fd[i] >= 0) {
                posix_spawn_file_actions_adddup2(&actions, child_fd[i], i);
            }
        }
        // The redirect files were opened before this, so their relative paths refer to the
        // directory of this process, not to the child's.
        if (command.cwd_) {
            posix_spawn_file_actions_addchdir_np(&actions, command.cwd_->c_str());
        }
        // The child starts with no blocked signals and default handlers, whatever this process uses.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (command.new_process_group_) {
            flags |= POSIX_SPAWN_SETPGROUP;
            // Group 0 means a new group whose id is the child's own pid, which kill_group relies
            // on.
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, flags);
        int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns the error number itself and does not report it through errno.
        if (rc != 0) {
            return fail(rc);
        }
    } else {
        // Carries an errno from the child back to the parent. Both ends are close-on-exec, so a
        // successful exec closes the child's end without a byte written.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            return fail(errno);
        }
        // Taken before the fork, so that the child can tell whether it still has the same parent
        // after prctl. A parent that died earlier would not trigger the signal.
        pid_t parent = ::getpid();
        int signal = *command.parent_death_signal_;
        const char* cwd = command.cwd_ ? command.cwd_->c_str() : nullptr;
        const bool own_group = command.new_process_group_;
        pid = ::fork();
        if (pid < 0) {
            // Saved first, as the two closes may overwrite errno.
            int code = errno;
            ::close(report[0]);
            ::close(report[1]);
            return fail(code);
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here on: everything else was prepared before the fork.
            int code = 0;
            if (own_group && ::setpgid(0, 0) != 0) {
                code = errno;
            } else if (::prctl(PR_SET_PDEATHSIG, signal) != 0) {
                code = errno;
            } else if (::getppid() != parent) {
                ::_exit(127);  // the parent is already gone, so the signal would never come
            }
            // Each step runs only while the code is 0, so the parent gets the first error and not
            // one that follows from it.
            for (int i = 0; i < 3 && code == 0; ++i) {
                if (child_fd[i] >= 0 && ::dup2(child_fd[i], i) < 0) {
                    code = errno;
                }
            }
            if (code == 0 && cwd != nullptr && ::chdir(cwd) != 0) {
                code = errno;
            }
            if (code == 0) {
                // Exec resets handled signals by itself but keeps ignored ones ignored, so each
                // signal is set to its default here. The calls for SIGKILL and SIGSTOP fail, which
                // does no harm.
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                for (int s = 1; s < NSIG; ++s) {
                    ::sigaction(s, &dfl, nullptr);
                }
                sigset_t none;
                // The signal mask survives exec, so signals blocked in the forking thread would
                // stay blocked in the new program.
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                ::execve(path->c_str(), argv.data(), envp.data());
                // Reached only when execve failed, since it does not return on success.
                code = errno;
            }
            [[maybe_unused]] auto n = ::write(report[1], &code, sizeof code);
            ::_exit(127);
        }
        ::close(report[1]);
        // The parent's write end had to be closed first, or the read would not see end of file. No
        // bytes means that the exec closed the pipe; a whole int is the errno of the step that
        // failed.
        int code = 0;
        ssize_t n;
        do {
            n = ::read(report[0], &code, sizeof code);
        } while (n < 0 && errno == EINTR);
        ::close(report[0]);
        if (n == static_cast<ssize_t>(sizeof code)) {
            int ignored;
            // The child that failed to start is reaped here, as no Child will exist to do it.
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            return fail(code);
        }
    }

    auto state = std::make_unique<Child::State>();
    state->pid = pid;
    // Called through syscall(): the C library header of this system lacks C linkage for these.
    state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    state->kill_on_drop = command.kill_on_drop_;
    state->own_group = command.new_process_group_;
    // The parent's ends now pass to the Child. The child's ends stay in FDS and are closed on
    // return; an open write end here would keep reads of the output from reaching end of file.
    for (int i = 0; i < 3; ++i) {
        if (parent_fd[i] >= 0) {
            fds.release(parent_fd[i]);
        }
    }
    if (parent_fd[0] >= 0) {
        state->in.emplace(parent_fd[0]);
    }
    if (parent_fd[1] >= 0) {
        state->out.emplace(parent_fd[1]);
    }
    if (parent_fd[2] >= 0) {
        state->err.emplace(parent_fd[2]);
    }
    return Child(std::move(state));
}

tl::expected<Output, Error> Spawner::output(Command command, std::optional<std::chrono::milliseconds> limit) {
    // Taken before the spawn, so starting the child counts against the limit. Without a limit the
    // value is not used.
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    // The child must not read this process's own input. A file or null chosen by the caller is
    // kept.
    if (command.stdin_.kind() == Stdio::Kind::inherit) {
        command.stdin_ = Stdio::null();
    }
    command.stdout_ = Stdio::pipe();
    command.stderr_ = Stdio::pipe();
    auto child = spawn(command);
    if (!child) {
        return tl::make_unexpected(child.error());
    }
    // Nothing can write to a piped input from here: close it, or a child reading it would wait for
    // input forever while this waits for the child's output to end.
    child->state_->in.reset();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    Output result;
    // Both optionals are filled, because the two streams were set to pipes just before the spawn.
    ReadPipe* pipes[2] = {&*out, &*err};
    std::string* texts[2] = {&result.stdout_text, &result.stderr_text};
    bool open[2] = {true, true};
    // Both streams are drained together. Reading one to its end first could hang, with the child
    // blocked on the full pipe of the other.
    while (open[0] || open[1]) {
        pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (open[i]) {
                // Only open streams are polled, so positions shift: once standard output has
                // ended, p[0] is standard error and which[0] is 1.
                p[n] = {pipes[i]->fd(), POLLIN, 0};
                which[n++] = i;
            }
        }
        int wait_ms = -1;
        if (limit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast rounds down, so less than 1 ms left already counts as time run out.
            if (left.count() <= 0) {
                // The child is ended and reaped; its output so far is dropped with it.
                (void)child->kill(SIGKILL);
                (void)child->wait();
                return tl::make_unexpected(Error{"wait for child within the time limit", ETIMEDOUT});
            }
            wait_ms = static_cast<int>(left.count());
        }
        const int ready = ::poll(p, n, wait_ms);
        // Nothing is decided on a timeout here; the next round finds no time left and ends the
        // child.
        if (ready == 0) {
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::make_unexpected(Error{"read from child", errno});
        }
        for (nfds_t k = 0; k < n; ++k) {
            // Any event leads to a read, not only POLLIN: a closed pipe may report just a hang-up,
            // and the read then returns the end of file.
            if (p[k].revents == 0) {
                continue;
            }
            auto chunk = pipes[which[k]]->read_some();
            if (!chunk) {
                return tl::make_unexpected(chunk.error());
            }
            // An empty chunk is end of file. The stream is not polled again, as it would report
            // the hang-up in every round.
            if (chunk->empty()) {
                open[which[k]] = false;
            } else {
                *texts[which[k]] += *chunk;
            }
        }
    }
    // A child can close its outputs and run on, so the end of both streams does not replace
    // waiting for the status.
    auto status = child->wait();
    if (!status) {
        return tl::make_unexpected(status.error());
    }
    result.status = *status;
    return result;
}

tl::expected<Child, Error> spawn(const Command& command) {
    return Spawner::spawn(command);
}

// Without a limit this blocks for as long as any process holds the write ends, including one the
// child started and left behind.
tl::expected<Output, Error> output(Command command) {
    return Spawner::output(std::move(command), std::nullopt);
}

tl::expected<Output, Error> output(Command command, std::chrono::milliseconds limit) {
    return Spawner::output(std::move(command), limit);
}

}  // namespace common::process
