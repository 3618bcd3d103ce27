// The link history: line format and time stamps, order under concurrency,
// history kept across restarts, rotation at 1 MiB, unwritable files and a
// writer that falls behind.
#include "linkhistory.h"
#include "realtime.h" // priorities

#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An unreadable or missing file gives an empty list, so the caller sees it as a wrong line count
// rather than as an error of its own.
QStringList readLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    // Splitting "a\n" at the newline gives "a" and an empty string; the empty end is dropped so
    // that the count is that of finished lines. One entry at most goes, so a blank line before it
    // would still count.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The text after "<time stamp> ".
QString withoutTime(const QString& line)
{
    // A line without a space comes back whole: indexOf() gives -1, and mid(0) is the full text.
    return line.mid(line.indexOf(' ') + 1);
}

QStringList withoutTimes(const QStringList& lines)
{
    QStringList result;
    for (const QString& line : lines)
        result << withoutTime(line);
    return result;
}

// Reads a FIFO until the writer closes it, for at most timeoutMs.
QByteArray drainFifo(int fd, int timeoutMs)
{
    QByteArray data;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        pollfd p {fd, POLLIN, 0};
        // The wait is at least 1 ms, so that a deadline about to pass does not turn the loop into
        // a busy spin. A timeout and an interrupted poll both go round again, and the deadline
        // ends the loop. A hang-up is reported without being asked for; read() then returns 0.
        if (::poll(&p, 1, int(qMax<qint64>(1, deadline.remainingTime()))) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // EAGAIN means that the writer still has its end open but has nothing ready, so the loop
        // goes on. What was read before an end or an error is kept.
        if (n > 0)
            data.append(buffer, int(n));
        else if (n == 0 || errno != EAGAIN)
            break; // EOF: the writer closed its end
    }
    return data;
}

// Finds this process's threads named "linkhistory" through /proc. The kernel ends the name in comm
// with a newline, hence the trim. A thread that ends between the listing and the open is passed
// over, as its file no longer opens.
std::set<pid_t> writerThreads()
{
    std::set<pid_t> tids;
    const QDir tasks("/proc/self/task");
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + "/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "linkhistory")
            tids.insert(tid.toInt());
    }
    return tids;
}

// Matches "2026-12-16T21:04:05.123+00:00 robot connected": three digits of milliseconds, a signed
// offset (a "Z" fails), one of the four links, then text that starts with something other than
// white space.
const QRegularExpression linePattern(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (bridge|robot|command|data) \S.*$)");

} // namespace

// Qt Test calls init() and cleanup() around each test, and for a test with a _data function around
// each of its rows. The folder is shared by all of them, so a test that leaves more behind than
// the two files init() removes has to clear it away itself.
class tst_LinkHistory : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void timeStamp_data();
    void timeStamp();
    void rotatedPath_data();
    void rotatedPath();
    void linesCarryTimeLinkAndText();
    void eachThreadKeepsItsOrder();
    void observerGetsTheLinesFromTheStart_data();
    void observerGetsTheLinesFromTheStart();
    void historyKeptAcrossRestart();
    void rotatesBeforeOneMebibyte();
    void unwritableFile_data();
    void unwritableFile();
    void writesAgainOnceWritableAndCountsLostLines();
    void fullQueueDropsAndCounts();
    void stuckWriterDoesNotHoldUpDestruction();
    void writerNeverRunsRealTime();

private:
    // Lives as long as the test object; the destructor removes the folder with all that is left in
    // it.
    QTemporaryDir m_dir;
    QByteArray m_savedTz;
    // qgetenv() gives an empty value both for an unset TZ and for an empty one; this tells the two
    // apart when cleanup() restores it.
    bool m_hadTz = false;
    QString path() const { return m_dir.filePath("LinkHistory.txt"); }
};

void tst_LinkHistory::init()
{
    QVERIFY(m_dir.isValid());
    // Histories are appended to, so a file left by the test before would add to the line counts of
    // the next one. This removes files but not a folder of that name.
    QFile::remove(path());
    QFile::remove(LinkHistory::rotatedPath(path()));
    m_hadTz = qEnvironmentVariableIsSet("TZ");
    m_savedTz = qgetenv("TZ");
}

