// The value stream decoder without sockets or a window: blocks of text in,
// the shared values and the recognition flag out.
#include "fixtures/numericlocale.h"
#include "protocol/valuerecords.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <vector>

using valuerecords::Assembler;
using valuerecords::Measurement;
using valuerecords::Record;

namespace {

using Values = QVector<double>; // x, z, width, zDiff, area

// The state the blocks are applied to: every value distinct and non-zero,
// recognition off, so that each row shows which fields it changed.
Measurement startState()
{
    Measurement m;
    const double start[5] = {10, 20, 30, 40, 50};
    std::copy(start, start + 5, m.value);
    return m;
}

template <int N>
QByteArray raw(const char (&s)[N])
{
    return QByteArray(s, N - 1);
}

// Same number, bit for bit where it matters: NaN equals NaN, -0 differs from 0.
bool same(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

// head, then 'x' up to length bytes: a record of that length whose extra
// fields are ignored.
QByteArray padded(const QByteArray& head, int length)
{
    return head + QByteArray(length - head.size(), 'x');
}

QString bits(double v)
{
    quint64 u = 0;
    std::memcpy(&u, &v, sizeof u);
    return QString::number(u, 16);
}

// What an Assembler did with a stream: the records it handed over, in order
// and bit for bit, how many it dropped, and the values they left.
struct Trace {
    QStringList records;
    int dropped = 0;
    Measurement end = startState();

    QString text() const
    {
        QStringList lines = records;
        lines << QString("dropped %1").arg(dropped);
        QStringList v;
        for (double d : end.value)
            v << bits(d);
        lines << "end " + v.join(' ') + (end.recognitionOk ? " recognised" : " not recognised");
        return lines.join('\n');
    }
    bool operator!=(const Trace& o) const { return text() != o.text(); }
};

// Feeds the stream to one Assembler in pieces of the given sizes, in order,
// each piece exactly its size on the heap so that a read past it shows.
Trace feedInPieces(const QByteArray& stream, const QVector<int>& sizes)
{
    Trace t;
    Assembler a;
    int at = 0;
    for (int size : sizes) {
        const std::vector<char> piece(stream.constData() + at, stream.constData() + at + size);
        at += size;
        const Assembler::Fed fed = a.feed(piece.data(), size, [&](const Record& r) {
            QString line = r.statusOk ? "status ok" : "status not ok";
            for (int i = 0; i < 5; ++i) {
                if (r.has[i])
                    line += ' ' + bits(r.value[i]);
            }
            t.records << line;
            valuerecords::apply(r, t.end);
        });
        t.dropped += fed.dropped;
    }
    return t;
}

} // namespace

class TestValueRecords : public QObject
{
    Q_OBJECT

private slots:
    void assemble_data();
    void assemble();
    void boundOnUnfinishedRecord();
    void reset_data();
    void reset();
    void forEachRecord_data();
    void forEachRecord();
    void formatRecordReadsBack_data();
    void formatRecordReadsBack();
};

// The decoder as the data loop runs it: a stream of one connection, fed to an
// Assembler in whatever pieces the reads return. Each row is fed whole, cut
// in two at every byte offset and in 1-byte pieces; every way must hand over
// the same records, drop the same ones and end in the same state.
void TestValueRecords::assemble_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("records"); // handed over, each one setting the scanner flag
    QTest::addColumn<int>("dropped"); // records over the bound
    QTest::addColumn<Values>("values");
    QTest::addColumn<bool>("recognition");

    const QByteArray maxLength = padded("0,7,8,9,1,2,", Assembler::kMaxRecordBytes);
    // Past the bound its tail reads like a recognised record of its own.
    const QByteArray overlong = padded("0,7,8,9,1,2,", Assembler::kMaxRecordBytes) + "0,9,9,9,9,9";

