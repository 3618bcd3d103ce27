// The commissioning tools' pure parts: robot-cli's command line and reply
// words, ombrix-sim's command line, request handling and value stream.
// (Their replay of a recording: tst_replayplan.)
#include "robotcli_format.h"
#include "sim_stream.h"

#include "protocol/lima.h"
#include "protocol/robotframes.h"
#include "protocol/valuerecords.h"

#include <QtTest>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

using robotframes::Request;

namespace {

// Checks the parts of the two command-line tools that need no socket: argument parsing, reply
// wording, timing summaries, request handling and generated value records. Most tests are tables
// whose rows hold a command line or hex bytes as one string, which argList and bytesOf split
// before the robotcli or sim code gets them. What the tools produce is read back with the
// robotframes, lima and valuerecords code, so both ends of each format must agree. Parser results
// are error texts, where an empty one means success. The numeric locale is process-wide, so the
// test that changes it does so through a guard.
std::vector<std::string> argList(const QString& line)
{
    std::vector<std::string> args;
    for (const QString& a : line.split(' ', Qt::SkipEmptyParts))
        args.push_back(a.toStdString());
    return args;
}

// Turns "FF FB" into the two bytes 0xFF and 0xFB; an empty string gives no bytes, which is how the
// empty reply is written. A token that is not hex becomes 0 without notice, so rows must be typed
// with care.
std::vector<std::uint8_t> bytesOf(const QString& hex)
{
    std::vector<std::uint8_t> bytes;
    for (const QString& b : hex.split(' ', Qt::SkipEmptyParts))
        bytes.push_back(static_cast<std::uint8_t>(b.toUInt(nullptr, 16)));
    return bytes;
}

// Switches the C numeric locale for one test and puts the old one back.
class NumericLocaleGuard {
public:
    explicit NumericLocaleGuard(const char* name)
    {
        // A null name only asks for the current locale. The answer is copied into a string because
        // a later setlocale call may overwrite the buffer it points to.
        const char* current = std::setlocale(LC_NUMERIC, nullptr);
        m_saved = current ? current : "C";
        // On failure setlocale returns null and leaves the locale as it was, so the caller can
        // check ok() and skip.
        m_ok = std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    // Runs on early returns too, so a failed check, which leaves the test function at once, can't
    // pass a decimal comma on to the next test.
    ~NumericLocaleGuard() { std::setlocale(LC_NUMERIC, m_saved.c_str()); }
    bool ok() const { return m_ok; }

private:
    std::string m_saved;
    bool m_ok = false;
};

// These texts serve both the single-request table and the session table. The session rows cut them
// at fixed character positions, so a change in length moves those cuts.
const char kLoad1[] = R"(<LIMA DIR="Request" CMD="Project_Load" FILE="1.u_p"/>)";
const char kLoad3[] = R"(<LIMA DIR="Request" CMD="Project_Load" FILE="3.u_p"/>)";
const char kAcqOn[] = R"(<LIMA DIR="Request" CMD="Device_Acquisition" STATE="on" />)";
const char kAcqOff[] = R"(<LIMA DIR="Request" CMD="Device_Acquisition" STATE="off" />)";

} // namespace

// Lets Request be the type of a test data column. It has to stand at global scope, outside the
// anonymous namespace, and before the first addColumn or QFETCH that uses it.
Q_DECLARE_METATYPE(Request)

class TestTools : public QObject {
    Q_OBJECT

private slots:
    void robotCliArguments_data();
    void robotCliArguments();
    void robotCliRejectsBadArguments_data();
    void robotCliRejectsBadArguments();
    void robotCliReplayArguments_data();
    void robotCliReplayArguments();
    void replyInWords_data();
    void replyInWords();
    void roundTripSummary_data();
    void roundTripSummary();

    void simArguments_data();
    void simArguments();
    void simRequestHandling_data();
    void simRequestHandling();
    void simSession_data();
    void simSession();
    void simSessionDropsEndlessRequest();

    void countedRecordsParseBack();
    void streamParsesBack_data();
    void streamParsesBack();
};

void TestTools::robotCliArguments_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("frame");   // what goes to the bridge
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("seconds");

