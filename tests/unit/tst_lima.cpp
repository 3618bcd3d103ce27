// LIMA requests byte for byte, the reply check and the default project's number.
#include "fixtures/numericlocale.h"
#include "protocol/lima.h"

#include <QtTest>

#include <climits>

namespace {
// Passes the length along, so a NUL inside the request stays visible to the comparison instead of
// cutting it short.
QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}
// A literal with its NUL bytes, without the terminating one.
template <int N>
QByteArray raw(const char (&s)[N])
{
    // N is deduced from the literal and counts its terminator, hence N - 1. NULs inside the
    // literal are kept, where a constructor that looks for the end would stop at the first.
    return QByteArray(s, N - 1);
}
std::string str(const QByteArray& b)
{
    return std::string(b.constData(), size_t(b.size()));
}
} // namespace

class TestLima : public QObject
{
    Q_OBJECT

private slots:
    void requests_data();
    void requests();
    void numberTextCannotChangeTheRequest_data();
    void numberTextCannotChangeTheRequest();
    void checkReply_data();
    void checkReply();
    void projectNumber_data();
    void projectNumber();
    void fakeSideHelpers();
};

// The requests are built while the table is filled, and the expected bytes are spelled out as
// literals, so even the blank before "/>" counts: the acquisition request has one, the load
// request has none.
void TestLima::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray load = "<LIMA DIR=\"Request\" CMD=\"Project_Load\" FILE=\"";
    QTest::newRow("text 1") << bytes(lima::projectLoadRequest(std::string("1")))
                            << QByteArray("<LIMA DIR=\"Request\" CMD=\"Project_Load\" FILE=\"1.u_p\"/>");
    // Text goes into FILE as typed, so leading zeros and blanks survive. The int rows further down
    // use the other overload, which writes the number in plain decimal with its sign.
    QTest::newRow("text 000002 keeps its zeros") << bytes(lima::projectLoadRequest(std::string("000002")))
                                                 << load + "000002.u_p\"/>";
    QTest::newRow("text not trimmed") << bytes(lima::projectLoadRequest(std::string(" 7 "))) << load + " 7 .u_p\"/>";
    QTest::newRow("empty text") << bytes(lima::projectLoadRequest(std::string())) << load + ".u_p\"/>";
    // Quotes, angle brackets and the ampersand become entities. The apostrophe may stay, since it
    // cannot end a value enclosed in double quotes.
    QTest::newRow("text with XML characters")
        << bytes(lima::projectLoadRequest(std::string("1\" STATE=\"on\"/><x a='&'>")))
        << load + "1&quot; STATE=&quot;on&quot;/&gt;&lt;x a='&amp;'&gt;.u_p\"/>";
    QTest::newRow("program 7") << bytes(lima::projectLoadRequest(7)) << load + "7.u_p\"/>";
    QTest::newRow("program -1") << bytes(lima::projectLoadRequest(-1)) << load + "-1.u_p\"/>";
    QTest::newRow("program -128") << bytes(lima::projectLoadRequest(-128)) << load + "-128.u_p\"/>";
    QTest::newRow("program 0") << bytes(lima::projectLoadRequest(0)) << load + "0.u_p\"/>";
    QTest::newRow("acquisition on") << bytes(lima::acquisitionRequest(true))
                                    << QByteArray("<LIMA DIR=\"Request\" CMD=\"Device_Acquisition\" STATE=\"on\" />");
    QTest::newRow("acquisition off") << bytes(lima::acquisitionRequest(false))
                                     << QByteArray("<LIMA DIR=\"Request\" CMD=\"Device_Acquisition\" STATE=\"off\" />");
}

void TestLima::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);
    QCOMPARE(request, expected);
    // Neither a terminating NUL nor a line end may be sent along with the element.
    QVERIFY(!request.contains('\0') && !request.contains('\n'));
}

void TestLima::numberTextCannotChangeTheRequest_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("quote") << QByteArray("1\"");
    QTest::newRow("attribute injection") << QByteArray("1.u_p\" STATE=\"on");
    QTest::newRow("element end") << QByteArray("1\"/><LIMA DIR=\"Request\" CMD=\"Device_Acquisition\" STATE=\"on\" />");
    // Text that already looks like entities has to be escaped once more, otherwise it would read
    // back as "&<" instead of what was typed.
    QTest::newRow("entity text") << QByteArray("&amp;&lt;");
    // The literal is split because a hex escape takes every hex digit that follows, and the "f"
    // would become part of \xbc.
    QTest::newRow("utf-8") << QByteArray("Pr\xc3\xbc" "f 3");
}