void tst_LinkHistory::cleanup()
{
    // An empty TZ is not the same as none: the C library takes the first as UTC and the second as
    // the system's own zone.
    if (m_hadTz)
        qputenv("TZ", m_savedTz);
    else
        qunsetenv("TZ");
    // Changing the variable alone does not reach the C library's zone state; tzset() reads it
    // again.
    tzset();
}

void tst_LinkHistory::timeStamp_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<int>("nanoseconds");
    QTest::addColumn<QString>("expected");

    // In these POSIX rules the sign counts hours west of Greenwich, so CET-1 is one hour ahead of
    // UTC. M3.5.0 is the last Sunday in March, at 02:00 when no time is given, and M10.5.0/3 the
    // last one in October at 03:00. Spelling the rules out makes the test independent of an
    // installed zone database.
    const QByteArray berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
    const QByteArray newYork = "EST5EDT,M3.2.0,M11.1.0";
    // 123456789 ns shows as .123: the digits beyond the milliseconds are cut.
    QTest::newRow("UTC is +00:00, never Z") << QByteArray("UTC0") << 1797455045LL << 123456789
                                            << "2026-12-16T21:04:05.123+00:00";
    QTest::newRow("Berlin winter") << berlin << 1797455045LL << 123000000 << "2026-12-16T22:04:05.123+01:00";
    QTest::newRow("Berlin summer") << berlin << 1782907200LL << 0 << "2026-07-01T14:00:00.000+02:00";
    // Rounding 999999999 ns up would give the next second, which here lies beyond the change and
    // would show 03:00 with another offset.
    QTest::newRow("last ms before the spring change") << berlin << 1774745999LL << 999999999
                                                      << "2026-03-29T01:59:59.999+01:00";
    QTest::newRow("first ms after the spring change") << berlin << 1774746000LL << 0
                                                      << "2026-03-29T03:00:00.000+02:00";
    // 5000000 ns has to come out as .005, with its leading zeros.
    QTest::newRow("negative offset, summer") << newYork << 1793512799LL << 5000000
                                             << "2026-11-01T01:59:59.005-04:00";
    // One second after the row before, the clock reads an hour less. The two times of that hour
    // differ only in their offset, -04:00 and then -05:00.
    QTest::newRow("negative offset, same hour again in winter")
        << newYork << 1793512800LL << 0 << "2026-11-01T01:00:00.000-05:00";
    // 21:04:05 UTC plus 5:30 passes midnight, so the date moves on as well.
    QTest::newRow("half-hour offset") << QByteArray("IST-5:30") << 1797455045LL << 0
                                      << "2026-12-17T02:34:05.000+05:30";
}

void tst_LinkHistory::timeStamp()
{
    QFETCH(QByteArray, tz);
    QFETCH(qint64, seconds);
    QFETCH(int, nanoseconds);
    QFETCH(QString, expected);

    qputenv("TZ", tz);
    // Needed after each change of TZ: localtime_r() is not required to look at the variable
    // itself.
    tzset();
    timespec when {};
    when.tv_sec = time_t(seconds);
    when.tv_nsec = nanoseconds;
    QCOMPARE(QString::fromStdString(LinkHistory::timeStamp(when)), expected);
}

void tst_LinkHistory::rotatedPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("text file") << "/opt/b/bin/LinkHistory.txt" << "/opt/b/bin/LinkHistory.1.txt";
    QTest::newRow("no extension") << "/opt/b/bin/history" << "/opt/b/bin/history.1";
    // Only a dot in the file's own name starts an extension; the one in "b.d" must not draw the
    // ".1" into the folder name.
    QTest::newRow("dot in a folder only") << "/opt/b.d/history" << "/opt/b.d/history.1";
    // A leading dot belongs to the name, so ".history" counts as having no extension and gets ".1"
    // at its end.
    QTest::newRow("hidden file") << "/opt/b/.history" << "/opt/b/.history.1";
}

void tst_LinkHistory::rotatedPath()
{
    // The fetched column hides the member function path() within this test.
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(LinkHistory::rotatedPath(path), expected);
}