    QTest::newRow("status, defaults") << "status" << "status" << "01 01 06 00" << "127.0.0.1" << 5020 << 2000 << 10.0 << 10.0;
    QTest::newRow("joint-id") << "joint-id" << "joint-id" << "01 01 10 00" << "127.0.0.1" << 5020 << 2000 << 10.0 << 10.0;
    // Mixes the "--name value" and "--name=value" forms and puts them ahead of the command, so the
    // parser can't rely on the command being the first word.
    QTest::newRow("options before, = form") << "--host=127.0.0.9 --port 6000 --timeout-ms=150 joint-data"
                                            << "joint-data" << "01 06 00 00" << "127.0.0.9" << 6000 << 150 << 10.0 << 10.0;
    QTest::newRow("laser-on") << "laser-on" << "laser-on" << "02 01 13 01" << "127.0.0.1" << 5020 << 2000 << 10.0 << 10.0;
    QTest::newRow("laser-off") << "laser-off" << "laser-off" << "02 01 06 00" << "127.0.0.1" << 5020 << 2000 << 10.0 << 10.0;
    QTest::newRow("laser-on-measure") << "laser-on-measure" << "laser-on-measure" << "02 01 06 01" << "127.0.0.1" << 5020 << 2000 << 10.0 << 10.0;
    QTest::newRow("set-joint-id 7") << "set-joint-id 7" << "set-joint-id" << "02 01 10 07" << "127.0.0.1" << 5020 << 2000 << 10.0 << 10.0;
    // The minus sign must not make -1 an unknown option. The number goes out as its low byte,
    // 0xFF, and the option after it is still read.
    QTest::newRow("negative number is no option") << "set-joint-id -1 --port 5021" << "set-joint-id" << "02 01 10 FF" << "127.0.0.1" << 5021 << 2000 << 10.0 << 10.0;
    // Numbers are taken from -128 to 255, so a byte can be written signed or unsigned. 128 and
    // -128 share the byte 0x80, and the read-back in the test requires both to be stored as the
    // same program.
    QTest::newRow("byte 128 is -128") << "set-joint-id 128" << "set-joint-id" << "02 01 10 80" << "127.0.0.1" << 5020 << 2000 << 10.0 << 10.0;
    QTest::newRow("hex byte") << "set-joint-id 0xC8" << "set-joint-id" << "02 01 10 C8" << "127.0.0.1" << 5020 << 2000 << 10.0 << 10.0;
    QTest::newRow("-128") << "set-joint-id -128" << "set-joint-id" << "02 01 10 80" << "127.0.0.1" << 5020 << 2000 << 10.0 << 10.0;
    // Watching has no frame of its own: it sends the same four bytes as joint-data.
    QTest::newRow("watch with rate and seconds") << "watch --rate 50 --seconds=2.5" << "watch" << "01 06 00 00" << "127.0.0.1" << 5020 << 2000 << 50.0 << 2.5;
}

void TestTools::robotCliArguments()
{
    QFETCH(QString, line);
    QFETCH(QString, command);
    QFETCH(QString, frame);

    robotcli::Options o;
    const std::string error = robotcli::parseArgs(argList(line), &o);
    QVERIFY2(error.empty(), error.c_str());
    QVERIFY(!o.help);
    QCOMPARE(QString::fromStdString(o.command), command);
    QTEST(QString::fromStdString(o.host), "host");
    QTEST(o.port, "port");
    QTEST(o.timeoutMs, "timeoutMs");
    QTEST(o.rate, "rate");
    QTEST(o.seconds, "seconds");

    // The frame must be one the bridge recognises as the same request.
    const robotframes::Head head = robotframes::requestFrame(o.request, o.program);
    QCOMPARE(QString::fromStdString(robotcli::hex(head.data(), 4)), frame);
    QCOMPARE(robotframes::recognise(head), o.request);
    // Only this request carries a number in its fourth byte, so the read-back makes sense for it
    // alone. It compares with the stored program and not with the typed text, which may be the
    // unsigned spelling.
    if (o.request == Request::SetJointId)
        QCOMPARE(robotframes::programFromByte(head[3]), o.program);
}