// Whatever the operator typed, the request stays one element with the three
// attributes, and the FILE value reads back as the text plus ".u_p".
void TestLima::numberTextCannotChangeTheRequest()
{
    QFETCH(QByteArray, text);
    const std::string request = lima::projectLoadRequest(str(text));
    QCOMPARE(QByteArray::fromStdString(lima::attribute(request, "FILE")), text + ".u_p");
    QCOMPARE(QByteArray::fromStdString(lima::attribute(request, "CMD")), QByteArray("Project_Load"));
    // An attribute that is not there reads as empty. If a typed quote could end FILE early, the
    // second row's STATE would read back as "on" here.
    QCOMPARE(QByteArray::fromStdString(lima::attribute(request, "STATE")), QByteArray());
    // Three attributes with two quotes each make 6; any quote from the text must have become an
    // entity. The L suffix matches the type std::count returns, as QCOMPARE wants both sides
    // alike.
    QCOMPARE(std::count(request.begin(), request.end(), '"'), 6L);
    QCOMPARE(std::count(request.begin(), request.end(), '<'), 1L);
    QCOMPARE(std::count(request.begin(), request.end(), '>'), 1L);
    QVERIFY(QByteArray::fromStdString(request).endsWith(".u_p\"/>"));
}

// The rows describe a scan for markers, not an XML parse: find the first DIR and the first CMD,
// skip two bytes after each, and take the value up to the next quote or the end of the reply. DIR
// must then be exactly ReplyOk and CMD exactly the command asked for, in either order.
void TestLima::checkReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<bool>("ok");

    const QString load = "Project_Load";
    const QString acq = "Device_Acquisition";
    QTest::newRow("ok load") << QByteArray("<LIMA DIR=\"ReplyOk\" CMD=\"Project_Load\" />") << load << true;
    QTest::newRow("ok names another command") << QByteArray("<LIMA DIR=\"ReplyOk\" CMD=\"Project_Load\" />") << acq << false;
    QTest::newRow("state not compared") << QByteArray("<LIMA DIR=\"ReplyOk\" CMD=\"Device_Acquisition\" STATE=\"off\"/>")
                                        << acq << true;
    QTest::newRow("CMD before DIR") << QByteArray("<LIMA CMD=\"Project_Load\" DIR=\"ReplyOk\"/>") << load << true;
    QTest::newRow("ReplyError") << QByteArray("<LIMA DIR=\"ReplyError\" CMD=\"Project_Load\" />") << load << false;
    QTest::newRow("DIR Reply") << QByteArray("<LIMA DIR=\"Reply\" CMD=\"Project_Load\" />") << load << false;
    QTest::newRow("DIR replyok") << QByteArray("<LIMA DIR=\"replyok\" CMD=\"Project_Load\" />") << load << false;
    QTest::newRow("DIR ReplyOkay") << QByteArray("<LIMA DIR=\"ReplyOkay\" CMD=\"Project_Load\" />") << load << false;
    QTest::newRow("CMD longer") << QByteArray("<LIMA DIR=\"ReplyOk\" CMD=\"Project_Loads\" />") << load << false;
    QTest::newRow("no CMD") << QByteArray("<LIMA DIR=\"ReplyOk\" />") << load << false;
    QTest::newRow("no DIR") << QByteArray("<LIMA CMD=\"Project_Load\" />") << load << false;
    QTest::newRow("empty reply") << QByteArray() << load << false;
    QTest::newRow("lower-case markers") << QByteArray("<LIMA dir=\"ReplyOk\" cmd=\"Project_Load\" />") << load << false;
    // The first DIR is the one inside XDIRX. Skipping "X=" puts the start of the value on the
    // quote, so the value is empty, and the proper DIR behind it is not tried.
    QTest::newRow("first DIR inside a word") << QByteArray("<LIMA XDIRX=\"a\" DIR=\"ReplyOk\" CMD=\"Project_Load\"/>") << load
                                             << false;
    // Same rule for CMD: the first match lies in XCMD and yields "x", so the reply is refused
    // although the right name follows.
    QTest::newRow("first CMD inside a word") << QByteArray("<LIMA DIR=\"ReplyOk\" XCMD=\"x\" CMD=\"Project_Load\"/>") << load
                                             << false;
    QTest::newRow("two bytes after marker not looked at") << QByteArray("DIR: ReplyOk\" CMD::Project_Load\"") << load << true;
    QTest::newRow("DIR value runs to the end") << QByteArray("<LIMA CMD=\"Device_Acquisition\" DIR=\"ReplyOk") << acq << true;
    QTest::newRow("DIR value runs to the end, CMD wrong") << QByteArray("<LIMA CMD=\"Project_Load\" DIR=\"ReplyOk") << acq
                                                          << false;
    QTest::newRow("CMD value runs to the end") << QByteArray("<LIMA DIR=\"ReplyOk\" CMD=\"Project_Load") << load << true;
    QTest::newRow("ends with DIR") << QByteArray("<LIMA CMD=\"Project_Load\" DIR") << load << false;
    QTest::newRow("ends with DIR=") << QByteArray("<LIMA CMD=\"Project_Load\" DIR=") << load << false;
    // Only one byte follows the marker, so the value would start beyond the end. That counts as no
    // value at all and fails even against an empty name.
    QTest::newRow("ends with CMD=, empty name") << QByteArray("<LIMA DIR=\"ReplyOk\" CMD=") << QString() << false;
    // A value starting exactly at the end is empty, so it matches an empty name.
    QTest::newRow("ends with CMD=\", empty name") << QByteArray("<LIMA DIR=\"ReplyOk\" CMD=\"") << QString() << true;
    QTest::newRow("ends with CMD=\"") << QByteArray("<LIMA DIR=\"ReplyOk\" CMD=\"") << load << false;
    QTest::newRow("NUL bytes around") << raw("\0<LIMA DIR=\"ReplyOk\"\0 CMD=\"Project_Load\"\0/>") << load << true;
    // The value is compared by its full length: 13 bytes with the NUL against the 12 of the
    // command name.
    QTest::newRow("NUL inside CMD value") << raw("<LIMA DIR=\"ReplyOk\" CMD=\"Project_Load\0\"/>") << load << false;
    QTest::newRow("markers only, anything else ignored")
        << QByteArray("garbage DIR=\"ReplyOk\" ... CMD=\"Device_Acquisition\" and more") << acq << true;
}

