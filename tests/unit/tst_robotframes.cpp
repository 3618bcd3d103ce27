// Robot frames: recognition, every reply byte, the value scaling and the
// robot-side helpers, all on plain bytes.
#include "fixtures/robotclient.h"
#include "protocol/robotframes.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace robotframes;

// Checks the robot protocol from both ends on bytes held in memory: a four-byte request is
// recognised, a reply is built from link state and values, and the robot-side helpers build
// requests and read replies back. Expected replies are written as hex text, turned into bytes and
// compared whole, so a single wrong byte fails the row. A slot with a _data partner runs once per
// row of the table that partner fills and fetches the columns by name, so the names in both must
// agree. Rows share no state.
Q_DECLARE_METATYPE(robotframes::Request)

namespace {

Head head(const char* hexText)
{
    const QByteArray bytes = RobotClient::hex(hexText);
    // Starts from zeros, so text with fewer than four bytes leaves the tail at 00: "01 01" becomes
    // 01 01 00 00. Bytes after the fourth are ignored.
    Head h {};
    for (int i = 0; i < 4 && i < bytes.size(); ++i)
        h[std::size_t(i)] = std::uint8_t(bytes[i]);
    return h;
}

template <std::size_t N>
QByteArray bytesOf(const std::array<std::uint8_t, N>& a)
{
    // The length is passed explicitly because frames contain zero bytes: 82 00 18 00 must stay
    // four bytes, where a plain C string would end after 82.
    return QByteArray(reinterpret_cast<const char*>(a.data()), int(N));
}

// High byte first, the order in which the joint data reply carries its values: 0xFF38 becomes FF
// 38.
QByteArray bigEndian(std::uint16_t v)
{
    QByteArray b;
    b.append(char(v >> 8));
    b.append(char(v & 0xFF));
    return b;
}

} // namespace

class TestRobotFrames : public QObject
{
    Q_OBJECT

private slots:
    // Rows that say a byte is ignored vary only what must not matter, while the Unknown rows
    // differ from a valid frame in a byte that must. A new request needs both sorts, or a
    // recogniser that accepts too much still passes.
    void recognition_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<Request>("expected");

