// The service manager's variables, the notification address and the status
// line, as pure functions.
#include "net/notify.h"
#include "supervision.h"

#include <QtTest>

#include <cstddef>

using supervision::LinkStates;

// Lets the type be used as a column of the test table and fetched from it.
Q_DECLARE_METATYPE(LinkStates)

class TestNotify : public QObject
{
    Q_OBJECT

private slots:
    void address_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("nameBytes"); // bytes of sun_path that count
        // sun_path has 108 bytes on Linux: 107 characters and the closing NUL.
        const QByteArray longest(107, 'a'); // with its NUL, sun_path is full

        // The path has 29 characters and its NUL counts too, which makes 30.
        QTest::newRow("path") << QByteArray("/run/user/1000/systemd/notify") << true << 30;
        // An abstract name has no closing NUL. Its "@" stands for the NUL it starts with, so the
        // 35 characters are 35 bytes.
        QTest::newRow("abstract") << QByteArray("@/org/freedesktop/systemd1/notify/1") << true << 35;
        // A slash and 106 letters are 107 characters, 108 bytes with the NUL. One letter more, in
        // the next row, no longer fits.
        QTest::newRow("longest path") << QByteArray("/" + longest.mid(1)) << true << 108;
        QTest::newRow("path one too long") << QByteArray("/" + longest) << false << 0;
        // With no closing NUL to make room for, an abstract name may have one character more than
        // a path: "@" and 107 letters.
        QTest::newRow("longest abstract") << QByteArray("@" + longest) << true << 108;
        QTest::newRow("relative") << QByteArray("run/notify") << false << 0;
        QTest::newRow("empty") << QByteArray() << false << 0;
        QTest::newRow("bare @") << QByteArray("@") << false << 0;
        QTest::newRow("vsock") << QByteArray("vsock:2:1234") << false << 0;
    }
    void address()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(int, nameBytes);
        const auto a = net::parseNotifySocket(text.toStdString());
        QCOMPARE(a.has_value(), valid);
        // There is no address to look at in a rejected row.
        if (!valid)
            return;
        QCOMPARE(int(a->address.sun_family), AF_UNIX);
        // The length passed to the kernel covers the header before the name and just the bytes
        // that count. For an abstract name each further byte, even a zero, would be part of the
        // name.
        QCOMPARE(int(a->length), int(offsetof(sockaddr_un, sun_path)) + nameBytes);
        if (text.startsWith('@')) {
            QCOMPARE(a->address.sun_path[0], '\0');
            // Compared by size, since an abstract name is not a C string and ends where the length
            // says.
            QCOMPARE(QByteArray(a->address.sun_path + 1, text.size() - 1), text.mid(1));
        } else {
            // Reads up to the first NUL, so this also checks that the path is terminated.
            QCOMPARE(QByteArray(a->address.sun_path), text);
        }
    }

    void environment_data()
    {
        QTest::addColumn<QByteArray>("socket");
        QTest::addColumn<QByteArray>("usec");
        QTest::addColumn<QByteArray>("pid");
        QTest::addColumn<bool>("notify");
        QTest::addColumn<qint64>("watchdogUs");
        // Stands for a variable that is not set, which the test passes on as a null pointer.
        const QByteArray unset("-");

        QTest::newRow("nothing") << unset << unset << unset << false << qint64(0);
        // Without a socket there is nobody to report to, so the interval counts as 0.
        QTest::newRow("watchdog without socket") << unset << QByteArray("10000000") << unset << false << qint64(0);
        QTest::newRow("socket only") << QByteArray("/run/n") << unset << unset << true << qint64(0);
        QTest::newRow("watchdog, no pid") << QByteArray("/run/n") << QByteArray("10000000") << unset << true
                                          << qint64(10000000);
        QTest::newRow("watchdog, our pid") << QByteArray("@n") << QByteArray("2000000") << QByteArray("4242") << true
                                           << qint64(2000000);
        // The test gives 4242 as its own process number. An interval meant for 4243 is ignored,
        // while the socket stays in use.
        QTest::newRow("watchdog for another pid") << QByteArray("/run/n") << QByteArray("2000000")
                                                  << QByteArray("4243") << true << qint64(0);
        // The number has to fill the whole text: "42x" is not taken as 42, and the watchdog stays
        // off.
        QTest::newRow("unreadable pid") << QByteArray("/run/n") << QByteArray("2000000") << QByteArray("42x") << true
                                        << qint64(0);
        QTest::newRow("zero") << QByteArray("/run/n") << QByteArray("0") << unset << true << qint64(0);
        QTest::newRow("negative") << QByteArray("/run/n") << QByteArray("-5") << unset << true << qint64(0);
        QTest::newRow("trailing text") << QByteArray("/run/n") << QByteArray("10s") << unset << true << qint64(0);
        // Half of 1999 µs is less than a millisecond; such an interval counts as no watchdog.
        QTest::newRow("too short to halve") << QByteArray("/run/n") << QByteArray("1999") << unset << true
                                            << qint64(0);
        // "n" starts with neither "/" nor "@". A socket that cannot be used turns off the
        // notification and the watchdog with it.
        QTest::newRow("unusable socket") << QByteArray("n") << QByteArray("2000000") << unset << false << qint64(0);
    }
    void environment()
    {
        QFETCH(QByteArray, socket);
        QFETCH(QByteArray, usec);
        QFETCH(QByteArray, pid);
        QFETCH(bool, notify);
        QFETCH(qint64, watchdogUs);
        // The pointers lead into the fetched arrays, which live until the end of the test, so they
        // stay valid during the call.
        auto text = [](const QByteArray& v) { return v == "-" ? nullptr : v.constData(); };
        const supervision::Environment e = supervision::fromVariables(text(socket), text(usec), text(pid), 4242);
        QCOMPARE(!e.notifySocket.empty(), notify);
        QCOMPARE(qint64(e.watchdogUs), watchdogUs);
    }

    void statusLine_data()
    {
        QTest::addColumn<LinkStates>("states");
        QTest::addColumn<QString>("line");
        using S = LinkStates;
        // Sets every field, so that no row depends on a default. The address is a number with its
        // first part in the highest byte: 0x7F000001 is 127.0.0.1.
        auto make = [](S::Robot r, std::uint32_t address, S::Sensor s, int project, bool refused, S::Data d, bool laser) {
            S states;
            states.robot = r;
            states.robotAddress = address;
            states.sensor = s;
            states.project = project;
            states.commandRefused = refused;
            states.data = d;
            states.laserOn = laser;
            return states;
        };

        QTest::newRow("all up, measuring")
            << make(S::Robot::Connected, 0x7F000001, S::Sensor::Ready, 3, false, S::Data::Fresh, true)
            << "robot connected 127.0.0.1; sensor ready, project 3; data fresh; laser on";
        // A refused command is set here as well, but shows only for a sensor that is ready; this
        // line just says "sensor down".
        QTest::newRow("just started")
            << make(S::Robot::Listening, 0, S::Sensor::Connecting, 0, true, S::Data::Off, false)
            << "robot listening; sensor down; data off; laser off";
        // Closed and NotListening read differently: the first names the setting behind it, the
        // second just says that the port is not open.
        QTest::newRow("port refused by the settings")
            << make(S::Robot::Closed, 0, S::Sensor::Handshake, 0, false, S::Data::Off, false)
            << "robot port closed (RobotListenAddress); sensor connected, loading project; data off; laser off";
        QTest::newRow("port held by another program")
            << make(S::Robot::NotListening, 0, S::Sensor::Off, 0, true, S::Data::Off, false)
            << "robot port not open; sensor disconnected; data off; laser off";
        // The refusal of the project has a wording of its own, so "command refused" is not added
        // to it.
        QTest::newRow("default project refused")
            << make(S::Robot::Listening, 0, S::Sensor::ProjectRefused, 0, true, S::Data::Off, false)
            << "robot listening; sensor refused the project; data off; laser off";
        // 0xC0000201 is 192.0.2.1. The refused command follows the project number, in the sensor's
        // part of the line.
        QTest::newRow("a command refused, stream silent")
            << make(S::Robot::Connected, 0xC0000201, S::Sensor::Ready, 12, true, S::Data::Stale, true)
            << "robot connected 192.0.2.1; sensor ready, project 12, command refused; data stale; laser on";
        QTest::newRow("data channel lost")
            << make(S::Robot::Listening, 0, S::Sensor::Ready, 1, false, S::Data::Down, false)
            << "robot listening; sensor ready, project 1; data down; laser off";
    }
    void statusLine()
    {
        QFETCH(LinkStates, states);
        QFETCH(QString, line);
        QCOMPARE(QString::fromStdString(supervision::statusLine(states)), line);
    }
};

QTEST_GUILESS_MAIN(TestNotify)
#include "tst_notify.moc"