void TestLima::checkReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, cmd);
    QFETCH(bool, ok);
    QCOMPARE(lima::checkReply(str(reply), cmd.toStdString()), ok);
}

void TestLima::projectNumber_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("number");

    // The number is read as strtod would read it in the C locale, then cut toward zero and held
    // within int. NaN and values out of range need their own handling, since converting such a
    // double to int is undefined in C++.
    const struct { const char* name; const char* text; int number; } rows[] = {
        {"1", "1", 1},
        {"leading zeros", "000002", 2},
        {"fraction truncated", "2.9", 2},
        {"negative truncated toward zero", "-2.9", -2},
        {"trailing letters", "12abc", 12},
        {"no digits", "abc", 0},
        {"empty", "", 0},
        {"leading white space", " \t7", 7},
        {"sign", "+5", 5},
        {"exponent", "1.5e3", 1500},
        {"decimal comma is no separator", "3,7", 3},
        {"hex like strtod", "0x10", 16},
        {"largest int", "2147483647", INT_MAX},
        {"smallest int", "-2147483648", INT_MIN},
        {"above int range clamped", "99999999999", INT_MAX},
        {"below int range clamped", "-1e300", INT_MIN},
        {"infinity clamped", "inf", INT_MAX},
        {"NaN gives 0", "nan", 0},
    };
    // Each row runs once without a locale name and once with the comma locale, with the same
    // result expected. "1.5e3" is the telling row: a parser that followed the locale would stop at
    // the point and give 1 instead of 1500.
    for (const QByteArray& locale : {QByteArray(), commaLocaleName()}) {
        for (const auto& r : rows) {
            // The suffix keeps the names of the two passes apart, so a failure shows which locale
            // it happened under.
            QTest::addRow("%s%s", r.name, locale.isEmpty() ? "" : " (comma locale)")
                << locale << QByteArray(r.text) << r.number;
        }
    }
}

void TestLima::projectNumber()
{
    QFETCH(QByteArray, locale);
    QFETCH(QByteArray, text);
    QFETCH(int, number);
    // Held in a named local so that it lives until the function ends and covers the call under
    // test.
    NumericLocale numeric(locale);
    // A missing locale says nothing about the parser, so the row is skipped rather than failed.
    if (!numeric.active())
        QSKIP("the comma locale is not installed on this machine");
    // Under a comma locale strtod stops at the point and reads "2.5" as 2. Without this check the
    // row could pass although the locale never took effect.
    if (!locale.isEmpty())
        QCOMPARE(NumericLocale::plainStrtod("2.5"), 2.0); // the locale really reads a comma
    QCOMPARE(lima::projectNumber(str(text)), number);
}

void TestLima::fakeSideHelpers()
{
    // Ties the two sides together: a reply built for a command must pass the check made for that
    // same command.
    QVERIFY(lima::checkReply(lima::replyOk(lima::kProjectLoad), lima::kProjectLoad));
    QVERIFY(lima::checkReply(lima::replyOk(lima::kDeviceAcquisition), lima::kDeviceAcquisition));
    const std::string on = lima::acquisitionRequest(true);
    QCOMPARE(lima::attribute(on, "DIR"), std::string("Request"));
    QCOMPARE(lima::attribute(on, "STATE"), std::string("on"));
    QCOMPARE(lima::attribute(on, "FILE"), std::string());
    // PROFILE ends in FILE, so a plain search would return "x". Unlike checkReply, attribute has
    // to match the whole name.
    QCOMPARE(lima::attribute("<LIMA PROFILE=\"x\" FILE=\"2.u_p\"/>", "FILE"), std::string("2.u_p"));
}

QTEST_MAIN(TestLima)
#include "tst_lima.moc"
