// The black box's per-link ring: what goes in comes out in order, the
// oldest goes first, a connection keeps its addresses, and a writer that
// meets a copy neither waits nor loses order.
#include "recordring.h"

#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>

class TestRecordRing : public QObject
{
    Q_OBJECT

    static std::string piece(int i) { return "record " + std::to_string(i) + ";"; }

private slots:
    void roundTrip()
    {
        RecordRing ring(4096);
        ring.open(10, 0x7F000001, 40000, 0x7F000002, 5020);
        ring.data(11, true, "\x01\x01\x06\x00", 4);
        ring.data(12, false, "\x82\x00\x08\x40", 4);
        ring.close(13, true, false);
        ring.open(20, 0x7F000001, 40002, 0x7F000002, 5020);
        ring.close(21, false, true);
        const std::vector<RingRecord> all = ring.copy(0);
        QCOMPARE(int(all.size()), 6);
        QCOMPARE(all[0].kind, RingRecord::Open);
        QCOMPARE(all[0].clientPort, std::uint16_t(40000));
        QCOMPARE(all[0].serverAddress, 0x7F000002u);
        QVERIFY(!all[0].earlier);
        QCOMPARE(all[1].bytes, std::string("\x01\x01\x06\x00", 4));
        QVERIFY(all[1].fromClient);
        QVERIFY(!all[2].fromClient);
        QCOMPARE(all[3].kind, RingRecord::Close);
        QCOMPARE(all[4].connection, all[3].connection + 1);
        QCOMPARE(all[5].kind, RingRecord::Reset);
        QVERIFY(!all[5].fromClient);
        // Only what is not older than the start asked for.
        QCOMPARE(int(ring.copy(20).size()), 2);
    }

    // A full ring drops its oldest records; the connection they began is
    // still given with its addresses, marked as begun before them.
    void oldestGoFirst()
    {
        RecordRing ring(1024);
        ring.open(1, 0x7F000001, 40000, 0x7F000046, 32002);
        for (int i = 0; i < 200; ++i)
            ring.data(100 + i, false, piece(i).data(), piece(i).size());
        const std::vector<RingRecord> kept = ring.copy(0);
        QVERIFY(kept.size() < 200);
        QCOMPARE(kept.front().kind, RingRecord::Open);
        QVERIFY(kept.front().earlier);
        QCOMPARE(kept.front().serverPort, std::uint16_t(32002));
        QCOMPARE(kept.back().bytes, piece(199));
        for (std::size_t i = 2; i < kept.size(); ++i)
            QVERIFY(kept[i].ns == kept[i - 1].ns + 1);
        // A quiet connection open all through the window is still there.
        RecordRing quiet(1024);
        quiet.open(5, 0x7F000001, 40000, 0x7F000046, 32001);
        const std::vector<RingRecord> open = quiet.copy(50);
        QCOMPARE(int(open.size()), 1);
        QVERIFY(open[0].earlier);
        RecordRing closed(1024);
        closed.open(5, 0x7F000001, 40000, 0x7F000046, 32001);
        closed.close(6, false, false);
        QVERIFY(closed.copy(50).empty());
    }

    // Copies taken while the owner writes: every record that was not
    // dropped arrives whole and in order; none waits for the copy.
    void writerMeetsCopies()
    {
        RecordRing ring(256 * 1024, 4096);
        constexpr int kRecords = 200000;
        std::atomic<bool> done {false};
        std::thread writer([&] {
            for (int i = 0; i < kRecords; ++i) {
                const std::string p = piece(i);
                ring.data(i, true, p.data(), p.size());
            }
            done = true;
        });
        int copies = 0;
        while (!done && copies < 10000) {
            const std::vector<RingRecord> seen = ring.copy(0);
            for (std::size_t i = 1; i < seen.size(); ++i)
                QVERIFY(seen[i].ns > seen[i - 1].ns);
            for (const RingRecord& r : seen)
                QCOMPARE(r.bytes, piece(int(r.ns)));
            ++copies;
        }
        writer.join();
        ring.data(kRecords, true, "x", 1); // takes what the side buffer holds
        const std::vector<RingRecord> last = ring.copy(0);
        QCOMPARE(last.back().ns, std::int64_t(kRecords));
        for (std::size_t i = 1; i < last.size(); ++i)
            QVERIFY(last[i].ns > last[i - 1].ns);
    }
};

QTEST_GUILESS_MAIN(TestRecordRing)
#include "tst_recordring.moc"