void tst_LinkHistory::linesCarryTimeLinkAndText()
{
    // A zone with an offset above zero both in winter and in summer, so the check below holds on
    // whatever day the test runs.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    {
        LinkHistory history(path(), false);
        history.record("bridge", "started, version 2.0.1");
        history.record("robot", "connected 127.0.0.1:40112");
        // The newline in this text must be written as a space. Left as it is, it would make five
        // lines of four records, the last of them without a time stamp.
        history.record("command", "lost: peer closed\nthe connection", LinkHistory::Level::Warning);
        history.record("data", "connected");
        QVERIFY(history.flush());
    }
    const QStringList lines = readLines(path());
    QCOMPARE(lines.size(), 4);
    for (const QString& line : lines) {
        // The date and time up to the milliseconds take 23 characters, so the offset is the six
        // from position 23. The order check further down compares the first 23 as text, which
        // works because every field has a fixed width.
        QVERIFY2(linePattern.match(line).hasMatch(), qPrintable(line));
        // Local time of this zone: the offset is +01:00 or +02:00.
        QVERIFY2(line.mid(23, 6) == "+01:00" || line.mid(23, 6) == "+02:00", qPrintable(line));
    }
    QCOMPARE(withoutTimes(lines), QStringList({"bridge started, version 2.0.1", "robot connected 127.0.0.1:40112",
                                               "command lost: peer closed the connection", "data connected"}));
    // The time stamps never go backwards within one thread.
    for (int i = 1; i < lines.size(); ++i)
        QVERIFY(lines[i - 1].left(23) <= lines[i].left(23));
}

void tst_LinkHistory::eachThreadKeepsItsOrder()
{
    constexpr int threads = 4, perThread = 400;
    std::uint64_t dropped = 0;
    {
        // Room for all 1600 lines at once, so that nothing may be dropped even if the writer gets
        // no time until the workers have finished.
        LinkHistory history(path(), false, threads * perThread);
        std::atomic<int> ready {0};
        std::vector<std::thread> workers;
        const char* links[threads] = {"robot", "command", "data", "bridge"};
        for (int t = 0; t < threads; ++t) {
            // Everything is captured by reference except t: the loop goes on changing it while the
            // thread starts.
            workers.emplace_back([&, t] {
                ++ready;
                while (ready.load() < threads) // start together, so they interleave
                    std::this_thread::yield();
                for (int i = 0; i < perThread; ++i)
                    history.record(links[t], "event " + std::to_string(i));
            });
        }
        // All workers are joined before the first check that can leave the function, since
        // destroying a thread that is still joinable ends the program.
        for (std::thread& w : workers)
            w.join();
        QVERIFY(history.flush());
        // Copied out because the history is gone by the time it is compared.
        dropped = history.dropped();
    }
    QCOMPARE(dropped, std::uint64_t(0));

    const QStringList lines = readLines(path());
    QCOMPARE(lines.size(), threads * perThread);
    // The next event number expected on each link; a link not seen yet starts at 0. Each link
    // belongs to one thread, so its numbers must rise by one however the four links are mixed in
    // the file.
    QHash<QString, int> next;
    for (const QString& line : lines) {
        QVERIFY2(linePattern.match(line).hasMatch(), qPrintable(line));
        const QStringList parts = withoutTime(line).split(' ');
        // "robot event 17" has three parts: the link, the word and the number.
        QCOMPARE(parts.size(), 3);
        QCOMPARE(parts[2].toInt(), next[parts[0]]);
        next[parts[0]] += 1;
    }
    for (int n : next)
        QCOMPARE(n, perThread);
}

void tst_LinkHistory::observerGetsTheLinesFromTheStart_data()
{
    QTest::addColumn<int>("before");        // lines recorded before the observer is set
    QTest::addColumn<bool>("emptyFirst");   // an empty observer is set first
    QTest::addColumn<int>("handed");        // of them, handed to the observer
    // Taken from the class, so the rows stay on both sides of its limit if that changes.
    const int bound = int(LinkHistory::HeldForObserver);
    QTest::newRow("none before") << 0 << false << 0;
    QTest::newRow("the start's lines, in order") << 5 << false << 5;
    // With seven more than are held, "early 0" up to the limit is expected, so it is the newest
    // lines that the observer misses.
    QTest::newRow("more than are held: the first ones") << bound + 7 << false << bound;
    // Setting an empty observer gives up the held lines for good: the real observer set after it
    // starts with "late".
    QTest::newRow("let go by an empty observer") << 5 << true << 0;
}

