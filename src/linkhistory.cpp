#include "linkhistory.h"
#include "pimutex.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Longer texts are cut: the queue's strings are preallocated to hold the
// usual event without allocating, and a line stays a line.
constexpr std::size_t MaxText = 1000;
constexpr std::size_t ReservedText = 128;
constexpr std::size_t LinkChars = 16;

std::string errnoText(int error)
{
    char buffer[128];
    // The GNU strerror_r, which returns the text (thread-safe, unlike strerror).
    return strerror_r(error, buffer, sizeof buffer);
}

timespec deadlineIn(int ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

} // namespace

struct LinkHistory::State {
    struct Entry {
        timespec when {};
        char link[LinkChars] {};
        std::string text;
        Level level = Level::Info;
    };

    State(const QString& path, bool systemLog, std::size_t capacity);
    ~State();

    void push(const timespec& now, const char* link, const std::string& text, Level level);
    void run();

    // Shared with the callers, under mutex. Sequence numbers only grow: the
    // ring [head, tail) are queued; the writer owns [head, its batch end)
    // without the lock until it moves head on.
    PiMutex mutex;
    pthread_cond_t wake;     // writer: work or stop
    pthread_cond_t progress; // flush() and the destructor: a batch is done
    std::vector<Entry> ring;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::uint64_t pendingDrops = 0; // dropped since the writer last looked
    std::uint64_t dropSeq = 0;      // where in the sequence they belong
    timespec dropWhen {};           // time of the first of them
    bool writerBusy = false;
    bool stop = false;
    bool finished = false;
    std::atomic<std::uint64_t> droppedTotal {0};
    net::Liveness liveness;
    std::thread thread;
    // Held while an event is queued and observed, or the observer changed:
    // the observer sees the file's order.
    PiMutex observerMutex;
    LinkHistory::Observer observer;
    struct Held {
        timespec when;
        std::string link;
        std::string text;
    };
    std::deque<Held> held; // until the first observer
    bool holding = true;

    // The writer's own.
    void writeBatch(std::uint64_t begin, std::uint64_t end, std::uint64_t drops, std::uint64_t dropAt,
                    const timespec& dropTime);
    void writeEvent(const timespec& when, const char* link, const std::string& text, Level level);
    void appendLine(const std::string& line);
    bool writeAll(const char* data, std::size_t size);
    void openIfClosed();
    void rotate();
    void fail(const char* what, int error);
    void closeFile();

    const std::string path;
    const std::string rotated;
    bool systemLog; // the writer clears it where no system log runs
    int fd = -1;
    bool regularFile = false;
    std::int64_t size = 0;
    bool partialLine = false;     // a failed write left half a line behind
    std::uint64_t lost = 0;       // lines that found no writable file
    std::string lostReason;
    bool failureReported = false; // once on stderr per spell of failures
    bool rotationBroken = false;
    std::string scratch;          // the text with line breaks replaced
};

LinkHistory::State::State(const QString& p, bool log, std::size_t capacity)
    : ring(capacity > 0 ? capacity : 1)
    , path(QFile::encodeName(p).toStdString())
    , rotated(QFile::encodeName(LinkHistory::rotatedPath(p)).toStdString())
    , systemLog(log)
{
    pthread_cond_init(&wake, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&progress, &attr);
    pthread_condattr_destroy(&attr);
    for (Entry& e : ring)
        e.text.reserve(ReservedText);
    scratch.reserve(MaxText + 64);
    // Under the mutex: a question asked between the writer's look at it
    // and its wait would otherwise be missed.
    liveness.setNudge([this] {
        { std::lock_guard<PiMutex> lock(mutex); }
        pthread_cond_signal(&wake);
    });
}

LinkHistory::State::~State()
{
    pthread_cond_destroy(&wake);
    pthread_cond_destroy(&progress);
}

void LinkHistory::State::push(const timespec& now, const char* link, const std::string& text, Level level)
{
    {
        std::lock_guard<PiMutex> lock(mutex);
        if (tail - head >= ring.size()) {
            if (pendingDrops++ == 0) {
                dropSeq = tail;
                dropWhen = now;
            }
            droppedTotal.fetch_add(1, std::memory_order_relaxed);
        } else {
            Entry& e = ring[tail % ring.size()];
            e.when = now;
            std::strncpy(e.link, link ? link : "", LinkChars - 1);
            e.text.assign(text, 0, MaxText);
            e.level = level;
            ++tail;
        }
    }
    pthread_cond_signal(&wake);
}

