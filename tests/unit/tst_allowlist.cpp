// The robot port's allow list and listen address as read from config.txt.
#include "protocol/allowlist.h"

#include <QtTest>

using namespace allowlist;

// Checks, by tables of input and expected result, how config text becomes addresses and an allow
// list, whether a peer passes that list, and how refusals are thinned out for the log. The stages
// build on each other: list() reads its result back through addressText(), and check() hands what
// parseAllowList() returns straight to allows(). An empty list admits anyone, while an unreadable
// one admits nobody. The refusal tests pass the time in as a number, so they need no waiting.
class TestAllowList : public QObject
{
    Q_OBJECT

private slots:
    void address_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<uint>("value");

        QTest::newRow("loopback") << "127.0.0.1" << true << 0x7F000001u;
        // A valid address with the value 0, which is why failure has to be told by the empty
        // optional and not by a zero.
        QTest::newRow("any") << "0.0.0.0" << true << 0u;
        QTest::newRow("broadcast") << "255.255.255.255" << true << 0xFFFFFFFFu;
        // The first part is the highest byte: 192, 0, 2, 10 are C0, 00, 02, 0A in hex, giving
        // 0xC000020A.
        QTest::newRow("documentation network") << "192.0.2.10" << true << 0xC000020Au;
        // The value in this and the other invalid rows is a filler; address() does not compare it.
        QTest::newRow("part above 255") << "192.0.2.256" << false << 0u;
        QTest::newRow("leading zero, octal to some") << "010.0.0.1" << false << 0u;
        QTest::newRow("short form") << "127.1" << false << 0u;
        QTest::newRow("five parts") << "1.2.3.4.5" << false << 0u;
        QTest::newRow("trailing dot") << "1.2.3.4." << false << 0u;
        QTest::newRow("empty part") << "1..3.4" << false << 0u;
        QTest::newRow("hex") << "0x7f.0.0.1" << false << 0u;
        QTest::newRow("sign") << "+1.2.3.4" << false << 0u;
        QTest::newRow("blank around") << " 1.2.3.4" << false << 0u;
        QTest::newRow("four digits") << "1.2.3.0004" << false << 0u;
        QTest::newRow("host name") << "robot" << false << 0u;
        QTest::newRow("IPv6") << "::1" << false << 0u;
        QTest::newRow("with port") << "127.0.0.1:5020" << false << 0u;
        QTest::newRow("empty") << "" << false << 0u;
    }
    void address()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(uint, value);
        const std::optional<Address> parsed = parseAddress(text.toStdString());
        QCOMPARE(parsed.has_value(), valid);
        if (valid) {
            QCOMPARE(*parsed, Address(value));
            // The text must come back exactly as it was. This works for each valid row because
            // other spellings of an address, such as leading zeros or fewer parts, are refused.
            QCOMPARE(QString::fromStdString(addressText(*parsed)), text);
        }
    }

    void list_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("addresses"); // as read back, sorted, one blank apart
        QTest::addColumn<QString>("badEntry");

        QTest::newRow("empty: open") << "" << true << "" << "";
        QTest::newRow("blanks only: open") << "  \t " << true << "" << "";
        QTest::newRow("one") << "192.0.2.10" << true << "192.0.2.10" << "";
        QTest::newRow("several, commas") << "127.0.0.91,127.0.0.90,9.0.0.1" << true
                                         << "9.0.0.1 127.0.0.90 127.0.0.91" << "";
        QTest::newRow("several, blanks") << "127.0.0.91 127.0.0.90" << true << "127.0.0.90 127.0.0.91" << "";
        QTest::newRow("commas and blanks, at both ends") << " ,127.0.0.91 , 127.0.0.90,, " << true
                                                         << "127.0.0.90 127.0.0.91" << "";
        QTest::newRow("duplicates") << "127.0.0.90, 127.0.0.90 127.0.0.90" << true << "127.0.0.90" << "";
        QTest::newRow("host name among addresses") << "127.0.0.90, robot" << false << "" << "robot";
        // Only the first bad entry is reported, not the later "x", and the good address between
        // them is dropped as well.
        QTest::newRow("first bad entry named") << "300.0.0.1 127.0.0.90 x" << false << "" << "300.0.0.1";
        QTest::newRow("semicolon is no separator") << "127.0.0.90;127.0.0.91" << false << ""
                                                   << "127.0.0.90;127.0.0.91";
        QTest::newRow("network, not an address") << "192.0.2.0/24" << false << "" << "192.0.2.0/24";
        // Unlike blanks alone, this is an error and not an open list: stray commas must not open
        // the port to everyone.
        QTest::newRow("commas without addresses") << " , ," << false << "" << ",";
    }
    void list()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, addresses);
        QFETCH(QString, badEntry);

        const AllowList parsed = parseAllowList(text.toStdString());
        QCOMPARE(parsed.valid, valid);
        QStringList read;
        // Read in stored order without sorting here, so the comparison also covers the order and
        // the removal of duplicates.
        for (Address a : parsed.addresses)
            read << QString::fromStdString(addressText(a));
        QCOMPARE(read.join(' '), addresses);
        QCOMPARE(QString::fromStdString(parsed.badEntry), badEntry);
    }

    void check_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("allowed");

        QTest::newRow("open list, anyone") << "" << "203.0.113.3" << true;
        QTest::newRow("listed") << "127.0.0.90 127.0.0.91" << "127.0.0.91" << true;
        QTest::newRow("first of several") << "127.0.0.90 127.0.0.91" << "127.0.0.90" << true;
        QTest::newRow("not listed") << "127.0.0.90 127.0.0.91" << "127.0.0.92" << false;
        QTest::newRow("neighbour below") << "127.0.0.90" << "127.0.0.89" << false;
        QTest::newRow("unreadable list: nobody, not even a listed one") << "127.0.0.90, robot" << "127.0.0.90"
                                                                        << false;
        QTest::newRow("commas only: nobody") << "," << "127.0.0.90" << false;
    }
    void check()
    {
        QFETCH(QString, list);
        QFETCH(QString, peer);
        QFETCH(bool, allowed);
        // The peer is dereferenced unchecked, so each row needs a valid address in that column.
        QCOMPARE(allows(parseAllowList(list.toStdString()), *parseAddress(peer.toStdString())), allowed);
    }

    // Refusals as "address@ms", and what each one gives: "-" no line, or the
    // count of refusals the line stands for beside its own.
    void refusalLines_data()
    {
        QTest::addColumn<QStringList>("refusals");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("first refusal: a line at once") << QStringList {"1@0"} << QStringList {"0"};
        // The interval is 10000 ms from the last line written, with the end included. The refusals
        // at 1, 2 and 9999 are held back, the one at 10000 gets a line counting those 3, and the
        // one at 20000 counts the single refusal at 10001.
        QTest::newRow("a flood: one line per interval, counting the rest")
            << QStringList {"1@0", "1@1", "1@2", "1@9999", "1@10000", "1@10001", "1@20000"}
            << QStringList {"0", "-", "-", "-", "3", "-", "1"};
        QTest::newRow("addresses apart") << QStringList {"1@0", "2@1", "1@2", "2@3"}
                                         << QStringList {"0", "0", "-", "-"};
        // Nothing was held back in between, so the second line stands for itself alone and says 0.
        QTest::newRow("quiet for long: the next one is written, nothing owed")
            << QStringList {"1@0", "1@50000"} << QStringList {"0", "0"};
    }
    void refusalLines()
    {
        QFETCH(QStringList, refusals);
        QFETCH(QStringList, lines);
        // New for each row, since it remembers addresses and times between calls.
        RefusalThrottle throttle;
        QStringList got;
        for (const QString& r : refusals) {
            // "1@9999" splits into address 1 and time 9999. A negative result means no line and is
            // noted as "-".
            const std::int64_t n = throttle.refused(r.section('@', 0, 0).toUInt(), r.section('@', 1).toLongLong());
            got << (n < 0 ? QString("-") : QString::number(n));
        }
        QCOMPARE(got, lines);
    }

    // More addresses than it tracks: the least recent is forgotten, and
    // counts as new when it comes back; the others keep their interval.
    void refusalLinesForgetTheOldest()
    {
        RefusalThrottle throttle;
        // Fills each tracked place, one address per millisecond, so address 1 is the least recent.
        for (int a = 1; a <= RefusalThrottle::kTracked; ++a)
            QCOMPARE(throttle.refused(Address(a), a), std::int64_t(0));
        // Needs kTracked to be below 100; otherwise address 100 would already be known and nothing
        // would be forgotten.
        QCOMPARE(throttle.refused(Address(100), 100), std::int64_t(0)); // address 1 forgotten
        // Only 99 ms after its line at time 2, so it is held back, which shows that it is still
        // tracked.
        QCOMPARE(throttle.refused(Address(2), 101), std::int64_t(-1));
        // Just 101 ms after its first line. Had it been remembered, this would give -1; the 0
        // shows that it was forgotten.
        QCOMPARE(throttle.refused(Address(1), 102), std::int64_t(0));
    }
};

QTEST_MAIN(TestAllowList)
#include "tst_allowlist.moc"