void tst_LinkHistory::observerGetsTheLinesFromTheStart()
{
    QFETCH(int, before);
    QFETCH(bool, emptyFirst);
    QFETCH(int, handed);
    // The queue has to hold all the lines of the largest row, since the last check expects each of
    // them in the file.
    LinkHistory history(path(), false, 2048);
    for (int i = 0; i < before; ++i)
        history.record("bridge", "early " + std::to_string(i));
    if (emptyFirst)
        history.setObserver(nullptr);
    // These three are destroyed before the history, which is declared above them, while the
    // observer refers to them. It is therefore taken off again before the first check that can
    // return.
    QStringList seen;
    timespec last {};
    bool ordered = true;
    history.setObserver([&](const timespec& when, const char* link, const std::string& text) {
        // Seconds decide first and nanoseconds on a tie; equal times pass. One step back leaves
        // the flag false for the rest of the run.
        ordered = ordered && (when.tv_sec > last.tv_sec || (when.tv_sec == last.tv_sec && when.tv_nsec >= last.tv_nsec));
        last = when;
        seen << QString("%1 %2").arg(link, QString::fromStdString(text));
    });
    history.record("robot", "late");
    // There is no flush before this, so "late" must have reached the observer by the time this
    // call is done.
    history.setObserver(nullptr);
    history.record("robot", "unseen");

    QStringList expected;
    for (int i = 0; i < handed; ++i)
        expected << QString("bridge early %1").arg(i);
    expected << "robot late";
    QCOMPARE(seen, expected);
    QVERIFY(ordered);
    // The file has every line, whatever the observer was handed.
    QVERIFY(history.flush());
    // The two more are "late" and "unseen": with 5 early lines the file has 7.
    QCOMPARE(readLines(path()).size(), before + 2);
}

void tst_LinkHistory::historyKeptAcrossRestart()
{
    {
        LinkHistory first(path(), false);
        first.record("bridge", "started");
        first.record("robot", "connected 127.0.0.1:40112");
        // No flush: the destructor writes what is queued.
    }
    {
        // Opens the same file again and must append: were it emptied here, one line would be left
        // instead of three.
        LinkHistory second(path(), false);
        second.record("bridge", "started");
    }
    QCOMPARE(withoutTimes(readLines(path())),
             QStringList({"bridge started", "robot connected 127.0.0.1:40112", "bridge started"}));
}

void tst_LinkHistory::rotatesBeforeOneMebibyte()
{
    // A history 100 bytes short of the limit, and an older rotated one.
    const QByteArray filler = QByteArray(99, 'x') + '\n';
    QByteArray seeded;
    // Whole lines of 100 bytes are added until the size is reached or passed, and the surplus is
    // cut off. The last byte then becomes a newline again, so that the first recorded line does
    // not run on from a cut one.
    while (seeded.size() < LinkHistory::RotateBytes - 100)
        seeded += filler;
    seeded.truncate(int(LinkHistory::RotateBytes - 100));
    seeded[seeded.size() - 1] = '\n';
    {
        QFile current(path());
        QVERIFY(current.open(QIODevice::WriteOnly));
        current.write(seeded);
        QFile older(LinkHistory::rotatedPath(path()));
        QVERIFY(older.open(QIODevice::WriteOnly));
        older.write("the oldest history\n");
    }

    // Each line is 44 bytes: two still fit, the third starts a new file.
    {
        // A line is 29 bytes of time stamp, a space, 13 of "robot event 1" and the newline, 44 in
        // all. Two take 88 of the 100 bytes left; a third would need 132.
        LinkHistory history(path(), false);
        for (const char* text : {"event 1", "event 2", "event 3", "event 4"})
            history.record("robot", text);
        QVERIFY(history.flush());
    }

    QFile rotated(LinkHistory::rotatedPath(path()));
    QVERIFY(rotated.open(QIODevice::ReadOnly));
    const QByteArray old = rotated.readAll();
    // The check for room comes before the write, so the rotated file may reach the limit but not
    // pass it.
    QVERIFY(old.size() <= LinkHistory::RotateBytes);
    QVERIFY2(old.startsWith(seeded), "the older lines moved to the .1 file");
    // One rotated file is kept: the new one takes the place of the older one.
    QVERIFY(!old.contains("the oldest history"));
    QCOMPARE(withoutTimes(QString::fromUtf8(old.mid(seeded.size())).split('\n', Qt::SkipEmptyParts)),
             QStringList({"robot event 1", "robot event 2"}));
    QCOMPARE(withoutTimes(readLines(path())), QStringList({"robot event 3", "robot event 4"}));
}