void LinkHistory::State::run()
{
    // Signals belong to the threads that handle them; a broken pipe (a FIFO
    // as the history file) is then only an error of the write.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "linkhistory");
    // Never real-time, even when created by a real-time thread: the disk
    // must not compete with the links.
    if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) {
        sched_param normal {};
        sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    // Only where a system log runs; without one, every syslog() call would
    // open and close a socket again. Connected once, here.
    struct stat devLog {};
    systemLog = systemLog && ::stat("/dev/log", &devLog) == 0 && S_ISSOCK(devLog.st_mode);
    if (systemLog)
        openlog("ombrixYaskawaInterface", LOG_PID | LOG_NDELAY, LOG_USER);
    net::Liveness::Running running(liveness);

    for (;;) {
        mutex.lock();
        for (;;) {
            if (liveness.asked())
                liveness.answer();
            if (head != tail || pendingDrops != 0 || stop)
                break;
            pthread_cond_wait(&wake, mutex.native_handle());
        }
        if (head == tail && pendingDrops == 0) { // stopped and drained
            mutex.unlock();
            break;
        }
        const std::uint64_t begin = head, end = tail;
        const std::uint64_t drops = pendingDrops, dropAt = dropSeq;
        const timespec dropTime = dropWhen;
        pendingDrops = 0;
        writerBusy = true;
        mutex.unlock();

        writeBatch(begin, end, drops, dropAt, dropTime);

        mutex.lock();
        head = end;
        writerBusy = false;
        pthread_cond_broadcast(&progress);
        mutex.unlock();
    }

    closeFile();
    std::lock_guard<PiMutex> lock(mutex);
    finished = true;
    pthread_cond_broadcast(&progress);
}

void LinkHistory::State::writeBatch(std::uint64_t begin, std::uint64_t end, std::uint64_t drops,
                                    std::uint64_t dropAt, const timespec& dropTime)
{
    openIfClosed();
    auto dropLine = [&] {
        writeEvent(dropTime, "bridge",
             std::to_string(drops) + " link events dropped: the history writer fell behind",
             Level::Warning);
    };
    for (std::uint64_t seq = begin; seq < end; ++seq) {
        if (drops > 0 && seq == dropAt)
            dropLine();
        const Entry& e = ring[seq % ring.size()];
        writeEvent(e.when, e.link, e.text, e.level);
    }
    if (drops > 0 && dropAt >= end)
        dropLine();
}

void LinkHistory::State::writeEvent(const timespec& when, const char* link, const std::string& text, Level level)
{
    scratch.assign(text);
    for (char& c : scratch) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    appendLine(LinkHistory::timeStamp(when) + ' ' + link + ' ' + scratch + '\n');
    if (systemLog)
        syslog(LOG_USER | (level == Level::Warning ? LOG_WARNING : LOG_INFO), "%s %s", link, scratch.c_str());
}

void LinkHistory::State::appendLine(const std::string& line)
{
    if (fd >= 0 && regularFile && !rotationBroken && size > 0
        && size + std::int64_t(line.size()) > LinkHistory::RotateBytes)
        rotate();
    if (fd < 0) {
        ++lost;
        return;
    }
    if (lost > 0) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const std::string note = LinkHistory::timeStamp(now) + " bridge " + std::to_string(lost)
            + " link history lines lost: " + lostReason + '\n';
        if (!writeAll(note.data(), note.size())) {
            ++lost;
            return;
        }
        lost = 0;
    }
    if (!writeAll(line.data(), line.size()))
        ++lost;
    else
        failureReported = false;
}

bool LinkHistory::State::writeAll(const char* data, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, data + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            partialLine = partialLine || done > 0;
            fail("write", n < 0 ? errno : EIO);
            return false;
        }
        done += std::size_t(n);
        size += n;
    }
    return true;
}

void LinkHistory::State::openIfClosed()
{
    if (fd >= 0)
        return;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail("open", errno);
        return;
    }
    struct stat st {};
    regularFile = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    size = regularFile ? std::int64_t(st.st_size) : 0;
    if (partialLine && writeAll("\n", 1))
        partialLine = false;
}