    struct Row {
        const char* name;
        QByteArray stream;
        int records;
        int dropped;
        Values values;
        bool recognition;
    };
    const Row rows[] = {
        // Fields and their conversion.
        {"exact values", "0,1.25,-3.5,4,0.5,12;", 1, 0, {1.25, -3.5, 4, 0.5, 12}, true},
        {"status 1", "1,1.25,-3.5,4,0.5,12;", 1, 0, {1.25, -3.5, 4, 0.5, 12}, false},
        {"status -1", "-1,1,2,3,4,5;", 1, 0, {1, 2, 3, 4, 5}, false},
        {"status 0x1 reads as 0", "0x1,1,2,3,4,5;", 1, 0, {1, 2, 3, 4, 5}, true},
        {"status word false reads as 0", "false,1,2,3,4,5;", 1, 0, {1, 2, 3, 4, 5}, true},
        {"status empty reads as 0", ",1,2,3,4,5;", 1, 0, {1, 2, 3, 4, 5}, true},
        {"status after white space", " \r\n\t 7,1,2,3,4,5;", 1, 0, {1, 2, 3, 4, 5}, false},
        {"Z zero", "0,1,0,3,4,5;", 1, 0, {1, 0, 3, 4, 5}, false},
        {"Z negative zero", "0,1,-0.0,3,4,5;", 1, 0, {1, -0.0, 3, 4, 5}, false},
        {"Z not a number", "0,1,nan,3,4,5;", 1, 0, {1, NAN, 3, 4, 5}, false},
        {"Z tiny but not zero", "0,1,1e-300,3,4,5;", 1, 0, {1, 1e-300, 3, 4, 5}, true},
        {"extra fields ignored", "0,1,2,3,4,5,6,7,8;", 1, 0, {1, 2, 3, 4, 5}, true},
        {"fields 0 to 2 only", "0,7,8;", 1, 0, {7, 8, 30, 40, 50}, true},
        {"status only", "0;", 1, 0, {10, 20, 30, 40, 50}, true},
        {"empty field stores 0", "0,1,,3,4,5;", 1, 0, {1, 0, 3, 4, 5}, false},
        {"trailing comma adds no field", "0,1,2,3,4,;", 1, 0, {1, 2, 3, 4, 50}, true},
        {"numbers followed by letters", "0,1.5mm,2abc,3e,4.5.6,7;", 1, 0, {1.5, 2, 3, 4.5, 7}, true},
        {"letters only", "0,abc,xyz,-,.,e5;", 1, 0, {0, 0, 0, 0, 0}, false},
        {"strtod forms", "0,+1e2,-2.5E-1,0x10,inf,.5;", 1, 0, {100, -0.25, 16, INFINITY, 0.5}, true},
        {"decimal comma shifts fields", "0,1,25,-3,5,4,0,5;", 1, 0, {1, 25, -3, 5, 4}, true},
        {"white space inside fields", "0, 1 ,\t2, 3 ,4\n,5;", 1, 0, {1, 2, 3, 4, 5}, true},
        // Records in order; only a ';' ends one.
        {"three records, last decides", "0,1,1,1,1,1;0,2,2,2,2,2;1,3,3,3,3,3;", 3, 0, {3, 3, 3, 3, 3}, false},
        {"three records, last recognised", "1,1,1,1,1,1;7,2,2,2,2,2;0,3,3,3,3,3;", 3, 0, {3, 3, 3, 3, 3}, true},
        {"record without Z judged on earlier Z", "0,1,0,1,1,1;0,7;", 2, 0, {7, 0, 1, 1, 1}, false},
        {"record without Z keeps earlier non-zero Z", "1,1,2,1,1,1;0,7;", 2, 0, {7, 2, 1, 1, 1}, true},
        {"no separator yet, nothing applied", "0,1.25,-3.5,4,0.5,12", 0, 0, {10, 20, 30, 40, 50}, false},
        {"unfinished record after a whole one waits", "1,1,1,1,1,1;0,9,8,7,6,5", 1, 0, {1, 1, 1, 1, 1}, false},
        {"empty stream", "", 0, 0, {10, 20, 30, 40, 50}, false},
        // Empty records stay records.
        {"single separator is an empty record", ";", 1, 0, {10, 20, 30, 40, 50}, false},
        {"empty records alone", ";;", 2, 0, {10, 20, 30, 40, 50}, false},
        {"empty record after a recognised one", "0,1,2,3,4,5;;", 2, 0, {1, 2, 3, 4, 5}, false},
        // White space around records is none.
        {"line end after a record is no record", "1,1,2,3,4,5;\r\n", 1, 0, {1, 2, 3, 4, 5}, false},
        {"line ends after every record", "0,1,2,3,4,5;\r\n1,6,7,8,9,10;\r\n", 2, 0, {6, 7, 8, 9, 10}, false},
        {"line end before the first record", "\r\n0,1,2,3,4,5;", 1, 0, {1, 2, 3, 4, 5}, true},
        {"white space only", " \t\r\n\v\f", 0, 0, {10, 20, 30, 40, 50}, false},
        {"white space between separators is no record", "1,1,2,3,4,5;\r\n;\n ;", 1, 0, {1, 2, 3, 4, 5}, false},
        {"white space before the first separator is no record", " \r\n;", 0, 0, {10, 20, 30, 40, 50}, false},
        {"white space before the separator is trimmed", "0,1,2,3,4,\r\n;", 1, 0, {1, 2, 3, 4, 50}, true},
        // Any other byte is data.
        {"NUL byte ends a field's number, not the record", raw("0,7\0 9,8,9;0,1\0;"), 2, 0, {1, 8, 9, 40, 50}, true},
        {"NUL byte alone is a record of status 0", raw("1,1,2,3,4,5;\0;"), 2, 0, {1, 2, 3, 4, 5}, true},
        // The bound on an unfinished record.
        {"record of the longest length", maxLength + ";", 1, 0, {7, 8, 9, 1, 2}, true},
        {"leading white space is not counted", QByteArray(600, '\n') + maxLength + ";", 1, 0, {7, 8, 9, 1, 2}, true},
        {"longer record dropped with its tail", "1,2,2,2,2,2;" + overlong + ";1,3,3,3,3,3;", 2, 1, {3, 3, 3, 3, 3}, false},
        {"trailing white space is counted", "1,2,2,2,2,2;" + maxLength + " ;", 1, 1, {2, 2, 2, 2, 2}, false},
        {"longer record without an end", "0,1,2,3,4,5;" + QByteArray(2000, 'x'), 1, 1, {1, 2, 3, 4, 5}, true},
        {"each longer record dropped once", QByteArray(1100, 'x') + ';' + QByteArray(600, 'y') + ";0,1,2,3,4,5;", 1, 2,
            {1, 2, 3, 4, 5}, true},
    };
    for (const QByteArray& locale : {QByteArray(), commaLocaleName()}) {
        for (const Row& r : rows) {
            QTest::addRow("%s%s", r.name, locale.isEmpty() ? "" : " (comma locale)")
                << locale << r.stream << r.records << r.dropped << r.values << r.recognition;
        }
    }
}

