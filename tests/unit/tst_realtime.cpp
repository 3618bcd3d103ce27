// Real-time priority and memory locking: the choices as tables, and the real
// kernel's answer in this process and in children whose limits and
// capabilities are cut with prlimit and setpriv.
#include "realtime.h"

#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using realtime::MemoryLock;

// Lets MemoryLock be a column type in chooseMemoryLock_data. The macro has to stand outside any
// namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(MemoryLock)

namespace {

// Limits are held as qulonglong, a type Qt Test knows as a column, and are cast back to rlim_t at
// the call.
constexpr qulonglong Unlimited = qulonglong(RLIM_INFINITY);
constexpr qulonglong MiB = 1024 * 1024;

// The effective priority field of /proc/<tid>/stat: 20 at nice 0, -1 - p
// while running (or boosted) at real-time priority p.
int effectivePriority(pid_t tid)
{
    // The effective value is read from /proc because sched_getparam reports only a thread's own
    // priority, not one lent to it. If the file cannot be read the result is 0, which never equals
    // -1 - p for a real-time priority, so a failed read cannot pass for a boost.
    QFile stat(QString("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Fields after the command name; the third field of the file comes first.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Index 0 is the file's third field, so index 15 is the 18th, the priority. Cutting at the
    // last bracket keeps the count right even if the command name contains blanks or brackets.
    return fields.size() > 15 ? fields[15].toInt() : 0;
}

bool sanitizerBuild()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// Child modes of this binary, run under prlimit and setpriv.
//   --child raise <wanted>   asks in a new thread, prints what it got
//   --child memlock <MiB>    locks what it may, then allocates and touches
int childMain(const char* mode, int argument)
{
    // Prints what the grant claims next to what the kernel reports for the same thread (0 means
    // the caller), so that the test can compare them. Each line is key=value, the form runChild()
    // reads.
    if (std::strcmp(mode, "raise") == 0) {
        std::thread worker([argument] {
            const realtime::Grant grant = realtime::raiseThisThread(argument);
            sched_param param {};
            sched_getparam(0, &param);
            std::printf("granted=%d\npriority=%d\npolicy=%d\nkernelPriority=%d\ntext=%s\n", grant.granted ? 1 : 0,
                        grant.priority, sched_getscheduler(0), param.sched_priority, grant.text.c_str());
        });
        worker.join();
        return 0;
    }
    if (std::strcmp(mode, "memlock") == 0) {
        std::printf("text=%s\n", realtime::lockMemory().c_str());
        // Flushed before the allocation, so that the text still reaches the test if the process
        // dies while allocating.
        std::fflush(stdout);
        const std::size_t bytes = std::size_t(argument) * MiB;
        char* block = static_cast<char*>(std::malloc(bytes));
        // Writing to the block makes the kernel supply its pages; malloc alone can succeed without
        // any memory behind it.
        if (block)
            std::memset(block, 1, bytes);
        std::printf("allocated=%d\n", block && block[bytes - 1] == 1 ? 1 : 0);
        std::free(block);
        return 0;
    }
    // An unknown mode ends with a code other than 0, which runChild() reports as not having run.
    return 2;
}

// The defaults describe a child that did not finish: ran is false and values is empty.
// limitRefused is kept apart because it leads to a skip, not to a failure.
struct ChildReport {
    bool ran = false;
    bool limitRefused = false;
    QMap<QString, QString> values;
    QString errors;
};

// Runs this binary's child mode behind prlimit (and setpriv when capability
// is named), as an operator's login without the grant would.
ChildReport runChild(const QStringList& prlimitArgs, const QString& dropCapability, const QStringList& childArgs)
{
    // For a limit of 20 this becomes: prlimit --rtprio=20 setpriv --inh-caps=-all
    // --bounding-set=-sys_nice -- binary --child raise 30. The limit is set first, while the
    // capabilities are still there. A root process regains on exec what its inheritable and
    // bounding sets hold, so the capability must leave both.
    QStringList args = prlimitArgs;
    if (!dropCapability.isEmpty())
        args << "setpriv" << "--inh-caps=-all" << "--bounding-set=-" + dropCapability;
    args << "--" << QCoreApplication::applicationFilePath() << "--child" << childArgs;
    QProcess child;
    child.start("prlimit", args);
    ChildReport report;
    // Also false when prlimit could not be started. The child is killed and waited for before the
    // QProcess is destroyed.
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished(5000);
        return report;
    }
    report.ran = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    report.errors = QString::fromLocal8Bit(child.readAllStandardError());
    // Raising a hard limit takes CAP_SYS_RESOURCE, which a container may lack.
    report.limitRefused = report.errors.contains("prlimit: failed to set");
    for (const QString& line : QString::fromLocal8Bit(child.readAllStandardOutput()).split('\n')) {
        // Splits at the first equals sign only, so a text may contain more of them. Lines without
        // a key, such as the empty one at the end, are left out.
        const int eq = line.indexOf('=');
        if (eq > 0)
            report.values[line.left(eq)] = line.mid(eq + 1);
    }
    return report;
}

// The tools and rights that the child tests need, or why they are skipped.
QString childTestsUnavailable()
{
    // An empty result means that the tests may run. Otherwise the text becomes the message of the
    // skip.
    if (geteuid() != 0)
        return "needs root, to drop a capability for the child";
    for (const char* tool : {"prlimit", "setpriv"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return QString("%1 missing (util-linux)").arg(tool);
    }
    return {};
}

} // namespace

// The two choose tests feed plain numbers to the rules and give the same result on any machine.
// The others ask the kernel, in threads of this process or in children, and skip where the machine
// does not grant what they need.
class tst_Realtime : public QObject
{
    Q_OBJECT

private slots:
    void choosePriority_data();
    void choosePriority();
    void chooseMemoryLock_data();
    void chooseMemoryLock();
    void piMutexInheritsTheWaitersPriority();
    void grantedThreadIsFifoAndItsChildrenAreNot();
    void withoutCapabilityTheLimitDecides_data();
    void withoutCapabilityTheLimitDecides();
    void memoryLockNeverStarvesLaterAllocations_data();
    void memoryLockNeverStarvesLaterAllocations();
};

void tst_Realtime::choosePriority_data()
{
    QTest::addColumn<int>("wanted");
    QTest::addColumn<qulonglong>("limit");
    QTest::addColumn<bool>("sysNice");
    QTest::addColumn<int>("expected");

    // With the capability the limit does not count, so 30 is given although the limit is 0.
    QTest::newRow("capability, limit 0") << 30 << 0ULL << true << 30;
    QTest::newRow("capability, never above 40") << 99 << Unlimited << true << 40;
    QTest::newRow("no capability, limit 0: nothing") << 30 << 0ULL << false << 0;
    // Without the capability the smallest of the wanted value, the limit and 40 wins: here min(30,
    // 20, 40) = 20, and for 99 wanted with a limit of 99 it is 40.
    QTest::newRow("no capability, limit below wanted") << 30 << 20ULL << false << 20;
    QTest::newRow("no capability, limit 1") << 25 << 1ULL << false << 1;
    QTest::newRow("no capability, limit above wanted") << 30 << 95ULL << false << 30;
    // The unlimited value is the largest number the type holds; it must not turn negative or small
    // on its way into the comparison.
    QTest::newRow("no capability, unlimited") << 20 << Unlimited << false << 20;
    QTest::newRow("limit 99 still stops at 40") << 99 << 99ULL << false << 40;
    QTest::newRow("nothing wanted") << 0 << Unlimited << true << 0;
}

void tst_Realtime::choosePriority()
{
    QFETCH(int, wanted);
    QFETCH(qulonglong, limit);
    QFETCH(bool, sysNice);
    QFETCH(int, expected);
    QCOMPARE(realtime::choosePriority(wanted, rlim_t(limit), sysNice), expected);
}

void tst_Realtime::chooseMemoryLock_data()
{
    QTest::addColumn<qulonglong>("limit");
    QTest::addColumn<bool>("ipcLock");
    QTest::addColumn<qulonglong>("mapped");
    QTest::addColumn<MemoryLock>("expected");

    // The capability lifts the limit, so 300 MiB may be locked although the limit is 8 MiB.
    QTest::newRow("CAP_IPC_LOCK") << 8 * MiB << true << 300 * MiB << MemoryLock::CurrentOnly;
    QTest::newRow("unlimited") << Unlimited << false << 300 * MiB << MemoryLock::CurrentOnly;
    QTest::newRow("Debian's 8 MiB, a Qt program") << 8 * MiB << false << 300 * MiB << MemoryLock::None;
    // Locking needs a limit of at least twice what is mapped: 32 of 64 MiB is just allowed, and 33
    // in the next row is not.
    QTest::newRow("mapped fills half the limit") << 64 * MiB << false << 32 * MiB << MemoryLock::CurrentOnly;
    QTest::newRow("mapped above half the limit") << 64 * MiB << false << 33 * MiB << MemoryLock::None;
    QTest::newRow("limit 0") << 0ULL << false << 1 * MiB << MemoryLock::None;
}

void tst_Realtime::chooseMemoryLock()
{
    QFETCH(qulonglong, limit);
    QFETCH(bool, ipcLock);
    QFETCH(qulonglong, mapped);
    QFETCH(MemoryLock, expected);
    QCOMPARE(realtime::chooseMemoryLock(rlim_t(limit), ipcLock, std::size_t(mapped)), expected);
}

void tst_Realtime::piMutexInheritsTheWaitersPriority()
{
    PiMutex mutex;
    QCOMPARE(mutex.protocol(), int(PTHREAD_PRIO_INHERIT));

    // This thread, of normal priority, holds the lock that a real-time
    // thread then waits for: the kernel must lend it the waiter's priority.
    const pid_t holder = pid_t(gettid());
    // Measured before the lock is contended, to compare with at the end.
    const int normal = effectivePriority(holder);
    // Taken before the waiter starts, so that the waiter is certain to find it held.
    std::unique_lock<PiMutex> held(mutex);
    // -1 means no answer yet, 0 refused, and anything above 0 is the priority granted.
    std::atomic<int> granted {-1};
    std::atomic<bool> gotLock {false};
    std::thread waiter([&] {
        const realtime::Grant grant = realtime::raiseThisThread(realtime::RobotPriority);
        granted = grant.granted ? grant.priority : 0;
        if (grant.granted) {
            std::lock_guard<PiMutex> lock(mutex);
            gotLock = true;
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(granted.load() >= 0, 10000);
    if (granted.load() == 0) {
        // The thread must be joined before QSKIP returns from the function, because destroying a
        // joinable std::thread ends the program.
        held.unlock();
        waiter.join();
        QSKIP("real-time priority not granted here");
    }
    // Polled, because the waiter publishes its grant before it blocks on the mutex. With 30
    // granted the holder's field must reach -31.
    QTRY_COMPARE_WITH_TIMEOUT(effectivePriority(holder), -1 - granted.load(), 10000);
    QVERIFY(!gotLock);
    held.unlock();
    waiter.join();
    QVERIFY(gotLock);
    // The loan ends with the unlock: this thread must not keep the raised priority.
    QCOMPARE(effectivePriority(holder), normal);
}

void tst_Realtime::grantedThreadIsFifoAndItsChildrenAreNot()
{
    realtime::Grant grant;
    // The worker writes these and this thread reads them only after join(), so they need no lock.
    // A childExit still at -1 means that fork or waitpid failed.
    int policy = -1, kernelPriority = -1, childExit = -1;
    std::thread worker([&] {
        grant = realtime::raiseThisThread(realtime::RobotPriority);
        policy = sched_getscheduler(0);
        sched_param param {};
        sched_getparam(0, &param);
        kernelPriority = param.sched_priority;
        // A program the bridge starts (the manual's viewer) must not be real-time.
        const pid_t child = fork();
        // The child leaves with _exit, so it does not run the test program's exit handlers or
        // write its buffered output a second time. The flag is masked out because the kernel
        // reports it together with the policy.
        if (child == 0)
            _exit((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER ? 0 : 1);
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
            childExit = WEXITSTATUS(status);
    });
    worker.join();

    // The thread that did not ask (here the test's, in the bridge the GUI's) stays normal.
    QCOMPARE(sched_getscheduler(0), SCHED_OTHER);
    // Checked before the skip below, since a child must be normal whether or not the priority was
    // granted.
    QCOMPARE(childExit, 0);
    // A refusal is tested too: the policy must be unchanged and the text must say so, and only
    // then is the rest skipped.
    if (!grant.granted) {
        QCOMPARE(policy, SCHED_OTHER);
        QVERIFY2(QString::fromStdString(grant.text).endsWith("running at normal priority"), grant.text.c_str());
        QSKIP(grant.text.c_str());
    }
    // sched_getscheduler returns the reset flag together with the policy, so both are expected;
    // the flag is what keeps the forked child normal.
    QCOMPARE(policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
    QCOMPARE(kernelPriority, grant.priority);
    QCOMPARE(grant.priority, realtime::RobotPriority);
    QCOMPARE(QString::fromStdString(grant.text), QString("real-time priority 30 granted"));
}

void tst_Realtime::withoutCapabilityTheLimitDecides_data()
{
    QTest::addColumn<int>("rtprio");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<int>("priority");
    QTest::addColumn<QString>("text");

    QTest::newRow("RLIMIT_RTPRIO 0: runs at normal priority")
        << 0 << false << 0
        << "real-time priority not granted (no CAP_SYS_NICE and RLIMIT_RTPRIO 0): running at normal priority";
    // The text names the limit only when it cut the request, as here from 30 to 20. With a limit
    // of 50 nothing is cut and the short text is used.
    QTest::newRow("RLIMIT_RTPRIO 20: capped") << 20 << true << 20
                                              << "real-time priority 20 granted (asked for 30, RLIMIT_RTPRIO 20)";
    QTest::newRow("RLIMIT_RTPRIO 50: as asked") << 50 << true << 30 << "real-time priority 30 granted";
}

void tst_Realtime::withoutCapabilityTheLimitDecides()
{
    QFETCH(int, rtprio);
    QFETCH(bool, granted);
    QFETCH(int, priority);
    QFETCH(QString, text);
    const QString unavailable = childTestsUnavailable();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));

    const ChildReport report = runChild({QString("--rtprio=%1").arg(rtprio)}, "sys_nice",
                                        {"raise", QString::number(realtime::RobotPriority)});
    if (report.limitRefused)
        QSKIP(qPrintable("cannot raise the limit here: " + report.errors.trimmed()));
    QVERIFY2(report.ran, qPrintable(report.errors));
    // Some kernels refuse although the limit allows it. Only rows that expect a grant are skipped
    // for this; the row with limit 0 is always compared.
    if (granted && report.values["granted"] == "0" && report.values["text"].contains("sched_setscheduler"))
        QSKIP(qPrintable("the kernel refuses within the limit here: " + report.values["text"]));
    QCOMPARE(report.values["text"], text);
    QCOMPARE(report.values["granted"], QString::number(granted ? 1 : 0));
    QCOMPARE(report.values["priority"].toInt(), priority);
    // The priority in the grant and the one the kernel reports must both match, so a grant that is
    // only claimed does not pass.
    QCOMPARE(report.values["kernelPriority"].toInt(), priority);
    QCOMPARE(report.values["policy"].toInt(), granted ? SCHED_FIFO | SCHED_RESET_ON_FORK : SCHED_OTHER);
}

void tst_Realtime::memoryLockNeverStarvesLaterAllocations_data()
{
    // The limit is a string because prlimit also takes the word "unlimited"; 4194304 bytes are 4
    // MiB. Only the start of the text is compared.
    QTest::addColumn<QString>("memlock");
    QTest::addColumn<QString>("dropCapability");
    QTest::addColumn<QString>("textStart");

    if (sanitizerBuild()) { // the sanitizers' shadow memory cannot be locked
        QTest::newRow("sanitizer build: never locked") << "4194304" << "" << "memory not locked (sanitizer build)";
        return;
    }
    QTest::newRow("4 MiB limit, no CAP_IPC_LOCK: not locked")
        << "4194304" << "ipc_lock" << "memory not locked (RLIMIT_MEMLOCK 4.0 MiB, ";
    // An empty capability name makes runChild() leave setpriv out, so the child keeps CAP_IPC_LOCK
    // and the same 4 MiB limit no longer stops the lock.
    QTest::newRow("4 MiB limit, CAP_IPC_LOCK: what is mapped locked")
        << "4194304" << "" << "memory locked, current pages (CAP_IPC_LOCK)";
    QTest::newRow("unlimited, no CAP_IPC_LOCK: what is mapped locked")
        << "unlimited" << "ipc_lock" << "memory locked, current pages (RLIMIT_MEMLOCK unlimited, ";
}

void tst_Realtime::memoryLockNeverStarvesLaterAllocations()
{
    QFETCH(QString, memlock);
    QFETCH(QString, dropCapability);
    QFETCH(QString, textStart);
    const QString unavailable = childTestsUnavailable();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));

    // 64 MiB allocated after the lock: far more than the limit allows locked.
    const ChildReport report = runChild({"--memlock=" + memlock}, dropCapability, {"memlock", "64"});
    if (report.limitRefused)
        QSKIP(qPrintable("cannot raise the limit here: " + report.errors.trimmed()));
    QVERIFY2(report.ran, qPrintable(report.errors));
    QVERIFY2(report.values["text"].startsWith(textStart), qPrintable(report.values["text"]));
    // If later pages were locked as well, 64 MiB would break the 4 MiB limit and the allocation
    // would fail. This is why only what is already mapped is locked.
    QCOMPARE(report.values["allocated"], QString("1"));
}

int main(int argc, char** argv)
{
    // Must come before Qt Test sees the arguments, as it does not know --child. The count of 4 is
    // the program, --child, the mode and its number.
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return childMain(argv[2], std::atoi(argv[3]));
    // Needed before the tests run, because runChild() asks it for the path of this binary.
    QCoreApplication app(argc, argv);
    tst_Realtime test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realtime.moc"