void tst_LinkHistory::unwritableFile_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("path is a folder") << "folder";
    QTest::newRow("folder missing") << "missing";
    // This device opens normally and fails each write with "no space left", so it tests the write
    // where the other two rows test the open.
    QTest::newRow("disk full") << "/dev/full";
}

void tst_LinkHistory::unwritableFile()
{
    QFETCH(QString, where);
    QString target = where;
    if (where == "folder") {
        target = path();
        QVERIFY(QDir().mkpath(target));
    } else if (where == "missing") {
        // The parent folder is not made here, and the last check makes sure that the history did
        // not make it either.
        target = m_dir.filePath("not-there/LinkHistory.txt");
    } else if (!QFileInfo::exists(where)) {
        QSKIP("no /dev/full here");
    }
    // Root writes into read-only folders, so the faults are ones that stop
    // root too.
    {
        LinkHistory history(target, false);
        for (int i = 0; i < 50; ++i)
            history.record("robot", "connected 127.0.0.1:" + std::to_string(40000 + i));
        // Must succeed although nothing could be stored: flush() tells that the queue was worked
        // off, not that the lines are on the disk.
        QVERIFY(history.flush());
        // One more record after the failures, left to the destructor, which has to cope with the
        // same fault.
        history.record("bridge", "stopped: window closed");
    }
    if (where == "folder") {
        QVERIFY(QFileInfo(target).isDir());
        // init() cannot remove a folder with QFile::remove(), so it would stand in the way of the
        // tests that follow.
        QDir(target).removeRecursively();
    }
    QVERIFY(!QFileInfo::exists(m_dir.filePath("not-there")));
}

void tst_LinkHistory::writesAgainOnceWritableAndCountsLostLines()
{
    const QString folder = m_dir.filePath("later");
    const QString target = folder + "/LinkHistory.txt";
    LinkHistory history(target, false);
    history.record("robot", "connected 127.0.0.1:40112");
    history.record("robot", "disconnected: peer closed");
    // Makes sure that both lines were tried and lost before the folder exists; otherwise they
    // could still be written.
    QVERIFY(history.flush());
    QVERIFY(QDir().mkpath(folder));
    history.record("command", "connected");
    // The same object has to try the open again with the new line; nothing tells it that the
    // folder is there now.
    QVERIFY(history.flush());

    const QStringList lines = withoutTimes(readLines(target));
    QCOMPARE(lines.size(), 2);
    // The loss is reported in front of the first line that gets through, with the count and the
    // reason of the failed open.
    QVERIFY2(lines[0].startsWith("bridge 2 link history lines lost: open "), qPrintable(lines[0]));
    QVERIFY2(lines[0].contains("No such file or directory"), qPrintable(lines[0]));
    QCOMPARE(lines[1], QString("command connected"));
    QDir(folder).removeRecursively();
}

