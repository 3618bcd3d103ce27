// The values the robot copies without a lock: a reader beside a writer that
// stores records back to back never gets two records mixed.
#include "valuecopy.h"

#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// Record n: every field follows from n, and differs from record n-1's.
ValueCopy::Record recordFor(int n)
{
    ValueCopy::Record r;
    r.values.x = n;
    r.values.z = n + 0.5;
    r.values.width = -n;
    r.values.zDiff = n * 2.0;
    r.values.area = n + 1000.0;
    // Alternates between neighbours, so record 3 is 3, 3.5, -3, 6, 1003, false and record 4 has
    // true.
    r.recognitionOk = n % 2 == 0;
    return r;
}

// Rebuilds the record that x belongs to and compares the rest: x 4 beside z 3.5 is a mix. Exact ==
// is sound because these whole and half numbers have no rounding in a double.
bool isOneRecord(const ValueCopy::Record& r)
{
    const int n = int(r.values.x);
    const ValueCopy::Record e = recordFor(n);
    return r.values.x == e.values.x && r.values.z == e.values.z && r.values.width == e.values.width
        && r.values.zDiff == e.values.zDiff && r.values.area == e.values.area && r.recognitionOk == e.recognitionOk;
}

} // namespace

class TestValueCopy : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatWasPublished()
    {
        ValueCopy copy;
        const std::optional<ValueCopy::Record> first = copy.read();
        // Before the first publish a read yields a zeroed record, not an empty optional.
        QVERIFY(first && first->values.x == 0.0 && first->values.area == 0.0 && !first->recognitionOk);
        for (int n : {1, 2, 3}) {
            copy.publish(recordFor(n));
            const std::optional<ValueCopy::Record> r = copy.read();
            QVERIFY(r);
            QCOMPARE(r->values.x, double(n));
            QVERIFY(isOneRecord(*r));
        }
    }

    void neverMixesTwoRecordsBesideAWriter()
    {
        ValueCopy copy;
        // Needed before the reader starts: the initial record has area 0, where record 0 has 1000,
        // so it would count as mixed.
        copy.publish(recordFor(0));
        std::atomic<bool> stop {false};
        std::atomic<int> written {0};
        std::thread writer([&] {
            for (int n = 1; n <= 2000000 && !stop; ++n) {
                copy.publish(recordFor(n));
                written = n;
            }
        });
        int reads = 0;
        int mixed = 0;
        int empty = 0;
        int last = 0;
        int backwards = 0;
        QElapsedTimer timer;
        timer.start();
        while (reads < 200000 && timer.elapsed() < 5000) {
            const std::optional<ValueCopy::Record> r = copy.read();
            ++reads;
            // An empty read is tolerated and only reported, but it still counts towards the
            // 200000, and last stays as it was.
            if (!r) {
                ++empty;
                continue;
            }
            mixed += isOneRecord(*r) ? 0 : 1;
            // One writer: a later read never finds an older record.
            backwards += int(r->values.x) < last ? 1 : 0;
            last = int(r->values.x);
        }
        // Stop and join come before the checks: a failing QVERIFY or QCOMPARE returns at once, and
        // destroying a joinable std::thread ends the process.
        stop = true;
        writer.join();
        qDebug("%d reads beside %d records stored, %d without a copy", reads, written.load(), empty);
        QVERIFY(written > 0);
        QCOMPARE(mixed, 0);
        QCOMPARE(backwards, 0);
    }
};

QTEST_GUILESS_MAIN(TestValueCopy)
#include "tst_valuecopy.moc"