void LinkHistory::State::rotate()
{
    closeFile();
    // rename replaces an older ".1" in one step.
    if (::rename(path.c_str(), rotated.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        std::fprintf(stderr, "Link history: cannot rotate %s to %s (%s); it goes on growing\n", path.c_str(),
                     rotated.c_str(), errnoText(error).c_str());
        rotationBroken = true;
    }
    openIfClosed();
}

void LinkHistory::State::fail(const char* what, int error)
{
    lostReason = std::string(what) + " " + path + ": " + errnoText(error);
    if (!failureReported) {
        std::fprintf(stderr, "Link history: cannot %s; events are lost until it can be written again\n",
                     lostReason.c_str());
        failureReported = true;
    }
    closeFile();
}

void LinkHistory::State::closeFile()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

LinkHistory::LinkHistory(const QString& path, bool systemLog, std::size_t capacity)
    : m_state(std::make_shared<State>(path, systemLog, capacity))
{
    // The thread keeps the state alive: a writer stuck on the disk past the
    // destructor's limit is left behind safely.
    std::shared_ptr<State> state = m_state;
    // The time zone is read before the writer exists: its local times and
    // any other thread's (Qt's dates) then find it read and change nothing.
    tzset();
    m_state->thread = std::thread([state] { state->run(); });
}

LinkHistory::~LinkHistory()
{
    State& s = *m_state;
    bool finished;
    {
        std::lock_guard<PiMutex> lock(s.mutex);
        s.stop = true;
        pthread_cond_signal(&s.wake);
        const timespec deadline = deadlineIn(DrainLimitMs);
        while (!s.finished) {
            if (pthread_cond_timedwait(&s.progress, s.mutex.native_handle(), &deadline) == ETIMEDOUT)
                break;
        }
        finished = s.finished;
    }
    if (finished) {
        s.thread.join();
    } else {
        std::fprintf(stderr, "Link history: the writer did not finish within %d ms; left behind\n", DrainLimitMs);
        s.thread.detach();
    }
}

void LinkHistory::record(const char* link, const std::string& text, Level level)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    State& s = *m_state;
    std::lock_guard<PiMutex> lock(s.observerMutex);
    s.push(now, link, text, level);
    if (s.observer)
        s.observer(now, link, text);
    else if (s.holding && s.held.size() < HeldForObserver)
        s.held.push_back({now, link ? link : "", text});
}

void LinkHistory::setObserver(Observer observer)
{
    State& s = *m_state;
    std::lock_guard<PiMutex> lock(s.observerMutex);
    if (observer) {
        for (const State::Held& h : s.held)
            observer(h.when, h.link.c_str(), h.text);
    }
    std::deque<State::Held>().swap(s.held);
    s.holding = false;
    s.observer = std::move(observer);
}

bool LinkHistory::flush(int timeoutMs)
{
    State& s = *m_state;
    std::lock_guard<PiMutex> lock(s.mutex);
    const std::uint64_t target = s.tail;
    const timespec deadline = deadlineIn(timeoutMs);
    while (!s.finished && (s.head < target || s.pendingDrops > 0 || s.writerBusy)) {
        if (pthread_cond_timedwait(&s.progress, s.mutex.native_handle(), &deadline) == ETIMEDOUT)
            return false;
    }
    return true;
}

net::Liveness& LinkHistory::liveness()
{
    return m_state->liveness;
}

std::uint64_t LinkHistory::dropped() const
{
    return m_state->droppedTotal.load(std::memory_order_relaxed);
}

QString LinkHistory::rotatedPath(const QString& path)
{
    const int slash = path.lastIndexOf('/');
    const int dot = path.lastIndexOf('.');
    if (dot <= slash + 1) // no extension (a leading dot names a hidden file)
        return path + ".1";
    return path.left(dot) + ".1" + path.mid(dot);
}

std::string LinkHistory::timeStamp(const timespec& when)
{
    const time_t seconds = when.tv_sec;
    struct tm local {};
    localtime_r(&seconds, &local);
    long offset = local.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char text[128]; // room for any int the compiler can imagine
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  long(when.tv_nsec / 1000000), sign, offset / 3600, (offset % 3600) / 60);
    return text;
}
