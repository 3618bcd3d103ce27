// The black box apart from the program: which history lines are faults,
// what a recording holds, and how its folder is kept within its bound.
#include "protocol/pcapng.h"
#include "recorder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <mutex>

// Drives Recorder from outside and checks which lines it calls faults, what its captures hold and
// what it leaves on disk. The fault and capture tests call static functions on made-up input, so
// they need no folder and no waiting. The other two run a live Recorder: start gets a history
// hook, saveNow gets a callback, and both append to one Saved under its mutex. Those tests wait
// until count shows an answer for each ask, and only then look at the paths, errors and history.
class TestRecorder : public QObject
{
    Q_OBJECT

    struct Saved {
        std::mutex mutex;
        std::vector<std::string> paths, errors, history;
        int count()
        {
            std::lock_guard<std::mutex> lock(mutex);
            // An ask ends in one list or the other, so the sum is the number of answers. A wait on
            // it ends after a failure too, and the checks that follow tell which it was.
            return int(paths.size() + errors.size());
        }
    };
    static Recorder::Done into(Saved& saved)
    {
        // An empty path is what marks a failed ask; the error text is kept only in that case.
        return [&saved](const std::string& path, const std::string& error) {
            std::lock_guard<std::mutex> lock(saved.mutex);
            (path.empty() ? saved.errors : saved.paths).push_back(path.empty() ? error : path);
        };
    }
    static Recorder::Hooks hooksFor(Saved& saved)
    {
        Recorder::Hooks hooks;
        // The flag is dropped, as the tests look only at the text and the number of lines.
        hooks.history = [&saved](const std::string& line, bool) {
            std::lock_guard<std::mutex> lock(saved.mutex);
            saved.history.push_back(line);
        };
        return hooks;
    }
    static void writeFile(const QString& path, int size)
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(size, 'x'));
    }

