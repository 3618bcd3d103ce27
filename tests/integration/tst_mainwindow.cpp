// Start-up and shut-down of the bridge: settings, debug log, the form.
#include "fixtures/bridgeprobe.h"
#include "fixtures/testenv.h"

#include <QtTest>
#include <QAbstractButton>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <csignal>
#include <memory>

namespace {
// A loopback address, so a window that tries its sensor at once stays on this machine. No test
// here starts a sensor application on it.
const char* const kIp = "127.0.0.40";
}

// The tests share the settings file and the debug log on disk, so a test prepares the settings
// before it constructs a MainWindow, which reads them while starting. Checks on shut-down need the
// window destroyed first, hence the inner scopes and the reset() calls. Qt Test runs the slots in
// the order of declaration, and dropSharedWindow relies on that.
class TestMainWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> m_window;

private slots:
    void initTestCase()
    {
        // The bridge's sockets live in this process. Writing to a connection the peer has closed
        // raises SIGPIPE, which by default would end the whole test program; ignored, the write
        // just fails with an error.
        std::signal(SIGPIPE, SIG_IGN);
        testenv::initResources();
    }

    // An empty list stands for a missing file, which the test recognises by isEmpty(). The second
    // row has all three keys present but without values, and both rows must end in the same
    // defaults.
    void missingSettingsGetDefaults_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("no file") << QStringList();
        QTest::newRow("empty values") << QStringList {"ScannerIP=", "ProjectID=", "DebugLog="};
    }
    void missingSettingsGetDefaults()
    {
        // The built-in address is tried at once; only where no other host
        // exists may that happen.
        if (!testenv::privateNetwork())
            QSKIP("needs a private network namespace: the built-in sensor address would be contacted");
        QFETCH(QStringList, lines);
        // Settings left by an earlier row or test would hide the defaults. In the "no file" row
        // nothing is written afterwards, so the window really starts without a file.
        QFile::remove(testenv::configPath());
        if (!lines.isEmpty())
            testenv::writeConfigLines(lines);

        {
            MainWindow w;
            BridgeProbe probe(w);
            QCOMPARE(probe.ui()->lineEditIP->text(), QString("192.168.100.251"));
            QCOMPARE(probe.ui()->lineEditProjectID->text(), QString("1"));
            QCOMPARE(probe.debugLog().load(), false);
            QCOMPARE(probe.ip(), std::string("192.168.100.251"));
            QCOMPARE(probe.id(), std::string("1"));
            // Read while the window still lives: shut-down stores the texts as well, so a later
            // look could not tell whether start-up had already written the defaults.
            QCOMPARE(testenv::readConfigValue("ScannerIP"), QString("192.168.100.251"));
            QCOMPARE(testenv::readConfigValue("ProjectID"), QString("1"));
            QCOMPARE(testenv::readConfigValue("DebugLog"), QString("0"));
        }
        // The window is gone by now, so this also covers the messages of shut-down: with the
        // default of 0 none of them may reach the log.
        QCOMPARE(testenv::readDebugLog(), QString());
    }

    void debugLogSwitch_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("on");
        // The switch is not a comparison with "1": words and other numbers such as 2 turn the log
        // on too, while 0 and "false" in three spellings turn it off.
        for (const char* on : {"1", "true", "yes", "TRUE", "2"})
            QTest::newRow(on) << QString(on) << true;
        for (const char* off : {"0", "false", "FALSE", "False"})
            QTest::newRow(off) << QString(off) << false;
    }
    void debugLogSwitch()
    {
        QFETCH(QString, value);
        QFETCH(bool, on);
        testenv::writeConfig(kIp, "1", value);
        MainWindow w;
        BridgeProbe probe(w);
        QCOMPARE(probe.debugLog().load(), on);
        // Start-up must leave the user's spelling in the file: "TRUE" stays "TRUE" and is not
        // rewritten as "1".
        QCOMPARE(testenv::readConfigValue("DebugLog"), value);
    }

    // Goes through three states of one log file: a line left over from before, a run with logging
    // off that must empty the file, and a run with logging on that must fill it again.
    void logIsFreshAndEmptyWhileOff()
    {
        {
            // The scope closes the file, which flushes the buffered line to disk before the window
            // opens the same path.
            QFile old(testenv::debugLogPath());
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("left by the previous run\n");
        }
        testenv::writeConfig(kIp, "1", "0");
        {
            MainWindow w;
            QVERIFY(QFile::exists(testenv::debugLogPath()));
            QCOMPARE(testenv::readDebugLog(), QString());
        }
        // Checked again after the destructor, which must neither remove the file nor write its
        // closing line while logging is off.
        QVERIFY(QFile::exists(testenv::debugLogPath()));
        QCOMPARE(testenv::readDebugLog(), QString());

        testenv::writeConfig(kIp, "1", "1");
        {
            // Constructed and destroyed at once: the line looked for below is written during
            // destruction, so the log is read only after this scope.
            MainWindow w;
        }
        const QString log = testenv::readDebugLog();
        QVERIFY(!log.contains("previous run"));
        QVERIFY2(log.contains("Closing Robot connection\n"), qPrintable(log));
    }

    void textsStoredAtShutdown()
    {
        testenv::writeConfig(kIp, "1", "yes");
        {
            MainWindow w;
            BridgeProbe probe(w);
            // Set by the program, not typed: stored only at shut-down.
            probe.ui()->lineEditIP->setText("127.0.0.41");
            // The leading zeros show that the project is stored as the text in the field; passed
            // through a number, "007" would come back as "7".
            probe.ui()->lineEditProjectID->setText("007");
            // setText() does not emit textEdited, the signal for typing, so the file must still
            // hold the address the window started with.
            QCOMPARE(testenv::readConfigValue("ScannerIP"), QString(kIp));
        }
        QCOMPARE(testenv::readConfigValue("ScannerIP"), QString("127.0.0.41"));
        QCOMPARE(testenv::readConfigValue("ProjectID"), QString("007"));
        QCOMPARE(testenv::readConfigValue("DebugLog"), QString("yes"));

        // Unedited texts are stored too, over whatever the file holds by then.
        testenv::writeConfig(kIp, "12", "0");
        {
            MainWindow w;
            // The file changes behind the running window, which has already read project 12. Its
            // destructor then writes its own texts, so 12 replaces 99 and kIp replaces 127.0.0.42.
            testenv::writeConfig("127.0.0.42", "99", "0");
        }
        QCOMPARE(testenv::readConfigValue("ScannerIP"), QString(kIp));
        QCOMPARE(testenv::readConfigValue("ProjectID"), QString("12"));
    }

    void startValuesAndWindow()
    {
        testenv::writeConfig(kIp, "3");
        MainWindow w;
        BridgeProbe probe(w);
        Ui::MainWindow* ui = probe.ui();

        QCOMPARE(w.windowTitle(), QString("ombrix Yaskawa Interface V2.0.1"));
        QCOMPARE(w.size(), QSize(420, 378));
        QCOMPARE(w.minimumSize(), QSize(420, 378));
        QCOMPARE(w.maximumSize(), QSize(420, 378));
        // With equal minimum and maximum sizes Qt clamps the request, so 800 by 600 ends as 420 by
        // 378 again.
        w.resize(800, 600);
        QCOMPARE(w.size(), QSize(420, 378));
        const QList<QSize> sizes = w.windowIcon().availableSizes();
        QVERIFY2(sizes.contains(QSize(48, 48)) && sizes.contains(QSize(16, 16)), "icon needs 48 and 16 px images");
        // QFile::size() gives 0 for a resource that does not exist, so the exact size shows both
        // that the icon is built in and that it is the expected one.
        QCOMPARE(QFile(":/quorrel.ico").size(), qint64(10806));

        QCOMPARE(probe.timer().interval(), 500);
        QVERIFY(probe.timer().isActive());
        // The caption names what a click would do. The window starts its connection by itself, so
        // the button offers to end it from the beginning.
        QCOMPARE(ui->pushButtonConnect->text(), QString("Disconnect"));
        QCOMPARE(probe.ip(), std::string(kIp));
        QCOMPARE(probe.id(), std::string("3"));
        // m_bError starts true, but the command loop is already running and
        // clears it at its start: only the flags it leaves alone are stable.
        QCOMPARE(probe.ombrixOk().load(), false);
        QCOMPARE(probe.ombrixProgram().load(), 0);
        QCOMPARE(probe.robotProgram().load(), -1);
        // No event loop has run in this test since the constructor, so a timer cannot have fired
        // yet and the labels show what the constructor left.
        for (QLabel* l : {ui->labelMeasureError, ui->labelY, ui->labelZ, ui->labelGap, ui->labelMismatch, ui->labelArea,
                          ui->labelSensorConnected, ui->labelSensorLaserOn, ui->labelSensorError, ui->labelSensorProgramNr})
            QCOMPARE(l->text(), QString());

        // The black box's menu, then Help.
        QCOMPARE(ui->menuBar->actions().size(), 2);
        QCOMPARE(ui->menuBar->actions().first(), ui->menuBlackBox->menuAction());
        QCOMPARE(ui->menuBlackBox->title(), QString("Black box"));
        QCOMPARE(ui->menuBlackBox->actions(), QList<QAction*> {ui->actionSave_recording});
        QCOMPARE(ui->menuTools->title(), QString("Help"));
        QCOMPARE(ui->menuTools->actions().size(), 1);
        QCOMPARE(ui->menuTools->actions().first(), ui->actionUser_manual);
        QCOMPARE(ui->actionUser_manual->text(), QString("User manual"));
        QCOMPARE(ui->menuBar->geometry(), QRect(0, 0, 420, 20));
    }

    void widgets_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("pointSize");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("frame"); // shape | shadow, -1 for widgets without a frame
        QTest::addColumn<bool>("centred");

        const QString liberation = "Liberation Sans";
        // QFrame keeps the shape in the low four bits and the shadow in the next ones, so one
        // integer holds both without overlap: a sunken panel is 2 | 0x30 = 50, a raised WinPanel 3
        // | 0x20 = 35.
        const int none = QFrame::NoFrame | QFrame::Plain;
        const int sunkenPanel = QFrame::Panel | QFrame::Sunken;
        const int raisedWin = QFrame::WinPanel | QFrame::Raised;
        const int sunkenWin = QFrame::WinPanel | QFrame::Sunken;
        // The object name doubles as the row's tag, so a failure report names the widget. An empty
        // family means the one of the application, and a frame of -1 goes with widgets that are
        // not labels.
        auto row = [](const char* name, const char* parent, QRect g, const char* text, int pt, const QString& family,
                      int frame, bool centred) {
            QTest::newRow(name) << QString(name) << QString(parent) << g << QString(text) << pt << family << frame
                                << centred;
        };
        row("groupBox", "centralWidget", {10, 230, 401, 121}, "Sensor Data", 10, liberation, -1, false);
        row("groupBox_2", "centralWidget", {10, 140, 291, 81}, "Sensor State", 10, liberation, -1, false);
        row("groupBox_3", "centralWidget", {320, 140, 91, 81}, "Robot State", 10, liberation, -1, false);
        row("groupBox_4", "centralWidget", {10, 10, 401, 111}, "Sensor Control", 10, QString(), -1, false);
        row("label_7", "groupBox", {200, 60, 101, 21}, "Z Diff [mm*100]", 8, liberation, none, false);
        row("label_6", "groupBox", {200, 30, 101, 21}, "GAP [mm*100]", 8, liberation, none, false);
        row("label_4", "groupBox", {200, 90, 101, 21}, "Area", 8, liberation, none, false);
        row("label_3", "groupBox", {10, 60, 101, 21}, "Y [mm*100]", 8, liberation, none, false);
        row("label_2", "groupBox", {10, 30, 101, 21}, "Measure Error", 8, liberation, none, false);
        row("label_5", "groupBox", {10, 90, 101, 21}, "Z [mm*100]", 8, liberation, none, false);
        // The value fields are emptied by the constructor.
        row("labelMeasureError", "groupBox", {110, 30, 71, 21}, "", 8, liberation, sunkenPanel, false);
        row("labelY", "groupBox", {110, 60, 71, 21}, "", 8, liberation, sunkenPanel, false);
        row("labelZ", "groupBox", {110, 90, 71, 21}, "", 8, liberation, sunkenPanel, false);
        row("labelGap", "groupBox", {310, 30, 71, 21}, "", 8, liberation, sunkenPanel, false);
        row("labelMismatch", "groupBox", {310, 60, 71, 21}, "", 8, liberation, sunkenPanel, false);
        row("labelArea", "groupBox", {310, 90, 71, 21}, "", 8, liberation, sunkenPanel, false);
        row("labelSensorConnected", "groupBox_2", {20, 50, 21, 21}, "", 8, liberation, raisedWin, false);
        row("labelOmbrixState", "groupBox_2", {0, 20, 71, 21}, "Connected", 8, liberation, none, true);
        row("label_16", "groupBox_2", {70, 20, 71, 21}, "Acquisition", 8, liberation, none, true);
        row("labelSensorLaserOn", "groupBox_2", {90, 50, 21, 21}, "", 8, liberation, raisedWin, false);
        row("label_18", "groupBox_2", {140, 20, 61, 21}, "Error", 8, liberation, none, true);
        row("labelSensorError", "groupBox_2", {160, 50, 21, 21}, "", 8, liberation, raisedWin, false);
        row("label_22", "groupBox_2", {210, 20, 71, 21}, "Project Nr.", 8, liberation, none, true);
        row("labelSensorProgramNr", "groupBox_2", {230, 50, 21, 21}, "", 8, liberation, sunkenWin, false);
        row("labelRobotConnected", "groupBox_3", {20, 50, 21, 21}, "", 8, liberation, raisedWin, false);
        row("labelRobotState", "groupBox_3", {0, 20, 71, 21}, "Connected", 8, liberation, none, true);
        row("pushButtonLaserOn", "groupBox_4", {150, 80, 111, 21}, "Acquisition Start", 10, QString(), -1, false);
        // This text and the project "1" below come from the settings widgets() writes before it
        // makes the shared window, not from the form; change them together.
        row("lineEditIP", "groupBox_4", {150, 20, 111, 21}, kIp, 8, QString(), -1, false);
        row("label", "groupBox_4", {10, 20, 131, 21}, "ombrix Application IP", 8, QString(), none, false);
        row("label_8", "groupBox_4", {10, 50, 111, 21}, "Default Project Nr.", 8, QString(), none, false);
        row("lineEditProjectID", "groupBox_4", {150, 50, 31, 21}, "1", 8, QString(), -1, false);
        row("pushButtonConnect", "groupBox_4", {270, 20, 111, 21}, "Disconnect", 8, QString(), -1, false);
        row("label_9", "groupBox_4", {10, 80, 131, 21}, "Manual Laser Control", 8, QString(), none, false);
        row("pushButtonLaserOff", "groupBox_4", {270, 80, 111, 21}, "Acquisition Stop", 10, QString(), -1, false);
    }
    void widgets()
    {
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(int, pointSize);
        QFETCH(QString, family);
        QFETCH(int, frame);
        QFETCH(bool, centred);

        // One window serves the whole table.
        if (!m_window) {
            testenv::writeConfig(kIp, "1");
            m_window = std::make_unique<MainWindow>();
        }
        // findChild() searches the whole tree, so it would also find a widget that moved to
        // another box. The parent is therefore checked separately, before the geometry, which is
        // relative to it.
        QWidget* widget = m_window->findChild<QWidget*>(name);
        QVERIFY2(widget, qPrintable(name));
        QCOMPARE(widget->parentWidget()->objectName(), parent);
        QCOMPARE(widget->geometry(), geometry);
        QCOMPARE(widget->font().pointSize(), pointSize);
        if (!family.isEmpty())
            QCOMPARE(widget->font().family(), family);
        else // inherits the application's family
            QCOMPARE(widget->font().family(), QApplication::font().family());

        // The room a text has in the fixed geometry, to check that it is not cut.
        int room = -1;
        // Group boxes leave room at -1, which skips the width check further down.
        if (auto* box = qobject_cast<QGroupBox*>(widget))
            QCOMPARE(box->title(), text);
        else if (auto* label = qobject_cast<QLabel*>(widget)) {
            QCOMPARE(label->text(), text);
            QCOMPARE(int(label->frameShape() | label->frameShadow()), frame);
            // AlignCenter means both directions, and the comparison is exact: a label centred only
            // horizontally counts as not centred.
            QCOMPARE(label->alignment() == Qt::AlignCenter, centred);
            // contentsRect() already leaves out the frame; the margin is taken off once for each
            // side.
            room = label->contentsRect().width() - 2 * label->margin();
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            QCOMPARE(button->text(), text);
            // Only the style knows how much of a button its border and padding take, so it is
            // asked for the contents area of this button with its own size and font.
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
        }
        // Line edits reach the else branch because their room stays -1. Labels with empty text get
        // there too, but fail the cast and need no further check.
        if (room >= 0 && !text.isEmpty()) {
            const int needed = widget->fontMetrics().horizontalAdvance(text);
            QVERIFY2(needed <= room, qPrintable(QString("\"%1\" needs %2 px in %3, has %4 px")
                                                    .arg(text).arg(needed).arg(widget->font().family()).arg(room)));
        }
        else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            QCOMPARE(edit->text(), text);
            // Neither a mask nor a validator may restrict typing, so the fields accept free text.
            QVERIFY(edit->inputMask().isEmpty());
            QVERIFY(!edit->validator());
        }
    }

    // A slot of its own, so that it runs once after the last widgets row. The window's destructor
    // stores its texts in the settings file; left alive, it would overwrite what a later test had
    // written there.
    void dropSharedWindow() { m_window.reset(); }

    // Walks Qt's focus chain, a ring through the window's widgets, and keeps those the Tab key can
    // reach. The order is not that of the screen: pushButtonLaserOn at y 80 comes before
    // lineEditIP at y 20.
    void focusFollowsCreationOrder()
    {
        testenv::writeConfig(kIp, "1");
        MainWindow w;
        BridgeProbe probe(w);
        QStringList chain;
        QWidget* start = probe.ui()->pushButtonLaserOn;
        QWidget* next = start;
        // The walk ends when it is back at the start; the limit of 200 steps keeps a ring that
        // never returns there from hanging the test.
        for (int i = 0; i < 200; ++i) {
            if (next->focusPolicy() & Qt::TabFocus)
                chain << next->objectName();
            next = next->nextInFocusChain();
            if (next == start)
                break;
        }
        const QStringList expected {"pushButtonLaserOn", "lineEditIP", "lineEditProjectID", "pushButtonConnect",
                                    "pushButtonLaserOff"};
        // Only the first five stops are compared, so Tab stops after them do not matter. A shorter
        // chain makes mid() return fewer names, and the comparison fails.
        QCOMPARE(chain.mid(0, expected.size()), expected);
    }

    // Shut-down must also work when some threads are already gone or were never made: the client
    // is stopped by hand first, then the window is destroyed.
    void shutdownJoinsOnlyExistingThreads()
    {
        testenv::writeConfig(kIp, "1", "1");
        auto w = std::make_unique<MainWindow>();
        BridgeProbe probe(*w);
        QVERIFY(probe.robotThread());
        QVERIFY(probe.scannerThread());
        // The same call connects or disconnects according to the current state; a fresh window is
        // in the connected mode, so this one stops the client.
        probe.connectToOmbrix(); // Disconnect
        QCOMPARE(probe.ui()->pushButtonConnect->text(), QString("Connect"));
        // The client ends on its own thread some time after the request, so its flag is polled
        // rather than read once.
        QTRY_VERIFY_WITH_TIMEOUT(!probe.clientRunning(), 5000);
        QVERIFY(!probe.valuesThread());
        // From here on probe refers to a destroyed window and must not be used. The closing line
        // has to be the last one in the log, which shows that the destructor got through to it.
        w.reset();
        QVERIFY(testenv::readDebugLog().endsWith("Closing Robot connection\n"));
    }
};

// Widgets need a QApplication, which this macro creates before it runs the slots. The moc file is
// included below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