void TestTools::robotCliRejectsBadArguments_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("message"); // a piece of the error text

    QTest::newRow("nothing") << "" << "no command";
    QTest::newRow("unknown command") << "frobnicate" << "unknown command 'frobnicate'";
    QTest::newRow("unknown option") << "status --verbose" << "unknown option '--verbose'";
    QTest::newRow("set-joint-id without number") << "set-joint-id" << "needs a project number";
    // 256 and -129 lie one step outside each end of the accepted range.
    QTest::newRow("set-joint-id 256") << "set-joint-id 256" << "not '256'";
    QTest::newRow("set-joint-id -129") << "set-joint-id -129" << "not '-129'";
    // Digits followed by anything else are refused as a whole; the leading 7 must not be used.
    QTest::newRow("set-joint-id 7x") << "set-joint-id 7x" << "not '7x'";
    QTest::newRow("extra argument") << "status 3" << "unexpected argument '3'";
    // An option that belongs to one command is an error with another, even when its value is fine.
    // Ignoring it would leave the user believing it had taken effect.
    QTest::newRow("rate outside watch") << "status --rate 5" << "--rate applies only to watch";
    QTest::newRow("seconds outside watch") << "joint-data --seconds 5" << "--seconds applies only to watch";
    QTest::newRow("port 0") << "--port 0 status" << "--port needs a number 1..65535";
    QTest::newRow("port missing value") << "status --port" << "--port needs a value";
    QTest::newRow("timeout not a number") << "--timeout-ms soon status" << "--timeout-ms needs a number";
    QTest::newRow("host name") << "--host robot.local status" << "dotted IPv4";
    QTest::newRow("rate zero") << "watch --rate 0" << "--rate needs";
    // The decimal sign is a point. Reading "1,5" as 1 and dropping the rest would watch at a wrong
    // rate without a word.
    QTest::newRow("rate with comma") << "watch --rate 1,5" << "--rate needs";
    QTest::newRow("switch with value") << "--help=yes" << "--help takes no value";
    QTest::newRow("replay without file") << "replay" << "needs the recording's file name";
    QTest::newRow("replay of two files") << "replay a.pcapng b.pcapng" << "unexpected argument 'b.pcapng'";
    QTest::newRow("window outside replay") << "status --window-ms 100" << "--window-ms applies only to replay";
    QTest::newRow("rate with replay") << "replay a.pcapng --rate 5" << "--rate applies only to watch";
    // Here -1 must be taken as the value of --window-ms and then refused for its range, not
    // reported as an unknown option.
    QTest::newRow("negative window") << "replay a.pcapng --window-ms -1" << "--window-ms needs";
}

// The recording's name is the one plain argument after the command, with options allowed on either
// side of it. The first row pins the default window of 1000 ms.
void TestTools::robotCliReplayArguments_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("windowMs");
    QTest::addColumn<QString>("host");
    QTest::newRow("defaults") << "replay Recordings/a.pcapng" << "Recordings/a.pcapng" << 1000 << "127.0.0.1";
    QTest::newRow("window and host") << "--host 127.0.0.9 replay a.pcapng --window-ms=250" << "a.pcapng" << 250
                                     << "127.0.0.9";
}

void TestTools::robotCliReplayArguments()
{
    QFETCH(QString, line);
    robotcli::Options o;
    const std::string error = robotcli::parseArgs(argList(line), &o);
    QVERIFY2(error.empty(), error.c_str());
    QCOMPARE(QString::fromStdString(o.command), QString("replay"));
    QTEST(QString::fromStdString(o.file), "file");
    QTEST(o.windowMs, "windowMs");
    QTEST(QString::fromStdString(o.host), "host");
}

// Only a piece of the message is compared, so the wording around it may change while the offending
// argument or option must still be named.
void TestTools::robotCliRejectsBadArguments()
{
    QFETCH(QString, line);
    QFETCH(QString, message);
    robotcli::Options o;
    const QString error = QString::fromStdString(robotcli::parseArgs(argList(line), &o));
    QVERIFY2(error.contains(message), qPrintable(error));
}

