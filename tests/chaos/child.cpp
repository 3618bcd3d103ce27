/*
 * Runs one child process at a time and collects its stdout and stderr through a single
 * non-blocking pipe. The pipe is emptied only when the owner calls in, so a child that writes a
 * lot blocks once it is full, until running() or lines() is called. Output is kept twice, as
 * complete lines to be handed out once and as a bounded tail.
 */
#include "child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

Child::~Child()
{
    kill();
}

bool Child::start(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env)
{
    kill();
    m_partial.clear();
    m_lines.clear();
    m_tail.clear();
    m_status = 0;
    int pipeFds[2];
    // The dup2 copies made in the child lose the close-on-exec flag, so only descriptors 1 and 2
    // carry the pipe past execv.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        // Only the pipe and the standard streams go with it.
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            dup2(devNull, 0);
        close_range(3, ~0U, 0);
        for (const std::string& e : env) {
            const std::size_t eq = e.find('=');
            // "FOO=" has its '=' at index 3 of 4 characters, so FOO is removed rather than set
            // empty.
            if (eq == e.size() - 1)
                unsetenv(e.substr(0, eq).c_str());
            else
                putenv(const_cast<char*>(e.c_str()));
        }
        ::signal(SIGPIPE, SIG_DFL);
        if (!dir.empty() && chdir(dir.c_str()) != 0)
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    m_fd = pipeFds[0];
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    m_pid = pid;
    // A failed chdir or execv still returns true here; it shows up later as status 126 or 127.
    return true;
}

bool Child::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == 0)
        return true;
    // Exit code 3 is stored as 3, death by SIGKILL as -9.
    if (r == m_pid)
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // Once reaped, the pid may be reused, so signal() and kill() must no longer see it.
    m_pid = -1;
    readPipe();
    return false;
}

void Child::signal(int sig)
{
    if (m_pid > 0)
        ::kill(m_pid, sig);
}

void Child::kill()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        m_pid = -1;
    }
    readPipe();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void Child::readPipe()
{
    if (m_fd < 0)
        return;
    char buffer[8192];
    // Reads at most 64 * 8192 = 524288 bytes per call, so a chatty child can't hold the caller
    // here.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        m_partial.append(buffer, std::size_t(n));
        m_tail.append(buffer, std::size_t(n));
    }
    if (m_tail.size() > 65536)
        m_tail.erase(0, m_tail.size() - 65536);
    for (std::size_t nl; (nl = m_partial.find('\n')) != std::string::npos;) {
        // "a\nb" yields the line "a"; "b" waits in m_partial for its newline.
        m_lines.push_back(m_partial.substr(0, nl));
        m_partial.erase(0, nl + 1);
    }
}

std::vector<std::string> Child::lines()
{
    readPipe();
    std::vector<std::string> out;
    out.swap(m_lines);
    return out;
}
