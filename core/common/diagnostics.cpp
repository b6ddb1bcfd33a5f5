#include "common/diagnostics.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace corvel {
namespace {

thread_local std::string LAST_OSDI_ERROR;

// write(2) to a pipe whose reader is gone raises SIGPIPE, which would end a C
// host that has not ignored it. Block it on this thread for the write and
// swallow one that the write itself raised.
void write_all(int fd, std::string_view data) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    bool broken_pipe = false;
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            broken_pipe = errno == EPIPE;
            break;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }

    if (broken_pipe && !was_pending) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void write_diagnostic(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    write_all(STDERR_FILENO, line);
}

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }

void set_last_error(std::string message) {
    write_diagnostic(message);
    LAST_OSDI_ERROR = std::move(message);
}

const std::string& last_error() { return LAST_OSDI_ERROR; }

int report_refusal(const Status& status) {
    if (status.ok()) return 0;
    set_last_error(status.message);
    return 1;
}

void clear_last_error() { LAST_OSDI_ERROR.clear(); }

}  // namespace corvel