        QTest::newRow("status") << "01 01 06 00" << Request::Status;
        QTest::newRow("status ignores byte 3") << "01 01 06 FF" << Request::Status;
        QTest::newRow("joint ID") << "01 01 10 00" << Request::JointId;
        QTest::newRow("joint ID ignores byte 3") << "01 01 10 AB" << Request::JointId;
        QTest::newRow("joint data") << "01 06 00 00" << Request::JointData;
        QTest::newRow("joint data ignores bytes 2-3") << "01 06 13 01" << Request::JointData;
        // Byte 1 = 06 settles the kind before byte 2 is considered. Here byte 2 holds the 06 that
        // means status after 01 01, and it must not win.
        QTest::newRow("joint data, byte 2 as status") << "01 06 06 00" << Request::JointData;
        QTest::newRow("01 01 with other byte 2") << "01 01 13 01" << Request::Unknown;
        QTest::newRow("01 with other byte 1") << "01 02 06 00" << Request::Unknown;
        QTest::newRow("laser on") << "02 01 13 01" << Request::LaserOn;
        QTest::newRow("laser on needs byte 3 = 1") << "02 01 13 00" << Request::Unknown;
        // After 02 01 06 the last byte chooses the meaning: 00 is laser off, 01 is laser on with
        // measuring, and 02 is rejected instead of falling back to one of them.
        QTest::newRow("laser off") << "02 01 06 00" << Request::LaserOff;
        QTest::newRow("laser on and start measure") << "02 01 06 01" << Request::LaserOnStartMeasure;
        QTest::newRow("02 01 06 02") << "02 01 06 02" << Request::Unknown;
        QTest::newRow("set joint ID 7") << "02 01 10 07" << Request::SetJointId;
        // 0x13 and 0x01 also occur as fixed bytes in the laser commands. In byte 3 of this frame
        // they are plain program numbers and must not change the kind.
        QTest::newRow("set joint ID 0x13") << "02 01 10 13" << Request::SetJointId;
        QTest::newRow("set joint ID 0x01") << "02 01 10 01" << Request::SetJointId;
        QTest::newRow("02 with other byte 1") << "02 06 13 01" << Request::Unknown;
        QTest::newRow("command bytes after byte 0 = 01") << "01 01 13 01" << Request::Unknown;
        QTest::newRow("reply code") << "82 01 06 00" << Request::Unknown;
        QTest::newRow("zeros") << "00 00 00 00" << Request::Unknown;
        QTest::newRow("short receive, zero filled") << "01 01 00 00" << Request::Unknown;
    }
    // The frame text goes through head(), so the recogniser gets a full four-byte array even for
    // short text.
    void recognition()
    {
        QFETCH(QString, frame);
        QFETCH(Request, expected);
        QCOMPARE(recognise(head(frame.toLatin1().constData())), expected);
    }

    void programByte_data()
    {
        QTest::addColumn<int>("byte");
        QTest::addColumn<int>("program");
        QTest::newRow("0") << 0x00 << 0;
        QTest::newRow("7") << 0x07 << 7;
        QTest::newRow("127") << 0x7F << 127;
        // The program byte is signed, so the range ends at 127 and 0x80 starts again at -128.
        QTest::newRow("0x80 is -128") << 0x80 << -128;
        QTest::newRow("0xFF is -1") << 0xFF << -1;
    }
    void programByte()
    {
        QFETCH(int, byte);
        QFETCH(int, program);
        QCOMPARE(programFromByte(std::uint8_t(byte)), program);
        // Goes the other way as well: the program is put into a request, which must still be
        // recognised, and byte 3 must give the same number back. Negative programs show that the
        // sign survives the trip.
        QCOMPARE(recognise(requestFrame(Request::SetJointId, program)), Request::SetJointId);
        QCOMPARE(programFromByte(requestFrame(Request::SetJointId, program)[3]), program);
    }

    void statusAndJointId_data()
    {
        QTest::addColumn<bool>("ombrixOk");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("laserOn");
        QTest::addColumn<int>("program");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("jointId");

        // Byte 1 of both replies is 01 when the error flag is set or the link is down. In the
        // status reply byte 2 adds 08 for a working link and 10 for laser on, and byte 3 is 40
        // while the laser is off. Link up with laser on therefore gives 08 + 10 = 18, followed by
        // 00.
        QTest::newRow("start-up") << false << true << false << 0 << "82 01 00 40" << "82 01 00 00";
        QTest::newRow("up, laser on") << true << false << true << 1 << "82 00 18 00" << "82 00 00 01";
        QTest::newRow("up, laser off") << true << false << false << 1 << "82 00 08 40" << "82 00 00 01";
        QTest::newRow("down after laser on") << false << true << true << 1 << "82 01 10 00" << "82 01 00 01";
        QTest::newRow("up but in error") << true << true << false << 2 << "82 01 08 40" << "82 01 00 02";
        QTest::newRow("down without error flag") << false << false << false << 2 << "82 01 00 40" << "82 01 00 02";
        // 300 is 0x12C and only one byte is sent, so the robot sees 2C, which is 44.
        QTest::newRow("program 300 sends its low byte") << true << false << false << 300 << "82 00 08 40" << "82 00 00 2C";
        QTest::newRow("program -1") << true << false << false << -1 << "82 00 08 40" << "82 00 00 FF";
    }
    void statusAndJointId()
    {
        QFETCH(bool, ombrixOk);
        QFETCH(bool, error);
        QFETCH(bool, laserOn);
        QFETCH(int, program);
        QFETCH(QString, status);
        QFETCH(QString, jointId);

        LinkState s;
        s.ombrixOk = ombrixOk;
        s.error = error;
        s.laserOn = laserOn;
        QCOMPARE(bytesOf(statusReply(s)), RobotClient::hex(status.toLatin1().constData()));
        QCOMPARE(bytesOf(jointIdReply(s, program)), RobotClient::hex(jointId.toLatin1().constData()));

        // The robot's reading of the same reply.
        const auto reply = statusReply(s);
        StatusInfo info;
        QVERIFY(decodeStatus(reply.data(), int(reply.size()), &info));
        // The decoded error is compared with errorByte(), not with the error column, because a
        // link that is down reports an error even when the flag is clear.
        QCOMPARE(info.error, errorByte(s));
        QCOMPARE(info.ready(), ombrixOk);
        QCOMPARE(info.laserOn(), laserOn);
    }

    void jointData_data()
    {
        QTest::addColumn<bool>("ombrixOk");
        QTest::addColumn<bool>("recognitionOk");
        QTest::addColumn<QString>("reply");

        // x 1.5, z -2, width 3.25, zDiff 0.5, area 100: width comes before zDiff.
        const QString values = "00 96 FF 38 01 45 00 32 27 10";
        QTest::newRow("recognised") << true << true << "82 00 00 00 " + values;
        QTest::newRow("not recognised keeps the values") << true << false << "82 0C 00 00 " + values;
        // Link down takes precedence over a failed recognition: byte 1 is 01 whenever the link is
        // down, and 0C appears only while it is up. The values are sent unchanged in all four
        // cases.
        QTest::newRow("link down keeps the values") << false << true << "82 01 00 00 " + values;
        QTest::newRow("link down, not recognised") << false << false << "82 01 00 00 " + values;
    }
    void jointData()
    {
        QFETCH(bool, ombrixOk);
        QFETCH(bool, recognitionOk);
        QFETCH(QString, reply);

        Values v;
        v.x = 1.5;
        v.z = -2.0;
        v.width = 3.25;
        v.zDiff = 0.5;
        v.area = 100.0;
        const auto bytes = jointDataReply(ombrixOk, recognitionOk, v);
        QCOMPARE(bytesOf(bytes), RobotClient::hex(reply.toLatin1().constData()));

        JointDataInfo info;
        QVERIFY(decodeJointData(bytes.data(), int(bytes.size()), &info));
        QCOMPARE(info.status, measurementStatus(ombrixOk, recognitionOk));
        // The order is that of the wire, x, z, width, zDiff, area, so swapping width and zDiff in
        // either the encoder or the decoder shows up here.
        const std::array<std::int16_t, 5> scaled {150, -200, 325, 50, 10000};
        QCOMPARE(info.scaled, scaled);
    }

    // Before any measurement the reply still has its full 14 bytes, with all five values zero.
    void jointDataAtStartUp()
    {
        QCOMPARE(bytesOf(jointDataReply(false, false, Values {})),
                 RobotClient::hex("82 01 00 00 00 00 00 00 00 00 00 00 00 00"));
    }

    void scaling_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("wire");

        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("1.234") << 1.234 << "00 7B";
        QTest::newRow("-1.234") << -1.234 << "FF 85";
        // 0.29 * 100 is slightly below 29 in binary floating point, so cutting off the fraction
        // gives 28 = 1C. Rounding would give 1D.
        QTest::newRow("0.29 truncates, not rounds") << 0.29 << "00 1C";
        QTest::newRow("-0.004 toward zero") << -0.004 << "00 00";
        QTest::newRow("-0.019 toward zero") << -0.019 << "FF FF";
        QTest::newRow("327.67 largest int16") << 327.67 << "7F FF";
        // Values past int16 are not clamped. 32768 is sent as 80 00, the same bytes as for
        // -327.68, so the robot cannot tell the two apart.
        QTest::newRow("327.68 wraps") << 327.68 << "80 00";
        QTest::newRow("-327.68 smallest int16") << -327.68 << "80 00";
        QTest::newRow("400") << 400.0 << "9C 40";
        QTest::newRow("655.36 low bits only") << 655.36 << "00 00";
        // 2147483600 is 0x7FFFFFD0 and still fits int32, so its low 16 bits are sent. One unit
        // more gives 2147483700, which no longer fits, and the result becomes zero, as it does for
        // NaN and the infinities.
        QTest::newRow("int32 range, low bits") << 21474836.0 << "FF D0";
        QTest::newRow("above int32") << 21474837.0 << "00 00";
        QTest::newRow("below int32") << -21474837.0 << "00 00";
        QTest::newRow("1e12") << 1e12 << "00 00";
        QTest::newRow("NaN") << std::nan("") << "00 00";
        QTest::newRow("+inf") << inf << "00 00";
        QTest::newRow("-inf") << -inf << "00 00";
    }
    void scaling()
    {
        QFETCH(double, value);
        QFETCH(QString, wire);
        QCOMPARE(bigEndian(scaleValue(value)), RobotClient::hex(wire.toLatin1().constData()));
    }

    void robotSide_data()
    {
        QTest::addColumn<Request>("kind");
        QTest::addColumn<int>("replyLen");
        QTest::newRow("status") << Request::Status << 4;
        QTest::newRow("joint ID") << Request::JointId << 4;
        QTest::newRow("joint data") << Request::JointData << 14;
        QTest::newRow("laser on") << Request::LaserOn << 1;
        QTest::newRow("laser off") << Request::LaserOff << 1;
        QTest::newRow("laser on and start measure") << Request::LaserOnStartMeasure << 1;
        QTest::newRow("set joint ID") << Request::SetJointId << 1;
    }
    void robotSide()
    {
        QFETCH(Request, kind);
        QFETCH(int, replyLen);
        // Program 5 is passed for every kind. Only the set joint ID request may carry it: a 5 in
        // byte 3 of the laser-on frame, which needs 1 there, would break recognition.
        QCOMPARE(recognise(requestFrame(kind, 5)), kind);
        QCOMPARE(replyLength(kind), replyLen);
    }

    void decodeRejects()
    {
        const std::uint8_t shortStatus[3] = {0x82, 0x00, 0x08};
        // The other twelve bytes are zero. The length is right for joint data, so that decoder has
        // to refuse it for its content, as it starts with 01 and not 82.
        const std::uint8_t notAReply[14] = {0x01, 0x06};
        StatusInfo status;
        JointDataInfo data;
        QVERIFY(!decodeStatus(shortStatus, 3, &status));
        QVERIFY(!decodeStatus(notAReply, 14, &status));
        QVERIFY(!decodeJointData(shortStatus, 3, &data));
        QVERIFY(!decodeJointData(notAReply, 14, &data));
        // An unknown request has no reply, so its length is 0.
        QCOMPARE(replyLength(Request::Unknown), 0);
    }

    void hexDumpLine_data()
    {
        QTest::addColumn<QString>("bytes");
        QTest::addColumn<QString>("line");
        QTest::newRow("status request") << "01 01 06 00" << "1 1 6 0 ";
        // Bytes of 80 and above are widened as negative numbers before printing, so 82 becomes
        // ffffff82, while 7F stays 7f. Each byte is followed by a blank, the last one included.
        QTest::newRow("high bytes widen signed") << "82 FF 7F 80" << "ffffff82 ffffffff 7f ffffff80 ";
        QTest::newRow("no leading zeros") << "0A 10" << "a 10 ";
        QTest::newRow("nothing") << "" << "";
    }
    void hexDumpLine()
    {
        QFETCH(QString, bytes);
        QFETCH(QString, line);
        const QByteArray raw = RobotClient::hex(bytes.toLatin1().constData());
        QCOMPARE(QString::fromStdString(hexDump(raw.constData(), raw.size())), line);
    }
};

// The class is declared in a .cpp file, so the moc output has to be included below it; otherwise
// its meta-object code is not compiled in here.
QTEST_MAIN(TestRobotFrames)
#include "tst_robotframes.moc"