private slots:
    void faults_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reason"); // empty: no fault

        QTest::newRow("command lost") << "command" << "lost: reset by peer" << "command-lost";
        QTest::newRow("data lost") << "data" << "lost: keep-alive: no answer from the host" << "data-lost";
        QTest::newRow("project refused") << "command" << "refused: project 7" << "refused";
        // The robot rows share the start "disconnected <address>: ", here and among the rows
        // without a fault below, so the cause after the address has to decide.
        QTest::newRow("robot reset") << "robot" << "disconnected 127.0.0.1:4000: receive failed" << "robot-dropped";
        QTest::newRow("robot keep-alive") << "robot" << "disconnected 127.0.0.1:4000: no answer to keep-alive"
                                          << "robot-dropped";
        QTest::newRow("robot stopped reading") << "robot"
                                               << "disconnected 127.0.0.1:4000: robot stopped reading its replies"
                                               << "robot-dropped";
        QTest::newRow("watchdog") << "bridge" << "watchdog ping withheld: no answer from robot link within 500 ms"
                                  << "watchdog";
        // From here on no row is a fault: ordinary ends of a connection, a "lost" on a link where
        // that word does not count, and the watchdog's recovery.
        QTest::newRow("robot closed") << "robot" << "disconnected 127.0.0.1:4000: peer closed" << "";
        QTest::newRow("robot replaced") << "robot"
                                        << "disconnected 127.0.0.1:4000: replaced by a new connection from the same address"
                                        << "";
        QTest::newRow("command disconnected") << "command" << "disconnected" << "";
        QTest::newRow("lost on another link") << "robot" << "lost: x" << "";
        QTest::newRow("pings again") << "bridge" << "watchdog pings again: every loop answers" << "";
    }
    void faults()
    {
        QFETCH(QString, link);
        QFETCH(QString, text);
        QFETCH(QString, reason);
        const std::optional<Recorder::Reason> r = Recorder::faultOf(link.toStdString(), text.toStdString());
        // No fault comes back as an empty optional and becomes a null QString, which compares
        // equal to the empty reason in the table.
        QCOMPARE(r ? QString(Recorder::reasonName(*r)) : QString(), reason);
    }

    // What the rings held comes back from the file: each link's bytes in
    // order, a connection begun before the window without a handshake, a
    // reset told twice kept once, the history lines as comments.
    void captureReadsBack()
    {
        std::vector<RingRecord> links[3];
        auto open = [](std::int64_t ns, std::uint32_t c, std::uint16_t cport, std::uint16_t sport, bool earlier) {
            RingRecord r;
            r.ns = ns;
            r.kind = RingRecord::Open;
            r.connection = c;
            r.clientAddress = 0x7F000001;
            r.clientPort = cport;
            r.serverAddress = 0x7F000046;
            r.serverPort = sport;
            r.earlier = earlier;
            return r;
        };
        // The kind is left at its default, and the records made here are read back below as Data
        // items.
        auto data = [](std::int64_t ns, std::uint32_t c, bool fromClient, const std::string& bytes) {
            RingRecord r;
            r.ns = ns;
            r.connection = c;
            r.fromClient = fromClient;
            r.bytes = bytes;
            return r;
        };
        auto end = [](std::int64_t ns, std::uint32_t c, bool byClient, RingRecord::Kind kind) {
            RingRecord r;
            r.ns = ns;
            r.kind = kind;
            r.connection = c;
            r.fromClient = byClient;
            return r;
        };
        const std::int64_t t = 1700000000LL * 1000000000LL;
        // The explicit length 4 is needed because the bytes contain zeros, where a plain C string
        // would be cut. The reset at t + 30 and the close at t + 31 are one ending told from both
        // sides, so one Reset and no Close may remain.
        links[Recorder::Robot] = {open(t, 1, 40000, 5020, false), data(t + 10, 1, true, std::string("\x01\x01\x06\x00", 4)),
                                  data(t + 20, 1, false, std::string("\x82\x00\x08\x40", 4)),
                                  end(t + 30, 1, true, RingRecord::Reset), end(t + 31, 1, false, RingRecord::Close)};
        // With earlier set, the connection and its bytes must be in the file but no Open item.
        links[Recorder::Command] = {open(t + 1, 3, 41000, 32001, true), data(t + 2, 3, true, "<request/>"),
                                    data(t + 3, 3, false, "<reply/>")};
        // Connection number 1 is also used on the robot link; three connections are still
        // expected, so numbers count per link. The record at t + 9999 lies past the end given to
        // capture, t + 100, and must be left out.
        links[Recorder::Data] = {open(t + 5, 1, 42000, 32002, false), data(t + 6, 1, false, "0,1.5,2,3,4,5;"),
                                 data(t + 9999, 1, false, "after the end;")};
        const std::vector<std::pair<std::int64_t, std::string>> lines {{t + 25, "robot: disconnected x: receive failed"}};

        const std::string file =
            pcapng::writeCapture(Recorder::capture(links, lines, t + 100, "bridge 2.0.1", "settings line"));
        const pcapng::ParseResult read = pcapng::parseCapture(file);
        QVERIFY2(read.ok, read.error.c_str());
        QCOMPARE(read.capture.application, std::string("bridge 2.0.1"));
        QCOMPARE(read.capture.settings, std::string("settings line"));
        QCOMPARE(int(read.capture.connections.size()), 3);
        QCOMPARE(int(read.capture.comments.size()), 1);
        int resets = 0, opens = 0, closes = 0;
        std::map<std::string, std::string> bytes;
        for (const pcapng::Item& item : read.capture.items) {
            const pcapng::Connection& c = read.capture.connections[item.connection];
            resets += item.kind == pcapng::Kind::Reset;
            opens += item.kind == pcapng::Kind::Open;
            closes += item.kind == pcapng::Kind::Close;
            // Appending in item order makes the comparisons below check the order of the bytes as
            // well as their content. The key is the link and the direction, such as "robot>" for
            // bytes from the client.
            if (item.kind == pcapng::Kind::Data)
                bytes[c.link + (item.from == pcapng::Side::Client ? ">" : "<")] += item.bytes;
        }
        QCOMPARE(resets, 1);
        QCOMPARE(closes, 0); // nothing after the reset
        QCOMPARE(opens, 2);  // the command connection began before the window
        QCOMPARE(bytes["robot>"], std::string("\x01\x01\x06\x00", 4));
        QCOMPARE(bytes["robot<"], std::string("\x82\x00\x08\x40", 4));
        QCOMPARE(bytes["command>"], std::string("<request/>"));
        QCOMPARE(bytes["data<"], std::string("0,1.5,2,3,4,5;")); // later than the end: not in it
    }

    // On demand: a file at once, named by time and reason, mode 0640; a
    // second ask within 10 s gets the same file; the folder keeps to its
    // bound by deleting the oldest recordings, never the new one.
    void onDemandAndBound()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("Recordings");
        QDir().mkpath(folder);
        // The two old recordings make 6000 bytes against a bound of 5000, so the older one has to
        // go whatever the size of the new file.
        writeFile(folder + "/20200101-000000-stale.pcapng", 3000);
        writeFile(folder + "/20200101-000100-refused.pcapng", 3000);
        // Twenty times the bound by itself: if it counted towards the total, no deletion of
        // recordings could bring the folder within it.
        writeFile(folder + "/notes.txt", 100000); // not a recording: left alone
        Recorder::Config config;
        config.folder = folder;
        config.keepBytes = 5000;
        Recorder recorder(config);
        Saved saved;
        recorder.start(hooksFor(saved));
        recorder.opened(Recorder::Data, 0x7F000001, 42000, 0x7F000046, 32002);
        recorder.bytes(Recorder::Data, false, "0,1,2,3,4,5;", 12);
        recorder.saveNow(into(saved));
        recorder.saveNow(into(saved));
        // The answers may come from another thread, so this polls for up to 5 s instead of
        // checking once.
        QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 2, 5000);
        QVERIFY(saved.errors.empty());
        QCOMPARE(saved.paths[0], saved.paths[1]);
        QVERIFY(QRegularExpression("^Recordings/\\d{8}-\\d{6}-on-demand\\.pcapng$")
                    .match(QString::fromStdString(saved.paths[0]))
                    .hasMatch());
        // The path handed back starts at the folder's own name, so it is joined to the parent
        // directory.
        const QString written = dir.filePath(QString::fromStdString(saved.paths[0]));
        // Qt reports the rights of the current user beside those of the owner, and this process
        // owns the file, so mode 0640 shows up with both sets of flags.
        QCOMPARE(QFile::permissions(written) & 0x7777,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
        QVERIFY(!QFile::exists(folder + "/20200101-000000-stale.pcapng"));
        // The second old file may stay only if the new one leaves room for its 3000 bytes, that
        // is, if it has at most 2000. With a new file of 800 bytes the total would be 3800 and it
        // stays.
        QCOMPARE(QFile::exists(folder + "/20200101-000100-refused.pcapng"), QFileInfo(written).size() + 3000 <= 5000);
        QVERIFY(QFile::exists(folder + "/notes.txt"));
        // Two asks made one file, so one line. Nothing waits here, so the line has to be told
        // before the last answer.
        QCOMPARE(int(saved.history.size()), 1);
        QVERIFY(saved.history[0].find("recording saved: " + saved.paths[0] + " (on-demand)") == 0);
    }

    // A folder that cannot be written: the ask is answered with why, the
    // history says so once however often it fails.
    void failureSaidOnce()
    {
        QTemporaryDir dir;
        // With a plain file of that name in place, neither the folder nor anything below it can be
        // created.
        writeFile(dir.filePath("Recordings"), 10); // a file where the folder should be
        Recorder::Config config;
        config.folder = dir.filePath("Recordings");
        Recorder recorder(config);
        Saved saved;
        recorder.start(hooksFor(saved));
        for (int i = 0; i < 3; ++i)
            recorder.saveNow(into(saved));
        QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 3, 5000);
        QVERIFY(saved.paths.empty());
        QVERIFY(saved.errors[0].find("recording failed: Recordings/") == 0);
        // Three failed asks, one line: the callers each get the error, the history is not filled
        // with it.
        QCOMPARE(int(saved.history.size()), 1);

        // Off: every ask is answered at once.
        Recorder::Config off;
        off.seconds = 0;
        Recorder none(off);
        Saved nothing;
        none.saveNow(into(nothing));
        // Checked without waiting and without start having been called, so the callback must run
        // inside saveNow.
        QCOMPARE(nothing.count(), 1);
        QVERIFY(nothing.errors[0].find("off") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