void TestTools::replyInWords_data()
{
    QTest::addColumn<Request>("kind");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("words"); // lines that must appear

    // Bit 0x08 of the third byte means ready and 0x10 means laser on, so 0x18 is both. The fourth
    // byte runs the other way round: 0x00 is laser on and 0x40 is laser off.
    QTest::newRow("status ready, laser on") << Request::Status << "82 00 18 00" << true
        << QStringList {"error byte 0x00: no error", "state bits 0x18: ready yes, laser on", "laser byte 0x00: laser on"};
    QTest::newRow("status at start-up") << Request::Status << "82 01 00 40" << true
        << QStringList {"error byte 0x01: sensor link down or in error", "state bits 0x00: ready no, laser off",
                        "laser byte 0x40: laser off"};
    // The ready and laser bits are independent, so the laser can be reported on while the sensor
    // is not ready.
    QTest::newRow("status link down, laser on") << Request::Status << "82 01 10 00" << true
        << QStringList {"state bits 0x10: ready no, laser on"};
    // Unknown values do not make a reply invalid. 0x09 is the ready bit 0x08 plus a stray 0x01,
    // and the stray part is named separately.
    QTest::newRow("status odd bytes") << Request::Status << "82 02 09 41" << true
        << QStringList {"error byte 0x02: unexpected value", "state bits 0x09: ready yes, laser off, unexpected bits 0x01",
                        "laser byte 0x41: unexpected value"};
    // 300 is 256 + 44, so only 44 (0x2C) reaches the reply and the text has to say that these are
    // the low 8 bits.
    QTest::newRow("joint id 300 sends its low byte") << Request::JointId << "82 00 00 2C" << true
        << QStringList {"error byte 0x00: no error", "joint ID (active project, low 8 bits) 44 (0x2C)"};
    // From 0x80 up the byte could also be a negative program number; 0xFF is shown as 255 and as
    // -1.
    QTest::newRow("joint id byte FF") << Request::JointId << "82 01 00 FF" << true
        << QStringList {"joint ID (active project, low 8 bits) 255 (0xFF), or -1 read as a signed program number"};
    // The values are signed 16-bit numbers, high byte first, starting at the fifth byte and sent
    // as hundredths. 00 7B is 123, so 1.23; FF FB is -5, so -0.05; 80 00 and 7F FF are the two
    // ends of the range.
    QTest::newRow("joint data ok, values / 100") << Request::JointData << "82 00 00 00 00 7B FF FB 00 1C 80 00 7F FF" << true
        << QStringList {"status 0 (0x00): ok", "x 1.23 (wire 123)", "z -0.05 (wire -5)", "width 0.28 (wire 28)",
                        "zdiff -327.68 (wire -32768)", "area 327.67 (wire 32767)"};
    // Validity is about the form of the reply, not the measurement. The frame is complete, so it
    // counts as valid and its values are still printed: 0F A0 is 4000, so 40.00.
    QTest::newRow("joint data not recognised") << Request::JointData << "82 0C 00 00 00 00 0F A0 00 00 00 00 00 00" << true
        << QStringList {"status 12 (0x0C): not recognised", "z 40.00 (wire 4000)"};
    QTest::newRow("joint data sensor not ready") << Request::JointData << "82 01 00 00 00 00 00 00 00 00 00 00 00 00" << true
        << QStringList {"status 1 (0x01): sensor not ready"};
    // An acknowledgement is the single byte 0x82, so a length of one is complete for the setting
    // requests, though too short for the questions.
    QTest::newRow("acknowledge") << Request::LaserOn << "82" << true << QStringList {"acknowledged"};
    QTest::newRow("set joint id acknowledge") << Request::SetJointId << "82" << true << QStringList {"acknowledged"};

    QTest::newRow("wrong reply code") << Request::Status << "83 00 08 40" << false
        << QStringList {"reply does not start with 0x82 but with 0x83"};
    // The first byte is right here, so the length check has to catch it before the missing values
    // are read.
    QTest::newRow("short joint data") << Request::JointData << "82 00 00 00 00 7B FF FB 00 1C" << false
        << QStringList {"reply too short: 10 of 14 bytes"};
    QTest::newRow("acknowledge not 0x82") << Request::LaserOff << "00" << false
        << QStringList {"reply does not start with 0x82 but with 0x00"};
    QTest::newRow("nothing") << Request::JointId << "" << false << QStringList {"empty reply"};
}

void TestTools::replyInWords()
{
    QFETCH(Request, kind);
    QFETCH(QString, reply);
    QFETCH(QStringList, words);

    const std::vector<std::uint8_t> bytes = bytesOf(reply);
    std::string text;
    const bool valid = robotcli::describeReply(kind, bytes.data(), static_cast<int>(bytes.size()), &text);
    QTEST(valid, "valid");
    const QStringList lines = QString::fromStdString(text).split('\n');
    // Each expected entry must equal a whole line, so a number with extra digits would not match.
    // Further lines and their order are not checked.
    for (const QString& w : words)
        QVERIFY2(lines.contains(w), qPrintable(QString("missing line '%1' in:\n%2").arg(w, lines.join('\n'))));
}

// The median and p99 are members of the sample, never averages of two neighbours. With n sorted
// values the rows fit the ranks n/2 and 0.99 n, both rounded up: four values give rank 2, and 200
// values give ranks 100 and 198.
void TestTools::roundTripSummary_data()
{
    QTest::addColumn<QList<double>>("samples");
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("median");
    QTest::addColumn<double>("p99");
    QTest::addColumn<double>("max");

    QList<double> hundred;
    for (int i = 100; i >= 1; --i)
        hundred << i;
    // Prepending 101 to 200 to a list that runs from 100 down to 1 gives 200 down to 1. A summary
    // that forgot to sort would swap the minimum and the maximum.
    QList<double> twoHundred = hundred;
    for (int i = 101; i <= 200; ++i)
        twoHundred.prepend(i);

    // Without samples the summary is all zeros, with no division by the count and no access to a
    // first element.
    QTest::newRow("none") << QList<double> {} << 0 << 0.0 << 0.0 << 0.0 << 0.0;
    QTest::newRow("one") << QList<double> {0.5} << 1 << 0.5 << 0.5 << 0.5 << 0.5;
    QTest::newRow("unsorted three") << QList<double> {3, 1, 2} << 3 << 1.0 << 2.0 << 3.0 << 3.0;
    QTest::newRow("even count, lower middle") << QList<double> {4, 1, 3, 2} << 4 << 1.0 << 2.0 << 4.0 << 4.0;
    QTest::newRow("1..100 reversed") << hundred << 100 << 1.0 << 50.0 << 99.0 << 100.0;
    QTest::newRow("1..200") << twoHundred << 200 << 1.0 << 100.0 << 198.0 << 200.0;
}

