// Test support: runs a body in a child process, so that a crash, an abort or
// an exhausted memory cap there fails one case instead of ending the run.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace base::testing {

// What `body` answers in a forked child, or a text in brackets saying how the
// child ended when it did not answer: "[the child died of signal 11]".
inline std::string answer_in_child_process(const std::function<std::string()>& body) {
    int out[2];
    if (pipe(out) != 0) return "[no pipe]";
    const pid_t child = fork();
    if (child < 0) return "[no child process]";
    if (child == 0) {
        close(out[0]);
        const std::string answer = body();
        for (std::size_t done = 0; done < answer.size();) {
            const ssize_t n = write(out[1], answer.data() + done, answer.size() - done);
            if (n <= 0) _exit(4);
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(out[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return "[the child died of signal " + std::to_string(WTERMSIG(status)) + "]";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "[the child ended with status " + std::to_string(WEXITSTATUS(status)) + "]";
    }
    return answer;
}

}  // namespace base::testing
