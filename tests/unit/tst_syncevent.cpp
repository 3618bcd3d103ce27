// Event objects: auto versus manual reset, waiters, time-outs and races.
#include "syncevent.h"

#include <QtTest>

#include <atomic>
#include <thread>

using namespace syncevent;

// Drives event objects through create, set, reset, wait and destroy, first from one thread and
// then with waiter threads. A wait returns 0 when it obtains the setting and WAIT_TIMEOUT when
// time runs out, so the tests read an event's state with 0 ms waits. Such a probe consumes the
// setting of an auto-reset event, so its place in a test matters. Each test makes its own event
// and destroys it after joining the threads that use it.
class TestSyncEvent : public QObject
{
    Q_OBJECT

private slots:
    void resetModes_data()
    {
        QTest::addColumn<bool>("manualReset");
        QTest::addColumn<bool>("initialState");
        QTest::addColumn<int>("sets");
        QTest::addColumn<QList<int>>("waits"); // results of consecutive 0 ms waits

        const int T = WAIT_TIMEOUT;
        QTest::newRow("auto, set once") << false << false << 1 << QList<int> {0, T};
        QTest::newRow("auto, set twice counts once") << false << false << 2 << QList<int> {0, T};
        QTest::newRow("auto, created set") << false << true << 0 << QList<int> {0, T};
        QTest::newRow("auto, never set") << false << false << 0 << QList<int> {T, T};
        QTest::newRow("manual stays set") << true << false << 1 << QList<int> {0, 0, 0};
        QTest::newRow("manual, created set") << true << true << 0 << QList<int> {0, 0};
    }
    void resetModes()
    {
        QFETCH(bool, manualReset);
        QFETCH(bool, initialState);
        QFETCH(int, sets);
        QFETCH(QList<int>, waits);

        syncevent_t ev = CreateEvent(manualReset, initialState);
        for (int i = 0; i < sets; ++i)
            QCOMPARE(SetEvent(ev), 0);
        for (int expected : waits)
            QCOMPARE(WaitForEvent(ev, 0), expected);
        // A manual event is still set here and must be cleared. An auto event was already cleared
        // by the waits above, and resetting it again must still return 0.
        QCOMPARE(ResetEvent(ev), 0);
        QCOMPARE(WaitForEvent(ev, 0), int(WAIT_TIMEOUT));
        QCOMPARE(DestroyEvent(ev), 0);
    }

    void timedWaitOnClearEventTimesOut()
    {
        syncevent_t ev = CreateEvent(false, false);
        QCOMPARE(WaitForEvent(ev, 10), int(WAIT_TIMEOUT));
        DestroyEvent(ev);
    }

    void zeroTimeoutNeverBlocksOnTheMutex()
    {
        syncevent_t ev = CreateEvent(true, true);
        // With the event's own mutex held here, a wait that locked unconditionally would never let
        // join() return. The other thread must report a time-out even though the event is set.
        pthread_mutex_lock(&ev->Mutex);
        int result = -1;
        std::thread other([&] { result = WaitForEvent(ev, 0); });
        other.join();
        pthread_mutex_unlock(&ev->Mutex);
        QCOMPARE(result, int(WAIT_TIMEOUT));
        QCOMPARE(WaitForEvent(ev, 0), 0); // still set
        DestroyEvent(ev);
    }

    void waitersReleased_data()
    {
        QTest::addColumn<bool>("manualReset");
        QTest::addColumn<int>("releasedBySecondSet"); // waiters still blocked after the first set
        QTest::newRow("auto-reset releases one") << false << 1;
        QTest::newRow("manual-reset releases both") << true << 0;
    }
    void waitersReleased()
    {
        QFETCH(bool, manualReset);
        QFETCH(int, releasedBySecondSet);

        syncevent_t ev = CreateEvent(manualReset, false);
        std::atomic<int> started {0}, released {0}, failures {0};
        auto waiter = [&] {
            ++started;
            // The limit is far above the 5 s polls below, so a lost wake-up shows as a failed
            // comparison and not as a waiter that gave up early.
            if (WaitForEvent(ev, 20000) == 0)
                ++released;
            else
                ++failures;
        };
        std::thread a(waiter), b(waiter);
        // Whether or not both are asleep yet, an auto-reset setting can be
        // obtained by one waiter only, and a manual one by all.
        QTRY_COMPARE_WITH_TIMEOUT(started.load(), 2, 5000);
        SetEvent(ev);
        // Auto-reset expects 2 - 1 = 1 waiter released here, manual reset 2 - 0 = 2.
        QTRY_COMPARE_WITH_TIMEOUT(released.load(), 2 - releasedBySecondSet, 5000);
        if (!manualReset) // the one setting was taken by the waiter it woke
            QCOMPARE(WaitForEvent(ev, 0), int(WAIT_TIMEOUT));
        SetEvent(ev);
        QTRY_COMPARE_WITH_TIMEOUT(released.load(), 2, 5000);
        a.join();
        b.join();
        QCOMPARE(failures.load(), 0);
        DestroyEvent(ev);
    }

    void infiniteWaitIsWokenBySet()
    {
        syncevent_t ev = CreateEvent(false, false);
        std::atomic<int> result {-1};
        // UINT64_MAX waits without a limit. The set may come before the thread sleeps, and the
        // wait must then still find it.
        std::thread waiter([&] { result = WaitForEvent(ev, UINT64_MAX); });
        SetEvent(ev);
        waiter.join();
        QCOMPARE(result.load(), 0);
        QCOMPARE(WaitForEvent(ev, 0), int(WAIT_TIMEOUT));
        DestroyEvent(ev);
    }

    // A setting that meets an expiring wait is either taken by that wait or
    // left set for the next one: never lost, never taken twice.
    void setRacingTimedWaitIsNeverLost()
    {
        syncevent_t ev = CreateEvent(false, false);
        int taken = 0, leftSet = 0;
        for (int i = 0; i < 300; ++i) {
            int result = -1;
            std::thread waiter([&] { result = WaitForEvent(ev, 1); });
            // Yielding on odd rounds shifts the set against the 1 ms expiry, so both orders get a
            // chance.
            if (i % 2)
                std::this_thread::yield();
            SetEvent(ev);
            waiter.join();
            if (result == 0) {
                ++taken;
                QCOMPARE(WaitForEvent(ev, 0), int(WAIT_TIMEOUT));
            } else {
                QCOMPARE(result, int(WAIT_TIMEOUT));
                // This probe also consumes the leftover setting, so the next round starts with a
                // clear event.
                QCOMPARE(WaitForEvent(ev, 0), 0);
                ++leftSet;
            }
        }
        QCOMPARE(taken + leftSet, 300);
        DestroyEvent(ev);
    }
};

QTEST_APPLESS_MAIN(TestSyncEvent)
#include "tst_syncevent.moc"