void TestTools::roundTripSummary()
{
    QFETCH(QList<double>, samples);
    const robotcli::RoundTripSummary s = robotcli::summarise(std::vector<double>(samples.begin(), samples.end()));
    QTEST(s.count, "count");
    QTEST(s.min, "min");
    QTEST(s.median, "median");
    QTEST(s.p99, "p99");
    QTEST(s.max, "max");
}

void TestTools::simArguments_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("error");   // a piece of the error text, empty when valid
    // This column decides which way a row goes. Rows with an error text leave the address empty
    // because it is not looked at after a failed parse.
    QTest::addColumn<QString>("address");

    QTest::newRow("defaults") << "" << "" << "127.0.0.1";
    // Any 127.x.x.x address counts as loopback and needs no extra flag.
    QTest::newRow("other loopback") << "--address 127.0.0.50 --rate 20 --refuse-project 3,7 --close-after 2" << "" << "127.0.0.50";
    // Listening beyond loopback takes two separate statements, the address and the flag. The rows
    // below show that either one alone is refused, so a slip in one option can't open the
    // simulator to the network.
    QTest::newRow("non-loopback said explicitly") << "--listen-any-address --address 192.0.2.20" << "" << "192.0.2.20";
    QTest::newRow("all addresses said explicitly") << "--address=0.0.0.0 --listen-any-address" << "" << "0.0.0.0";
    QTest::newRow("help") << "--help" << "" << "127.0.0.1";

    QTest::newRow("non-loopback without flag") << "--address 198.51.100.3" << "not a loopback address" << "";
    QTest::newRow("all addresses without flag") << "--address 0.0.0.0" << "not a loopback address" << "";
    QTest::newRow("flag without address") << "--listen-any-address" << "needs the address given with --address" << "";
    // Some address parsers read 127.1 as 127.0.0.1. Here all four parts must be written out.
    QTest::newRow("short address form") << "--address 127.1" << "dotted IPv4" << "";
    QTest::newRow("empty and silent") << "--answer-empty --silent" << "exclude each other" << "";
    // An empty entry between two commas makes the whole list invalid; it is neither skipped nor
    // read as project 0.
    QTest::newRow("empty project in list") << "--refuse-project 3,,7" << "--refuse-project needs" << "";
    QTest::newRow("close after 0") << "--close-after 0" << "--close-after needs" << "";
    QTest::newRow("chunk of 0 bytes") << "--chunk-bytes 0" << "--chunk-bytes needs" << "";
    QTest::newRow("rate 0") << "--rate 0" << "--rate needs" << "";
    QTest::newRow("same ports") << "--command-port 5000 --data-port 5000" << "must differ" << "";
    QTest::newRow("stray argument") << "127.0.0.1" << "unexpected argument" << "";
    QTest::newRow("unknown option") << "--refuse-everything" << "unknown option" << "";
    // Replay accepts the options about where and how long to serve. Those that shape simulated
    // behaviour are refused in the rows below.
    QTest::newRow("replay on another loopback address")
        << "--replay rec.pcapng --address 127.0.0.80 --command-port 33001 --duration 5" << "" << "127.0.0.80";
    QTest::newRow("replay with a simulation option") << "--replay rec.pcapng --refuse-acquisition"
                                                     << "--refuse-acquisition does not go with --replay" << "";
    // The simulation option comes before --replay, so the conflict can't be found by looking only
    // at what follows it.
    QTest::newRow("replay, simulation option first") << "--rate 5 --replay=rec.pcapng"
                                                     << "--rate does not go with --replay" << "";
    QTest::newRow("replay on a non-loopback address") << "--replay rec.pcapng --address 192.0.2.7"
                                                      << "not a loopback address" << "";
    QTest::newRow("replay without file") << "--replay" << "--replay needs a value" << "";
}