void TestValueRecords::assemble()
{
    QFETCH(QByteArray, locale);
    QFETCH(QByteArray, stream);
    QFETCH(int, records);
    QFETCH(int, dropped);
    QFETCH(Values, values);
    QFETCH(bool, recognition);

    NumericLocale numeric(locale);
    if (!numeric.active())
        QSKIP("the comma locale is not installed on this machine");
    if (!locale.isEmpty())
        QCOMPARE(NumericLocale::plainStrtod("2.5"), 2.0); // the locale really reads a comma

    const int n = int(stream.size());
    const Trace whole = feedInPieces(stream, {n});
    QCOMPARE(int(whole.records.size()), records);
    QCOMPARE(whole.dropped, dropped);
    for (int i = 0; i < 5; ++i)
        QVERIFY2(same(whole.end.value[i], values[i]),
            qPrintable(QString("field %1: %2, expected %3").arg(i + 1).arg(whole.end.value[i]).arg(values[i])));
    QCOMPARE(whole.end.recognitionOk, recognition);

    for (int cut = 0; cut <= n; ++cut) {
        const Trace split = feedInPieces(stream, {cut, n - cut});
        if (split != whole)
            QFAIL(qPrintable(QString("cut at %1:\n%2\nwhole:\n%3").arg(cut).arg(split.text(), whole.text())));
    }
    const Trace bytes = feedInPieces(stream, QVector<int>(n, 1));
    QCOMPARE(bytes.text(), whole.text());
}

// The unfinished record is held to the bound as it grows, and reported once.
void TestValueRecords::boundOnUnfinishedRecord()
{
    Assembler a;
    int applied = 0;
    const auto count = [&](const Record&) { ++applied; };
    const QByteArray full = padded("0,7,8,", Assembler::kMaxRecordBytes);

    QCOMPARE(a.feed("\r\n \r\n", 5, count).dropped, 0);
    QCOMPARE(a.pendingBytes(), 0);
    QCOMPARE(a.feed(full.constData(), int(full.size()), count).dropped, 0);
    QCOMPARE(a.pendingBytes(), Assembler::kMaxRecordBytes);
    QCOMPARE(a.feed("x", 1, count).dropped, 1);
    QCOMPARE(a.pendingBytes(), 0);
    QCOMPARE(a.feed(full.constData(), int(full.size()), count).dropped, 0); // still the same record
    QCOMPARE(a.pendingBytes(), 0);
    const Assembler::Fed fed = a.feed("0,1;0,2;", 8, count);
    QCOMPARE(fed.dropped, 0);
    QCOMPARE(fed.records, 1); // "0,1" was the dropped record's tail
    QCOMPARE(applied, 1);
}