void tst_LinkHistory::fullQueueDropsAndCounts()
{
    // A FIFO without a reader holds the writer in open(): the disk hangs.
    const QString fifo = m_dir.filePath("stalled.txt");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    constexpr std::size_t capacity = 8;
    // Declared outside the block because the read end must stay open while the destructor still
    // writes "after".
    int reader = -1;
    {
        LinkHistory history(fifo, false, capacity);
        // Of 20 records 8 are kept and 12 dropped. The count is checked exactly, so lines the
        // writer has already taken must go on counting against the capacity while it hangs.
        for (int i = 0; i < 20; ++i)
            history.record("data", "record " + std::to_string(i));
        // Everything beyond the queue was dropped; nothing waited.
        QCOMPARE(history.dropped(), std::uint64_t(20 - capacity));

        // With O_NONBLOCK this open returns at once, and having a reader frees the writer from its
        // own open().
        reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        QVERIFY(history.flush());
        history.record("data", "after");
    }
    // By now the history is destroyed and the writer has closed its end, so the read finishes at
    // the end of the data and not at the timeout.
    const QByteArray data = drainFifo(reader, 10000);
    ::close(reader);

    // The writer may have taken a batch while events were still being
    // dropped: the count then stands in more than one line, each where its
    // drops happened, all of them before "after".
    static const QRegularExpression dropLine("^bridge (\\d+) link events dropped: the history writer fell behind$");
    QStringList events;
    int dropped = 0;
    int lastDropLine = -1;
    const QStringList lines = withoutTimes(QString::fromUtf8(data).split('\n', Qt::SkipEmptyParts));
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = dropLine.match(lines[i]);
        if (m.hasMatch()) {
            // The parts add up to 12 in whatever way the drops were spread over the lines.
            dropped += m.captured(1).toInt();
            lastDropLine = i;
        } else {
            events << lines[i];
        }
    }
    QStringList expected;
    // The oldest records are the ones kept, 0 to 7: a full queue turns the new line away.
    for (std::size_t i = 0; i < capacity; ++i)
        expected << QString("data record %1").arg(i);
    expected << "data after";
    QCOMPARE(events, expected);
    QCOMPARE(dropped, 12);
    QVERIFY2(lastDropLine >= 0 && lastDropLine < lines.indexOf("data after"), qPrintable(lines.join('\n')));
}

void tst_LinkHistory::stuckWriterDoesNotHoldUpDestruction()
{
    const QString fifo = m_dir.filePath("never-read.txt");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    {
        // Held by pointer so that the destruction can be placed before the reader opens the FIFO.
        auto history = std::make_unique<LinkHistory>(fifo, false);
        history->record("bridge", "stopped: signal");
        // The writer is still waiting in open(), so the flush has to give up after 50 ms and say
        // so.
        QVERIFY(!history->flush(50));
        history.reset(); // gives up after its drain limit and leaves the writer behind
    }
    // The writer left behind still finishes: it writes its line and closes.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    // The object no longer exists when this line is written, so what the writer works with must
    // outlive it.
    const QByteArray data = drainFifo(reader, 10000);
    ::close(reader);
    QCOMPARE(withoutTimes(QString::fromUtf8(data).split('\n', Qt::SkipEmptyParts)),
             QStringList({"bridge stopped: signal"}));
}

void tst_LinkHistory::writerNeverRunsRealTime()
{
    // Taken first, so that the new writer can be told from threads of that name that were there
    // already.
    const std::set<pid_t> before = writerThreads();
    std::unique_ptr<LinkHistory> history;
    // A plain bool will do: the thread sets it and join() comes before it is read.
    bool fifo = false;
    // Made by a real-time thread without reset-on-fork (a bridge started
    // under chrt, or by a unit with CPUSchedulingPolicy=): a new thread would
    // inherit its policy.
    std::thread creator([&] {
        sched_param param {};
        param.sched_priority = realtime::RobotPriority;
        // Applies to the calling thread, and fails without the right to real-time scheduling; the
        // test is then skipped.
        fifo = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
        history = std::make_unique<LinkHistory>(path(), false);
        history->record("robot", "connected 127.0.0.1:40112");
    });
    creator.join();
    if (!fifo)
        QSKIP("real-time priority not granted here");
    // A flush that succeeds shows that the writer is running, before it is looked for by name.
    QVERIFY(history->flush());

    pid_t writer = 0;
    for (pid_t tid : writerThreads()) {
        if (!before.count(tid))
            writer = tid;
    }
    QVERIFY(writer != 0);
    // The kernel may report the reset-on-fork flag together with the policy, so it is masked out
    // before the comparison.
    QCOMPARE(sched_getscheduler(writer) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
}

QTEST_GUILESS_MAIN(tst_LinkHistory)
#include "tst_linkhistory.moc"