void TestTools::simArguments()
{
    QFETCH(QString, line);
    QFETCH(QString, error);

    sim::Options o;
    const QString got = QString::fromStdString(sim::parseArgs(argList(line), &o));
    // Error rows stop here, since the fields of a rejected command line carry no promise.
    if (!error.isEmpty()) {
        QVERIFY2(got.contains(error), qPrintable(got));
        return;
    }
    QVERIFY2(got.isEmpty(), qPrintable(got));
    QTEST(QString::fromStdString(o.address), "address");
    // Valid replay rows all name rec.pcapng; the other valid rows must leave the file name empty.
    QCOMPARE(QString::fromStdString(o.replayFile), line.contains("--replay") ? QString("rec.pcapng") : QString());
}

void TestTools::simRequestHandling_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("request");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("projectAfter");
    QTest::addColumn<bool>("acquisitionAfter");

    // Start state: project 2.u_p loaded, acquisition off.
    QTest::newRow("load") << "" << kLoad1 << true << "1.u_p" << false;
    QTest::newRow("load refused") << "--refuse-project 3,7" << kLoad3 << false << "2.u_p" << false;
    // Projects are compared by number, so 007 matches the refused 7. Comparing file names would
    // let it through.
    QTest::newRow("leading zeros are the same number")
        << "--refuse-project 3,7" << R"(<LIMA DIR="Request" CMD="Project_Load" FILE="007.u_p"/>)" << false << "2.u_p" << false;
    // The minus sign counts: -1 is a loadable project and is not on the list 3,7.
    QTest::newRow("negative program") << "--refuse-project 3,7" << R"(<LIMA DIR="Request" CMD="Project_Load" FILE="-1.u_p"/>)"
                                      << true << "-1.u_p" << false;
    // The value is joined with "=", so it can't be mistaken for another option.
    QTest::newRow("refused negative") << "--refuse-project=-1" << R"(<LIMA DIR="Request" CMD="Project_Load" FILE="-1.u_p"/>)"
                                      << false << "2.u_p" << false;
    // A name without the .u_p ending is refused, and the project loaded before stays in place.
    QTest::newRow("no project file") << "" << R"(<LIMA DIR="Request" CMD="Project_Load" FILE="1"/>)" << false << "2.u_p" << false;
    QTest::newRow("acquisition on") << "" << kAcqOn << true << "2.u_p" << true;
    QTest::newRow("acquisition refused") << "--refuse-acquisition" << kAcqOn << false << "2.u_p" << false;
    // Each refusal rule touches its own command only, so a load still succeeds while acquisition
    // is refused.
    QTest::newRow("load despite acquisition refusal") << "--refuse-acquisition" << kLoad1 << true << "1.u_p" << false;
    QTest::newRow("odd state") << "" << R"(<LIMA DIR="Request" CMD="Device_Acquisition" STATE="maybe" />)" << false << "2.u_p" << false;
    QTest::newRow("unknown command") << "" << R"(<LIMA DIR="Request" CMD="Device_Reset" />)" << false << "2.u_p" << false;
    // A well-formed text with the wrong direction must change nothing, otherwise an echoed reply
    // would be carried out.
    QTest::newRow("a reply is no request") << "" << R"(<LIMA DIR="ReplyOk" CMD="Project_Load" FILE="1.u_p"/>)" << false << "2.u_p" << false;
    QTest::newRow("not LIMA") << "" << R"(<XML DIR="Request" CMD="Project_Load" FILE="1.u_p"/>)" << false << "2.u_p" << false;
}

void TestTools::simRequestHandling()
{
    QFETCH(QString, options);
    QFETCH(QString, request);
    QFETCH(bool, accepted);

    sim::Options rules;
    // The rules come from the real parser, so the table also shows that the options reach the
    // request handling.
    QVERIFY(sim::parseArgs(argList(options), &rules).empty());
    sim::State state;
    // A known project is set first, so a refused load can be told from one that cleared the name.
    state.project = "2.u_p";
    const std::string req = request.toStdString();
    const sim::Answer a = sim::handleRequest(req, rules, state);

    QCOMPARE(a.accepted, accepted);
    // Judged the way the bridge judges it: an acknowledgement only when accepted.
    const std::string cmd = lima::attribute(req, "CMD");
    // checkReply has to agree with the simulator's own verdict: it returns true for an accepted
    // request and false for a refused one.
    QCOMPARE(lima::checkReply(a.reply, cmd), accepted);
    // A refusal repeats the command too, so it can be matched to its request.
    if (!cmd.empty())
        QCOMPARE(lima::attribute(a.reply, "CMD"), cmd);
    QTEST(QString::fromStdString(state.project), "projectAfter");
    QTEST(state.acquisitionOn, "acquisitionAfter");
}

