// A peer program of the soak (ombrix-sim, mosquitto, a second bridge) as a
// child process: its output comes through a non-blocking pipe and is read in
// whole lines whenever the driver looks, so nothing it printed before an
// event can be missed by a judgement made after that event.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class Child
{
public:
    Child() = default;
    ~Child(); // kills and reaps a child that still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // argv[0] is the program's path. env: "NAME=value" entries added to the
    // driver's environment; "NAME=" with nothing after it removes NAME.
    bool start(const std::vector<std::string>& argv, const std::string& dir = {},
               const std::vector<std::string>& env = {});
    bool running();     // reaps an ended child
    pid_t pid() const { return m_pid; }
    void signal(int sig);
    // SIGKILL and reap; the pipe's last lines stay readable.
    void kill();
    // Exit status once ended: >= 0 exit code, < 0 killed by that signal.
    int status() const { return m_status; }
    // Whole lines printed since the last call.
    std::vector<std::string> lines();
    // Everything printed so far (bounded to the last 64 KiB).
    const std::string& tail() const { return m_tail; }

private:
    void readPipe();

    pid_t m_pid = -1;
    int m_fd = -1;
    int m_status = 0;
    std::string m_partial;
    std::vector<std::string> m_lines;
    std::string m_tail;
};
