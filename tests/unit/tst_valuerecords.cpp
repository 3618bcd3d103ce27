// The value stream decoder without sockets or a window: blocks of text in,
// the shared values and the recognition flag out.
#include "fixtures/numericlocale.h"
#include "protocol/valuerecords.h"

#include <QtTest>

#include <cmath>

using valuerecords::Measurement;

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

} // namespace

class TestValueRecords : public QObject
{
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void formatRecordReadsBack_data();
    void formatRecordReadsBack();
};

void TestValueRecords::decode_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QList<QByteArray>>("blocks"); // each decoded on its own
    QTest::addColumn<int>("records");              // how many records set the scanner flag
    QTest::addColumn<Values>("values");
    QTest::addColumn<bool>("recognition");

    struct Row {
        const char* name;
        QList<QByteArray> blocks;
        int records;
        Values values;
        bool recognition;
    };
    const Row rows[] = {
        {"exact values", {"0,1.25,-3.5,4,0.5,12"}, 1, {1.25, -3.5, 4, 0.5, 12}, true},
        {"closing semicolon adds no record", {"0,1.25,-3.5,4,0.5,12;"}, 1, {1.25, -3.5, 4, 0.5, 12}, true},
        {"status 1", {"1,1.25,-3.5,4,0.5,12;"}, 1, {1.25, -3.5, 4, 0.5, 12}, false},
        {"status -1", {"-1,1,2,3,4,5;"}, 1, {1, 2, 3, 4, 5}, false},
        {"status 0x1 reads as 0", {"0x1,1,2,3,4,5;"}, 1, {1, 2, 3, 4, 5}, true},
        {"status word false reads as 0", {"false,1,2,3,4,5;"}, 1, {1, 2, 3, 4, 5}, true},
        {"status empty reads as 0", {",1,2,3,4,5;"}, 1, {1, 2, 3, 4, 5}, true},
        {"status after white space", {" \r\n\t 7,1,2,3,4,5;"}, 1, {1, 2, 3, 4, 5}, false},
        {"Z zero", {"0,1,0,3,4,5;"}, 1, {1, 0, 3, 4, 5}, false},
        {"Z negative zero", {"0,1,-0.0,3,4,5;"}, 1, {1, -0.0, 3, 4, 5}, false},
        {"Z not a number", {"0,1,nan,3,4,5;"}, 1, {1, NAN, 3, 4, 5}, false},
        {"Z tiny but not zero", {"0,1,1e-300,3,4,5;"}, 1, {1, 1e-300, 3, 4, 5}, true},
        {"three records, last decides", {"0,1,1,1,1,1;0,2,2,2,2,2;1,3,3,3,3,3;"}, 3, {3, 3, 3, 3, 3}, false},
        {"three records, last recognised", {"1,1,1,1,1,1;7,2,2,2,2,2;0,3,3,3,3,3;"}, 3, {3, 3, 3, 3, 3}, true},
        {"extra fields ignored", {"0,1,2,3,4,5,6,7,8;"}, 1, {1, 2, 3, 4, 5}, true},
        {"fields 0 to 2 only", {"0,7,8;"}, 1, {7, 8, 30, 40, 50}, true},
        {"status only", {"0;"}, 1, {10, 20, 30, 40, 50}, true},
        {"record without Z judged on earlier Z", {"0,1,0,1,1,1;0,7;"}, 2, {7, 0, 1, 1, 1}, false},
        {"record without Z keeps earlier non-zero Z", {"1,1,2,1,1,1;0,7;"}, 2, {7, 2, 1, 1, 1}, true},
        {"empty field stores 0", {"0,1,,3,4,5;"}, 1, {1, 0, 3, 4, 5}, false},
        {"trailing comma adds no field", {"0,1,2,3,4,;"}, 1, {1, 2, 3, 4, 50}, true},
        {"two semicolons make an empty record", {"0,1,2,3,4,5;;"}, 2, {1, 2, 3, 4, 5}, false},
        {"empty records alone", {";;"}, 2, {10, 20, 30, 40, 50}, false},
        {"single semicolon", {";"}, 1, {10, 20, 30, 40, 50}, false},
        {"empty block", {""}, 0, {10, 20, 30, 40, 50}, false},
        {"line end after last record is a record of status 0", {"1,1,2,3,4,5;\n"}, 2, {1, 2, 3, 4, 5}, true},
        {"white-space record with Z zero", {"1,1,0,3,4,5; "}, 2, {1, 0, 3, 4, 5}, false},
        {"numbers followed by letters", {"0,1.5mm,2abc,3e,4.5.6,7;"}, 1, {1.5, 2, 3, 4.5, 7}, true},
        {"letters only", {"0,abc,xyz,-,.,e5;"}, 1, {0, 0, 0, 0, 0}, false},
        {"strtod forms", {"0,+1e2,-2.5E-1,0x10,inf,.5;"}, 1, {100, -0.25, 16, INFINITY, 0.5}, true},
        {"decimal comma shifts fields", {"0,1,25,-3,5,4,0,5;"}, 1, {1, 25, -3, 5, 4}, true},
        {"NUL byte ends a field's number, not the block", {raw("0,7\0 9,8,9;0,1\0")}, 2, {1, 8, 9, 40, 50}, true},
        {"record cut between blocks", {"0,1.25,-3.", "5,4,0.5,12;"}, 2, {4, 0.5, 12, 40, 50}, false},
        {"cut record's first part applies at once", {"1,1,1,1,1,1;0,9,8,"}, 2, {9, 8, 1, 1, 1}, true},
    };
    for (const QByteArray& locale : {QByteArray(), commaLocaleName()}) {
        for (const Row& r : rows) {
            QTest::addRow("%s%s", r.name, locale.isEmpty() ? "" : " (comma locale)")
                << locale << r.blocks << r.records << r.values << r.recognition;
        }
    }
}

void TestValueRecords::decode()
{
    QFETCH(QByteArray, locale);
    QFETCH(QList<QByteArray>, blocks);
    QFETCH(int, records);
    QFETCH(Values, values);
    QFETCH(bool, recognition);

    NumericLocale numeric(locale);
    if (!numeric.active())
        QSKIP("the comma locale is not installed on this machine");
    if (!locale.isEmpty())
        QCOMPARE(NumericLocale::plainStrtod("2.5"), 2.0); // the locale really reads a comma

    Measurement m = startState();
    int applied = 0;
    for (const QByteArray& block : blocks) {
        valuerecords::forEachRecord(block.constData(), block.size(), [&](const valuerecords::Record& r) {
            valuerecords::apply(r, m);
            ++applied;
        });
    }
    QCOMPARE(applied, records);
    for (int i = 0; i < 5; ++i)
        QVERIFY2(same(m.value[i], values[i]),
            qPrintable(QString("field %1: %2, expected %3").arg(i + 1).arg(m.value[i]).arg(values[i])));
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