// The trace has one word per completed request, so an unfinished request adds nothing. The state
// starts empty, and an empty projectAfter therefore means that no load was carried out.
void TestTools::simSession_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QStringList>("chunks");  // one entry per read
    QTest::addColumn<QString>("trace");       // per request: reply or none, +close
    QTest::addColumn<QString>("projectAfter");
    QTest::addColumn<bool>("acquisitionAfter");

    const QString load1 = kLoad1, on = kAcqOn, off = kAcqOff;
    // The cuts fall after characters 10 and 40. The first two reads must give no step, and the
    // third completes the request.
    QTest::newRow("split in three reads") << "" << QStringList {load1.left(10), load1.mid(10, 30), load1.mid(40)}
                                          << "reply" << "1.u_p" << false;
    // Only the closing ">" is missing from the first read, so the search for the end marker must
    // carry on across reads.
    QTest::newRow("end marker split") << "" << QStringList {on.chopped(1), on.right(1)} << "reply" << "" << true;
    // The line end between two requests belongs to neither. The test requires each request text to
    // begin with "<LIMA".
    QTest::newRow("two in one read, line end between") << "" << QStringList {load1 + "\r\n" + on} << "reply reply" << "1.u_p" << true;
    QTest::newRow("rest of a request waits") << "" << QStringList {load1 + on.left(20)} << "reply" << "1.u_p" << false;
    // Both requests arrive in one read, but the trace has a single entry: closing drops whatever
    // is still buffered.
    QTest::newRow("answer empty closes, acts on nothing") << "--answer-empty" << QStringList {load1 + on}
                                                          << "none+close" << "" << false;
    // Unlike an empty answer, silence keeps the connection open, so the second request is still
    // reported as a step.
    QTest::newRow("silent acts on nothing") << "--silent" << QStringList {load1, on} << "none none" << "" << false;
    // The third request, acquisition off, sits in the same read behind the close. Acquisition
    // stays on, which proves it was not carried out.
    QTest::newRow("close after two") << "--close-after 2" << QStringList {load1 + on + off} << "reply reply+close" << "1.u_p" << true;
    QTest::newRow("close after one, later reads ignored") << "--close-after=1" << QStringList {load1, on}
                                                          << "reply+close" << "1.u_p" << false;
    // The limit counts requests that were answered, not those that were accepted.
    QTest::newRow("refusal still counts") << "--refuse-acquisition --close-after 1" << QStringList {on}
                                          << "reply+close" << "" << false;
}

void TestTools::simSession()
{
    QFETCH(QString, options);
    QFETCH(QStringList, chunks);

    sim::Options rules;
    QVERIFY(sim::parseArgs(argList(options), &rules).empty());
    sim::State state;
    // The session works on this state object directly, which is why the checks after the loop can
    // read the results from it.
    sim::CommandSession session(rules, state);
    QStringList trace;
    for (const QString& chunk : chunks) {
        const std::string bytes = chunk.toStdString();
        // One read may complete no request, one or several, so the steps are walked in order and
        // added to a common trace.
        for (const sim::CommandSession::Step& step : session.feed(bytes.data(), bytes.size())) {
            QVERIFY2(step.request.rfind("<LIMA", 0) == 0, step.request.c_str());
            QCOMPARE(step.send, !step.reply.empty());
            trace << QString(step.send ? "reply" : "none") + (step.close ? "+close" : "");
        }
    }
    QTEST(trace.join(' '), "trace");
    QTEST(QString::fromStdString(state.project), "projectAfter");
    QTEST(state.acquisitionOn, "acquisitionAfter");
}

void TestTools::simSessionDropsEndlessRequest()
{
    sim::Options rules;
    sim::State state;
    sim::CommandSession session(rules, state);
    // Text without an end marker would otherwise be buffered for ever. Sixteen chunks make 65536
    // bytes, which must still be accepted; the seventeenth brings 69632 and must raise the
    // overflow flag. No chunk may yield a step.
    const std::string junk(4096, 'x');
    for (int i = 0; i < 16; ++i)
        QVERIFY(session.feed(junk.data(), junk.size()).empty());
    QVERIFY(!session.overflow());
    QVERIFY(session.feed(junk.data(), junk.size()).empty());
    QVERIFY(session.overflow());
}

void TestTools::streamParsesBack_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::newRow("C") << QByteArray("C");
    // In this locale the C library's number functions write and read 1.5 as "1,5". The records
    // must keep their own decimal sign whatever the process locale is.
    QTest::newRow("decimal comma") << QByteArray("de_DE.UTF-8");
}