// A new connection starts a new stream: nothing of the old one's unfinished
// record, or of its drop, carries over.
void TestValueRecords::reset_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("records"); // handed over after the reset
    QTest::addColumn<Values>("values");
    QTest::addColumn<bool>("recognition");

    QTest::newRow("unfinished record forgotten") << QByteArray("1,1,2,") << QByteArray("0,7,8,9,1,2;") << 1
                                                 << Values {7, 8, 9, 1, 2} << true;
    QTest::newRow("dropped record ends") << QByteArray(600, 'x') << QByteArray("0,7,8,9,1,2;") << 1
                                         << Values {7, 8, 9, 1, 2} << true;
    QTest::newRow("white space forgotten") << QByteArray("\r\n") << QByteArray(";") << 1
                                           << Values {10, 20, 30, 40, 50} << false;
    QTest::newRow("nothing pending") << QByteArray("0,1,2,3,4,5;") << QByteArray("0,7;") << 1
                                     << Values {7, 20, 30, 40, 50} << true;
}

void TestValueRecords::reset()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, records);
    QFETCH(Values, values);
    QFETCH(bool, recognition);

    Assembler a;
    a.feed(before.constData(), int(before.size()), [](const Record&) {});
    a.reset();
    QCOMPARE(a.pendingBytes(), 0);
    Measurement m = startState();
    const Assembler::Fed fed = a.feed(after.constData(), int(after.size()), [&](const Record& r) { valuerecords::apply(r, m); });
    QCOMPARE(fed.records, records);
    QCOMPARE(fed.dropped, 0);
    for (int i = 0; i < 5; ++i)
        QVERIFY2(same(m.value[i], values[i]), qPrintable(QString("field %1: %2").arg(i + 1).arg(m.value[i])));
    QCOMPARE(m.recognitionOk, recognition);
}

// forEachRecord reads one self-contained text: its end ends a record too.
void TestValueRecords::forEachRecord_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("records");
    QTest::addColumn<Values>("values");
    QTest::addColumn<bool>("recognition");

    QTest::newRow("text after the last separator") << QByteArray("1,1,1,1,1,1;0,7,8") << 2
                                                   << Values {7, 8, 1, 1, 1} << true;
    QTest::newRow("closing separator adds no record") << QByteArray("0,7,8;") << 1 << Values {7, 8, 30, 40, 50}
                                                      << true;
    QTest::newRow("empty records") << QByteArray("0,7,8;;") << 2 << Values {7, 8, 30, 40, 50} << false;
    QTest::newRow("empty text") << QByteArray() << 0 << Values {10, 20, 30, 40, 50} << false;
}

void TestValueRecords::forEachRecord()
{
    QFETCH(QByteArray, text);
    QFETCH(int, records);
    QFETCH(Values, values);
    QFETCH(bool, recognition);

    Measurement m = startState();
    int applied = 0;
    valuerecords::forEachRecord(text.constData(), text.size(), [&](const Record& r) {
        valuerecords::apply(r, m);
        ++applied;
    });
    QCOMPARE(applied, records);
    for (int i = 0; i < 5; ++i)
        QVERIFY(same(m.value[i], values[i]));
    QCOMPARE(m.recognitionOk, recognition);
}

void TestValueRecords::formatRecordReadsBack_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::newRow("process locale") << QByteArray();
    QTest::newRow("comma locale") << commaLocaleName();
}

// The simulator's writer and the bridge's reader agree, whatever the locale.
void TestValueRecords::formatRecordReadsBack()
{
    QFETCH(QByteArray, locale);
    NumericLocale numeric(locale);
    if (!numeric.active())
        QSKIP("the comma locale is not installed on this machine");

    QCOMPARE(valuerecords::formatRecord(0, 1.25, -3.5, 4, 0.5, 12), std::string("0,1.25,-3.5,4,0.5,12;"));
    const double v[5] = {0.1, -123456.789, 1e-7, 2.0 / 3.0, -0.0};
    const std::string text = valuerecords::formatRecord(1, v[0], v[1], v[2], v[3], v[4]);
    Measurement m;
    int applied = 0;
    valuerecords::forEachRecord(text.data(), int(text.size()), [&](const valuerecords::Record& r) {
        valuerecords::apply(r, m);
        QVERIFY(!r.statusOk);
        ++applied;
    });
    QCOMPARE(applied, 1);
    for (int i = 0; i < 5; ++i)
        QVERIFY2(same(m.value[i], v[i]), text.c_str());
}

QTEST_MAIN(TestValueRecords)
#include "tst_valuerecords.moc"
