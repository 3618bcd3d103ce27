// When the robot may take the latest values as current.
#include "protocol/freshness.h"

#include <QtTest>

// Lets a Stream travel in a QVariant, which the "stream" column and its QFETCH need.
Q_DECLARE_METATYPE(freshness::Stream)

class TestFreshness : public QObject
{
    Q_OBJECT

private slots:
    void fresh_data()
    {
        QTest::addColumn<freshness::Stream>("stream");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("fresh");

        // linkUp, acquisitionOn, acquisitionOnMs, lastRecordMs
        QTest::newRow("link down") << freshness::Stream {false, false, 0, 0} << qint64(10) << 1000 << false;
        QTest::newRow("link down, acquisition on") << freshness::Stream {false, true, 0, 0} << qint64(10) << 1000 << false;
        QTest::newRow("acquisition off: silence is no fault") << freshness::Stream {true, false, 0, 0} << qint64(99999) << 1000 << true;
        // The limit is inclusive: 6000 - 5000 = 1000 ms is still fresh, and one millisecond more
        // is not.
        QTest::newRow("record 1000 ms ago: at the limit") << freshness::Stream {true, true, 0, 5000} << qint64(6000) << 1000 << true;
        QTest::newRow("record 1001 ms ago: stale") << freshness::Stream {true, true, 0, 5000} << qint64(6001) << 1000 << false;
        // The age counts from the later of the switch-on and the last record. Here that is 6000 -
        // 5500 = 500 ms, although the record itself is 5900 ms old; otherwise every switch-on
        // would start out stale.
        QTest::newRow("just switched on, no record yet") << freshness::Stream {true, true, 5500, 100} << qint64(6000) << 1000 << true;
        QTest::newRow("switched on 1001 ms ago, no record since") << freshness::Stream {true, true, 5000, 100} << qint64(6001) << 1000 << false;
        // A timeout of 0 turns off the age check alone; the next row shows that a link that is
        // down still decides.
        QTest::newRow("check off") << freshness::Stream {true, true, 0, 0} << qint64(99999) << 0 << true;
        QTest::newRow("check off, link down") << freshness::Stream {false, true, 0, 0} << qint64(1) << 0 << false;
    }
    void fresh()
    {
        QFETCH(freshness::Stream, stream);
        QFETCH(qint64, now);
        QFETCH(int, timeoutMs);
        // QTEST compares the result with the current row's "fresh" column, so that column needs no
        // QFETCH.
        QTEST(freshness::fresh(stream, now, timeoutMs), "fresh");
    }
};

QTEST_APPLESS_MAIN(TestFreshness)
#include "tst_freshness.moc"