void TestTools::streamParsesBack()
{
    QFETCH(QByteArray, locale);
    NumericLocaleGuard guard(locale.constData());
    // A missing locale is a property of the machine, not a failure, so the row is skipped.
    if (!guard.ok())
        QSKIP("locale not installed");

    const int n = 3000;
    sim::SeamGenerator seam(7, 100.0);
    std::vector<sim::Sample> samples;
    std::string stream;
    for (int i = 0; i < n; ++i) {
        samples.push_back(seam.next());
        stream += sim::recordText(samples.back());
    }
    // The records follow one another without spaces or line breaks, so the parser has to find each
    // boundary from the record text itself.
    QVERIFY(stream.find_first_of(" \n") == std::string::npos);

    std::vector<valuerecords::Record> records;
    valuerecords::forEachRecord(stream.data(), static_cast<int>(stream.size()),
                                [&](const valuerecords::Record& r) { records.push_back(r); });
    // The count is checked before the records are indexed below, since a record lost or split in
    // two would shift all later comparisons.
    QCOMPARE(static_cast<int>(records.size()), n);

    int unrecognised = 0;
    valuerecords::Measurement m;
    for (int i = 0; i < n; ++i) {
        const sim::Sample& s = samples[i];
        const valuerecords::Record& r = records[i];
        const double want[5] = {s.x, s.z, s.width, s.zDiff, s.area};
        for (int f = 0; f < 5; ++f) {
            QVERIFY(r.has[f]);
            // QCOMPARE gives doubles a tiny relative tolerance, but none around zero: a field sent
            // as 0 must come back as exactly 0.
            QCOMPARE(r.value[f], want[f]);
        }
        QCOMPARE(r.statusOk, s.status == 0);
        // The measurement lives outside the loop and takes in one record after another, as a
        // reader of a running stream would use it.
        valuerecords::apply(r, m);
        // A record without recognition carries no seam to judge, so it is only counted.
        if (!m.recognitionOk) {
            ++unrecognised;
            continue;
        }
        // A plausible seam: inside what the robot's 16-bit values carry,
        // gap and area positive.
        QVERIFY(std::fabs(s.x) < 327 && s.z > 0 && s.z < 327);
        QVERIFY(s.width > 0 && s.area > 0);
        // Recognised samples have z above 0, so a previous z of 0 belongs to an unrecognised
        // record and gives no position to compare with. Otherwise x and z may each move by less
        // than 0.5 between neighbours.
        if (i > 0 && samples[i - 1].z != 0)
            QVERIFY2(std::fabs(s.x - samples[i - 1].x) < 0.5 && std::fabs(s.z - samples[i - 1].z) < 0.5,
                     "the seam jumps between records");
    }
    // Now and then, not often.
    QVERIFY(unrecognised > 0);
    // For 3000 records this means at least 1 and fewer than 150 without recognition.
    QVERIFY(unrecognised < n / 20);

    // The same seed gives the same stream.
    sim::SeamGenerator again(7, 100.0);
    std::string replay;
    for (int i = 0; i < n; ++i)
        replay += sim::recordText(again.next());
    // Compares the text itself, so even a difference in the last printed digit would show. The
    // locale is still switched here, as it was for the first stream.
    QVERIFY(replay == stream);
}

// The counted stream of the chaos soak: a reader that mixes two records must
// show it, so every field follows from the count and neighbours differ in all.
void TestTools::countedRecordsParseBack()
{
    std::string stream;
    const int n = 450; // past the wrap of m at 200
    for (int i = 0; i < n; ++i)
        stream += sim::countedRecordText(i);
    std::vector<valuerecords::Record> records;
    valuerecords::forEachRecord(stream.data(), static_cast<int>(stream.size()),
                                [&](const valuerecords::Record& r) { records.push_back(r); });
    QCOMPARE(static_cast<int>(records.size()), n);
    for (int i = 0; i < n; ++i) {
        // m runs from 1 to 200 and starts again: record 199 has 200 and record 200 has 1. Record 0
        // therefore expects 1, 1.5, 101, -1 and 0.5.
        const double m = i % 200 + 1;
        const double want[5] = {m, m + 0.5, m + 100, -m, m / 2};
        for (int f = 0; f < 5; ++f) {
            QVERIFY(records[i].has[f]);
            QCOMPARE(records[i].value[f], want[f]);
            // Holds across the wrap as well, where m falls from 200 to 1 and each field changes
            // with it.
            if (i > 0)
                QVERIFY(records[i].value[f] != records[i - 1].value[f]);
        }
        // The last record of each block of 50 is marked not recognised: 49, 99 and so on, nine of
        // the 450.
        QCOMPARE(records[i].statusOk, i % 50 != 49);
    }
}

QTEST_MAIN(TestTools)
#include "tst_tools.moc"
