// The operator window of a real bridge: the status refresh (lamps, captions,
// values, error boxes) and the operator's controls (acquisition buttons,
// settings fields, user manual).
#include "fixtures/bridgeprobe.h"
#include "fixtures/testenv.h"

#include <QtTest>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <clocale>
#include <functional>
#include <csignal>
#include <memory>

using syncevent::WaitForEvent;

namespace {

// Drives a real MainWindow through BridgeProbe: a test writes state through the probe, runs
// updateGui() or restarts the refresh timer, then reads the widgets back. init() writes a config,
// builds a window from it and stops its timer, so refreshes come only when a test asks for them.
// Tests that set sensor flags stop the command loop first, or it could overwrite them. The error
// box tests watch from a second, faster timer that keeps firing inside the box's modal loop.
// cleanup() closes leftover boxes, then drops the probe before the window it refers to.
const char* const kSensorIp = "127.0.0.30";

// The tests compare these with styleSheet() as plain text, so they must match what the window sets
// character for character. The same colour written another way would fail.
const QString kBrightGreen = "QLabel {background: rgb(0, 255, 0);}";
const QString kDarkGreen = "QLabel {background: rgb(30, 70, 30);}";
const QString kRed = "QLabel {background: rgb(255, 0, 0);}";
const QString kDarkRed = "QLabel {background: rgb(70, 30, 30);}";
const QString kOrange = "QLabel {background: orange;}";
const QString kNone = "";
// Put on every lamp before a refresh, to see which ones the refresh sets.
const QString kStale = "QLabel {background: blue;}";

// The value stored under key as it stands in config.txt on disk, not as an
// in-process settings cache may hold it.
QString configOnDisk(const QString& key)
{
    QFile file(testenv::configPath());
    // A marker instead of an empty string, so that a missing file cannot pass for a stored empty
    // value.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return "<no config.txt>";
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    for (const QString& line : lines) {
        // The "=" is part of the match, so a key that is merely the start of a longer key does not
        // hit. The first matching line wins; section headers are not looked at.
        if (!line.startsWith(key + "="))
            continue;
        // Not trimmed, as blanks belong to the value. For "ProjectID=07x" the key has 9
        // characters, so the value starts at index 10.
        QString value = line.mid(key.size() + 1);
        // Values with blanks at either end are written quoted.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    // Differs from the empty string a present but empty key gives, which the clearing check in
    // editStoresEveryKeystroke() relies on.
    return "<no " + key + ">";
}

// A message box of the refresh runs its own modal loop, so the test cannot
// look at it from the outside: this watcher polls from inside that loop and
// notes each box. While a box is open it runs further refreshes from there,
// one at a time, as any later refresh would, then presses OK. Boxes are
// closed after 10 s at the latest, so a fault never hangs the test.
class BoxWatcher : public QObject
{
public:
    // A copy of what the box showed, taken while it is still open, because the box may be gone by
    // the time the test looks. The parent pointer is only for comparing.
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QWidget* parent;
        bool modal;
        int refreshesWhileOpen;
    };

    BoxWatcher(std::function<void()> refresh, int refreshesBeforeClose)
        : m_refresh(std::move(refresh))
        , m_refreshesBeforeClose(refreshesBeforeClose)
    {
        connect(&m_poll, &QTimer::timeout, this, &BoxWatcher::poll);
        m_poll.start(5);
    }

    // In order of closing. If several boxes are open in one poll, all get closed but only the
    // first is recorded here; mostOpenAtOnce tells that case apart.
    QList<Box> closed;
    int mostOpenAtOnce = 0;

private:
    // Each tick takes one step: it notes a new box, or schedules one more refresh, or records and
    // closes what is open. With a quota of 4, four refreshes run over successive ticks and a later
    // tick presses OK.
    void poll()
    {
        const QList<QMessageBox*> boxes = testenv::openMessageBoxes();
        mostOpenAtOnce = std::max(mostOpenAtOnce, int(boxes.size()));
        if (boxes.isEmpty())
            return;
        QMessageBox* box = boxes.first();
        if (box != m_current) {
            m_current = box;
            m_refreshes = 0;
            m_openFor.start();
        }
        // A second box, a used-up quota or 10 s of waiting each end the refreshing and fall
        // through to closing.
        if (boxes.size() == 1 && m_refreshes < m_refreshesBeforeClose && !m_openFor.hasExpired(10000)) {
            // Run from a timer of its own: a refresh that opened a second
            // box must not block this poll.
            if (!m_refreshPending) {
                // Keeps ticks that arrive before the refresh has started from queueing another
                // one.
                m_refreshPending = true;
                QTimer::singleShot(0, this, [this] {
                    // Both updates come before the call: if the refresh blocks in a box of its
                    // own, it is already counted and the flag does not stay set.
                    m_refreshPending = false;
                    ++m_refreshes;
                    m_refresh();
                });
            }
            return;
        }
        // Must come before the click below, which ends the box.
        closed << Box {box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                       box->parentWidget(), box->isModal(), m_refreshes};
        // A later box may get the same address. Without this reset it would be taken for the old
        // one and inherit its refresh count and its time.
        m_current = nullptr;
        for (QMessageBox* open : boxes) {
            if (QAbstractButton* ok = open->button(QMessageBox::Ok))
                ok->click();
            else
                open->done(0);
        }
    }

    std::function<void()> m_refresh;
    QTimer m_poll;
    // Only compared with the open box, never dereferenced, so it may outlive the box it points to.
    QMessageBox* m_current = nullptr;
    QElapsedTimer m_openFor;
    int m_refreshes = 0;
    bool m_refreshPending = false;
    const int m_refreshesBeforeClose;
};

} // namespace

// Stands in for the desktop's handler of file URLs.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Must stay a slot of this name: QDesktopServices finds it through the meta-object by the
    // string "open".
    void open(const QUrl& url) { urls << url; }
};

class TestWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> m_window;
    // Built on a reference to the window, so it must go first. Being declared after m_window, it
    // also does so in implicit destruction.
    std::unique_ptr<BridgeProbe> m_probe;
    QLocale m_savedLocale;
    QByteArray m_savedCLocale;

    Ui::MainWindow* ui() { return m_probe->ui(); }

    // The command loop writes the sensor flags; a test that sets them itself
    // stops it first (the Disconnect button's path).
    bool stopCommandLoop()
    {
        // The button behind this call toggles, as editTakesEffectAtNextConnect() shows, so it is
        // used only while a loop is running.
        if (m_probe->clientRunning())
            m_probe->connectToOmbrix();
        // The loop ends some time after the request. This wait keeps the event loop turning for up
        // to 5 s and returns false if the loop still runs, so callers check the result.
        return QTest::qWaitFor([this] { return !m_probe->clientRunning(); }, 5000);
    }

    // Leaves showErrorOnce alone: error lights the lamp, while the box needs that other flag,
    // which a test sets itself.
    void setSensorFlags(bool ombrixOk, bool connected, bool running, bool error, bool laserOn)
    {
        m_probe->ombrixOk() = ombrixOk;
        m_probe->clientConnected() = connected;
        m_probe->clientRunning() = running;
        m_probe->error() = error;
        m_probe->laserOn() = laserOn;
    }

    // Looks the widget up by object name, so data rows can name it as text. It is null for an
    // unknown name, hence the QVERIFY in the callers.
    QPushButton* button(const QString& name) { return m_window->findChild<QPushButton*>(name); }
    QLineEdit* lineEdit(const QString& name) { return m_window->findChild<QLineEdit*>(name); }

private slots:
    void initTestCase()
    {
        // Writing to a socket whose peer has closed would otherwise end the whole test process;
        // ignored, the write just fails with an error.
        std::signal(SIGPIPE, SIG_IGN);
        testenv::initResources();
    }

    void init()
    {
        m_savedLocale = QLocale();
        // Kept as a copy, since the string setlocale() returns may be overwritten by a later call.
        m_savedCLocale = std::setlocale(LC_ALL, nullptr);
        // Has to precede the window, which starts out with the address and project number found
        // there.
        testenv::writeConfig(kSensorIp);
        m_window = std::make_unique<MainWindow>();
        m_probe = std::make_unique<BridgeProbe>(*m_window);
        // The tests run the refresh themselves; stopped before the event
        // loop could fire it even once.
        m_probe->timer().stop();
    }

    void cleanup()
    {
        // The recorder set by userManualOpensHelpPdf() is a local object, already destroyed here,
        // so the handler must not stay registered.
        QDesktopServices::unsetUrlHandler("file");
        for (QMessageBox* box : testenv::openMessageBoxes())
            box->done(0);
        m_probe.reset();
        m_window.reset();
        // values() changes both locales, and this also runs after a failed or skipped row, so no
        // later test inherits the decimal comma.
        QLocale::setDefault(m_savedLocale);
        std::setlocale(LC_ALL, m_savedCLocale.constData());
    }

    void sensorLamps_data()
    {
        QTest::addColumn<bool>("ombrixOk");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("laserOn");
        QTest::addColumn<int>("program");
        QTest::addColumn<QString>("connectedLamp");
        QTest::addColumn<QString>("errorLamp");
        QTest::addColumn<QString>("laserLamp");
        QTest::addColumn<QString>("programText");

        QTest::newRow("ready, laser off")
            << true << true << true << false << false << 7 << kBrightGreen << kDarkRed << kDarkGreen << "7";
        QTest::newRow("ready, laser on, negative program")
            << true << true << true << false << true << -3 << kBrightGreen << kDarkRed << kBrightGreen << "-3";
        QTest::newRow("ready, error")
            << true << true << true << true << true << 12 << kBrightGreen << kRed << kBrightGreen << "12";
        // Readiness decides first, whatever the link flags say.
        QTest::newRow("ready, link flags clear")
            << true << false << false << false << false << 1 << kBrightGreen << kDarkRed << kDarkGreen << "1";
        // laserOn is true, yet the laser lamp is expected blank and no program number shown:
        // without readiness neither is displayed, while the error lamp still works.
        QTest::newRow("connected, project not ready")
            << false << true << true << false << true << 5 << kDarkGreen << kDarkRed << kNone << "";
        QTest::newRow("connected, refused")
            << false << true << true << true << false << 5 << kDarkGreen << kRed << kNone << "";
        QTest::newRow("connected, loop not flagged running")
            << false << true << false << false << false << 5 << kDarkGreen << kDarkRed << kNone << "";
        // error and laserOn are true in this row and the next, but their lamps must stay blank.
        // Without a connection only the running flag counts: orange while it is set, no colour
        // otherwise.
        QTest::newRow("connecting")
            << false << false << true << true << true << 5 << kOrange << kNone << kNone << "";
        QTest::newRow("no command loop")
            << false << false << false << true << true << 5 << kNone << kNone << kNone << "";
    }
    void sensorLamps()
    {
        QFETCH(bool, ombrixOk);
        QFETCH(bool, connected);
        QFETCH(bool, running);
        QFETCH(bool, error);
        QFETCH(bool, laserOn);
        QFETCH(int, program);
        QVERIFY(stopCommandLoop());

        // No row expects this blue, so a lamp the refresh skips fails the test. Without it, a lamp
        // that was blank from the start would satisfy the rows expecting no colour.
        ui()->labelSensorConnected->setStyleSheet(kStale);
        ui()->labelSensorError->setStyleSheet(kStale);
        ui()->labelSensorLaserOn->setStyleSheet(kStale);
        ui()->labelSensorProgramNr->setText("stale");
        setSensorFlags(ombrixOk, connected, running, error, laserOn);
        // Some rows set the error flag. With this flag up as well, the refresh would open a
        // message box, and these rows are about lamps alone.
        m_probe->showErrorOnce() = false;
        m_probe->ombrixProgram() = program;
        m_probe->updateGui();

        QTEST(ui()->labelSensorConnected->styleSheet(), "connectedLamp");
        QTEST(ui()->labelSensorError->styleSheet(), "errorLamp");
        QTEST(ui()->labelSensorLaserOn->styleSheet(), "laserLamp");
        QTEST(ui()->labelSensorProgramNr->text(), "programText");
        // The same in each row: this caption does not follow the connection state, the lamp does.
        QCOMPARE(ui()->labelOmbrixState->text(), QString("Connected"));
        QVERIFY(testenv::openMessageBoxes().isEmpty());
    }

    void robotState()
    {
        // Stopped first so that the two robot flags keep the values written below.
        m_probe->stopRobotThread();

        // Not listening yet: the form's caption, no colour.
        m_probe->robotServerOnline() = false;
        // Set although the server is offline. The blank lamp below then shows that the connected
        // flag has no effect until the server is online.
        m_probe->robotServerConnected() = true;
        m_probe->updateGui();
        QCOMPARE(ui()->labelRobotState->text(), QString("Connected"));
        QCOMPARE(ui()->labelRobotConnected->styleSheet(), kNone);

        m_probe->robotServerOnline() = true;
        m_probe->updateGui();
        QCOMPARE(ui()->labelRobotState->text(), QString("Connected"));
        QCOMPARE(ui()->labelRobotConnected->styleSheet(), kBrightGreen);

        m_probe->robotServerConnected() = false;
        m_probe->updateGui();
        QCOMPARE(ui()->labelRobotState->text(), QString("Listening"));
        QCOMPARE(ui()->labelRobotConnected->styleSheet(), kDarkGreen);

        // A server that is no longer online leaves the last state shown.
        m_probe->robotServerOnline() = false;
        // Flipped against the state on display: a refresh that still used it would switch the
        // label back to "Connected" in bright green.
        m_probe->robotServerConnected() = true;
        m_probe->updateGui();
        QCOMPARE(ui()->labelRobotState->text(), QString("Listening"));
        QCOMPARE(ui()->labelRobotConnected->styleSheet(), kDarkGreen);
    }

    void values_data()
    {
        // "qt" changes only Qt's default locale, "c" changes that and the C library's, and the
        // remaining row changes neither.
        QTest::addColumn<QString>("locale");
        QTest::newRow("C locale") << "";
        QTest::newRow("German Qt locale") << "qt";
        QTest::newRow("German C library locale") << "c";
    }
    void values()
    {
        QFETCH(QString, locale);
        // German writes a decimal comma, so a value formatted by the locale would read "0,50" and
        // fail below.
        if (!locale.isEmpty())
            QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // setlocale() returns null and changes nothing if the locale is not installed, in which
        // case the row is skipped rather than passed without testing anything.
        if (locale == "c" && !std::setlocale(LC_ALL, "de_DE.UTF-8"))
            QSKIP("no de_DE.UTF-8 locale on this machine");
        QVERIFY(stopCommandLoop());

        // Five different numbers, so a value in the wrong field shows.
        m_probe->setValues(0.5, -1.236, 12, 12345.678, 99.999, true);
        m_probe->laserOn() = true;
        m_probe->readingData() = true;
        m_probe->updateGui();

        // Two decimals, rounded, with a point and no thousands separator: -1.236 gives -1.24,
        // 12345.678 gives 12345.68, and 99.999 carries over to 100.00. Note the order of
        // setValues(): mismatch comes third, gap fourth.
        QCOMPARE(ui()->labelY->text(), QString("0.50"));
        QCOMPARE(ui()->labelZ->text(), QString("-1.24"));
        QCOMPARE(ui()->labelMismatch->text(), QString("12.00"));
        QCOMPARE(ui()->labelGap->text(), QString("12345.68"));
        QCOMPARE(ui()->labelArea->text(), QString("100.00"));
    }

    void measurementStatus_data()
    {
        QTest::addColumn<bool>("recognised");
        QTest::addColumn<bool>("laserOn");
        QTest::addColumn<bool>("dataLinkUp");
        QTest::addColumn<QString>("status");
        QTest::newRow("recognised, laser on") << true << true << true << "Ok";
        QTest::newRow("recognised, laser off") << true << false << true << "Error";
        QTest::newRow("not recognised, laser on") << false << true << true << "Error";
        QTest::newRow("neither") << false << false << true << "Error";
        // Good flags from the last measurement do not suffice: "Ok" takes recognised, laser on and
        // the data link together, and this row drops only the link.
        QTest::newRow("recognised, laser on, data channel lost") << true << true << false << "Error";
    }
    void measurementStatus()
    {
        QFETCH(bool, recognised);
        QFETCH(bool, laserOn);
        QFETCH(bool, dataLinkUp);
        QVERIFY(stopCommandLoop());

        m_probe->setValues(1, 2, 3, 4, 5, recognised);
        m_probe->laserOn() = laserOn;
        m_probe->dataLinkUp() = dataLinkUp;
        // Without this the status field is left empty, as valuesEmptyWithoutDataThread() checks,
        // and no row could match.
        m_probe->readingData() = true;
        m_probe->updateGui();
        QTEST(ui()->labelMeasureError->text(), "status");
    }

    void valuesEmptyWithoutDataThread()
    {
        QVERIFY(stopCommandLoop());
        QList<QLabel*> fields {ui()->labelMeasureError, ui()->labelY, ui()->labelZ,
                               ui()->labelGap, ui()->labelMismatch, ui()->labelArea};

        m_probe->setValues(1, 2, 3, 4, 5, true);
        m_probe->laserOn() = true;
        m_probe->readingData() = true;
        m_probe->updateGui();
        // Shows first that the refresh fills each field; otherwise finding them empty afterwards
        // would prove nothing.
        for (QLabel* field : fields)
            QVERIFY2(!field->text().isEmpty(), qPrintable(field->objectName()));

        // Only this flag changes. The values, the recognised flag and the laser stay as they were,
        // so the fields are emptied because of it alone.
        m_probe->readingData() = false;
        m_probe->updateGui();
        for (QLabel* field : fields)
            QVERIFY2(field->text().isEmpty(), qPrintable(field->objectName()));
    }

    void errorBoxOncePerError_data()
    {
        QTest::addColumn<bool>("projectLoaded");
        QTest::addColumn<QString>("message");
        QTest::newRow("project loaded") << true << "Error in ombrix communication";
        QTest::newRow("project not ready") << false << "Error in loading or setting up the project";
    }
    void errorBoxOncePerError()
    {
        QFETCH(bool, projectLoaded);
        QFETCH(QString, message);
        QVERIFY(stopCommandLoop());

        QSignalSpy refreshes(&m_probe->timer(), &QTimer::timeout);
        // The quota of 4 must agree with the refreshesWhileOpen check below.
        BoxWatcher watcher([this] { m_probe->updateGui(); }, 4);
        setSensorFlags(projectLoaded, true, true, true, false);
        m_probe->showErrorOnce() = true;
        m_probe->timer().start(20);

        // Longer than the watcher's own 10 s limit, so a box that gets stuck is still closed and
        // fails in a check that names the difference.
        QTRY_COMPARE_WITH_TIMEOUT(watcher.closed.size(), 1, 15000);
        // A reference into the list, so it is read only before the second box is appended, which
        // may move the elements.
        const BoxWatcher::Box& box = watcher.closed.first();
        QCOMPARE(box.title, QString("Error"));
        QCOMPARE(box.text, message);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.parent, static_cast<QWidget*>(m_window.get()));
        QVERIFY(box.modal);
        // Refreshes while the box was open showed no second box.
        QCOMPARE(box.refreshesWhileOpen, 4);
        QCOMPARE(watcher.mostOpenAtOnce, 1);
        // Showing the box uses up the request, while the error itself stays, as the red lamp below
        // shows.
        QCOMPARE(m_probe->showErrorOnce().load(), false);
        QCOMPARE(ui()->labelSensorError->styleSheet(), kRed);

        // The error stays, the box does not come back.
        const int seen = refreshes.count();
        // Gives a repeated box five timer ticks in which to appear; checking at once would pass
        // even if each refresh opened one.
        QTRY_VERIFY_WITH_TIMEOUT(refreshes.count() >= seen + 5, 5000);
        QCOMPARE(watcher.closed.size(), 1);

        // A new error brings one new box.
        m_probe->showErrorOnce() = true;
        QTRY_COMPARE_WITH_TIMEOUT(watcher.closed.size(), 2, 15000);
        QCOMPARE(watcher.closed.last().text, message);
        const int seenAgain = refreshes.count();
        QTRY_VERIFY_WITH_TIMEOUT(refreshes.count() >= seenAgain + 5, 5000);
        QCOMPARE(watcher.closed.size(), 2);
        QCOMPARE(watcher.mostOpenAtOnce, 1);
    }

    // Errors raised while a box is open do not open boxes inside it: they
    // wait, and one box follows once the operator has closed the first.
    void errorsDuringOpenBoxFollowAfterIt()
    {
        QVERIFY(stopCommandLoop());
        setSensorFlags(true, true, true, true, false);
        m_probe->showErrorOnce() = true;
        QSignalSpy ticks(&m_probe->timer(), &QTimer::timeout);

        int seen = 0; // boxes are marked when first seen: a new box may reuse an old one's address
        int mostOpen = 0;
        int ticksAtOpen = -1;
        int ticksAtSecondClose = -1;
        // Declared after the variables its lambda captures by reference, so it is destroyed before
        // them and cannot fire into dead locals.
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            const QList<QMessageBox*> boxes = testenv::openMessageBoxes();
            mostOpen = std::max(mostOpen, int(boxes.size()));
            if (boxes.isEmpty())
                return;
            // The mark sits on the box object and disappears with it, so a new box at the same
            // address still counts as unseen.
            if (!boxes.last()->property("seen").toBool()) {
                boxes.last()->setProperty("seen", true);
                ++seen;
                ticksAtOpen = ticks.count();
                if (seen == 1)
                    m_probe->showErrorOnce() = true; // two more errors while it is open
            }
            // Several polls can fall within the same tick and set the flag repeatedly, which is
            // harmless for a bool. If the first box is seen at tick 1, errors are raised at ticks
            // 1 and 3 and the box is closed from tick 5 on.
            if (seen == 1 && ticks.count() == ticksAtOpen + 2)
                m_probe->showErrorOnce() = true;
            // A third box would already be a failure, so it is closed at once and the test can
            // end.
            if (ticks.count() >= ticksAtOpen + 4 || seen > 2) {
                for (QMessageBox* box : boxes)
                    box->done(0);
                if (seen == 2)
                    ticksAtSecondClose = ticks.count();
            }
        });
        poll.start(5);
        m_probe->timer().start(20);
        QTRY_VERIFY_WITH_TIMEOUT(ticksAtSecondClose >= 0, 15000);
        // Five further ticks in which a third box would show up, before the counts are compared.
        QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= ticksAtSecondClose + 5, 5000);
        // Three errors but two boxes: the two raised behind the first box share one flag and
        // therefore one box.
        QCOMPARE(seen, 2);
        QCOMPARE(mostOpen, 1);
        QVERIFY(!m_probe->showErrorOnce());
    }

    // The refresh timer keeps the lamps live behind an open error box.
    void timerRefreshesBehindOpenBox()
    {
        QVERIFY(stopCommandLoop());
        // The laser starts off, so the bright green awaited below can only come from a refresh
        // made after the box has opened.
        setSensorFlags(true, true, true, true, false);
        m_probe->showErrorOnce() = true;
        QSignalSpy ticks(&m_probe->timer(), &QTimer::timeout);

        int ticksAtOpen = -1;
        bool laserLampLit = false;
        bool closed = false;
        QElapsedTimer openFor;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            const QList<QMessageBox*> boxes = testenv::openMessageBoxes();
            if (boxes.isEmpty())
                return;
            if (ticksAtOpen < 0) {
                ticksAtOpen = ticks.count();
                openFor.start();
                m_probe->laserOn() = true; // changes while the box is open
            }
            laserLampLit = ui()->labelSensorLaserOn->styleSheet() == kBrightGreen;
            // Closes on success, or after 10 s in any case. In the second case laserLampLit is
            // still false and the check at the end reports it, instead of the test hanging.
            if ((laserLampLit && ticks.count() >= ticksAtOpen + 3) || openFor.hasExpired(10000)) {
                for (QMessageBox* box : boxes)
                    box->done(0);
                closed = true;
            }
        });
        poll.start(5);
        m_probe->timer().start(20);
        QTRY_VERIFY_WITH_TIMEOUT(closed, 15000);
        QVERIFY(laserLampLit);
        QVERIFY(ticks.count() >= ticksAtOpen + 3);
    }

    void editStoresEveryKeystroke_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("otherKey");
        QTest::addColumn<QString>("typed");
        // Stored as typed: blanks kept, no check for an address or a number.
        QTest::newRow("address") << "lineEditIP" << "ScannerIP" << "ProjectID" << " 127.0.0.30 ";
        QTest::newRow("project number") << "lineEditProjectID" << "ProjectID" << "ScannerIP" << "07x";
    }
    void editStoresEveryKeystroke()
    {
        QFETCH(QString, field);
        QFETCH(QString, key);
        QFETCH(QString, otherKey);
        QFETCH(QString, typed);
        QLineEdit* edit = lineEdit(field);
        QVERIFY(edit);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        const QString otherBefore = configOnDisk(otherKey);

        // Connected after the slot, so it sees the file the slot has written.
        QStringList storedPerKeystroke;
        connect(edit, &QLineEdit::textEdited, this, [&] { storedPerKeystroke << configOnDisk(key); });
        QSignalSpy edits(edit, &QLineEdit::textEdited);

        // Selects the old text so that the first character replaces it. Selecting is no edit, so
        // the number of signals equals the number of characters typed.
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, typed);

        QStringList prefixes;
        // The expected file content after each key: "07x" gives "0", "07", "07x". Storing only the
        // final text would fail here.
        for (int n = 1; n <= typed.size(); ++n)
            prefixes << typed.left(n);
        QCOMPARE(edits.count(), typed.size());
        QCOMPARE(storedPerKeystroke, prefixes);
        QCOMPARE(configOnDisk(key), typed);
        // Writing one key must leave the others as they were, here the second field's key and
        // DebugLog.
        QCOMPARE(configOnDisk(otherKey), otherBefore);
        QCOMPARE(configOnDisk("DebugLog"), QString("0"));

        // Clearing the field stores an empty value, not the old one.
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        // Removes the whole selection in a single edit, so the field goes straight to empty.
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(edit->text(), QString());
        QCOMPARE(configOnDisk(key), QString());
    }

    void textSetByProgramIsNotStored()
    {
        QFile before(testenv::configPath());
        QVERIFY(before.open(QIODevice::ReadOnly));
        const QByteArray content = before.readAll();
        before.close();

        // setText() emits textChanged but not textEdited, the signal that typing gives. The file
        // is compared byte for byte, so rewriting it with the same values in another layout would
        // fail too.
        ui()->lineEditIP->setText("127.0.0.31");
        ui()->lineEditProjectID->setText("9");

        QFile after(testenv::configPath());
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), content);
    }

    void editTakesEffectAtNextConnect()
    {
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // Nobody has pressed Connect yet: the window starts its command loop by itself, with the
        // values from the config.
        QVERIFY(m_probe->clientRunning());
        QCOMPARE(m_probe->ip(), std::string(kSensorIp));
        QCOMPARE(m_probe->id(), std::string("1"));

        // Still the same loopback address for the socket layer (a trailing
        // blank ends the address), yet a different text.
        const QString newIp = QString(kSensorIp) + " ";
        QTest::keyClick(ui()->lineEditIP, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(ui()->lineEditIP, newIp);
        QTest::keyClick(ui()->lineEditProjectID, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(ui()->lineEditProjectID, "2");
        // Typing has changed the file and the fields, but the running connection keeps the values
        // it started with.
        QCOMPARE(m_probe->ip(), std::string(kSensorIp));
        QCOMPARE(m_probe->id(), std::string("1"));

        QTest::mouseClick(ui()->pushButtonConnect, Qt::LeftButton);
        QCOMPARE(ui()->pushButtonConnect->text(), QString("Connect"));
        // The caption changes at once, the loop ends later. Without this wait the second click
        // could meet a loop that is still running.
        QTRY_VERIFY_WITH_TIMEOUT(!m_probe->clientRunning(), 5000);
        // Disconnecting does not take over the new text; only the next connect does.
        QCOMPARE(m_probe->ip(), std::string(kSensorIp));

        QTest::mouseClick(ui()->pushButtonConnect, Qt::LeftButton);
        QCOMPARE(ui()->pushButtonConnect->text(), QString("Disconnect"));
        QCOMPARE(m_probe->ip(), newIp.toStdString());
        QCOMPARE(m_probe->id(), std::string("2"));
    }

    void acquisitionButtonsSetTheirEvent_data()
    {
        QTest::addColumn<QString>("buttonName");
        QTest::addColumn<bool>("activates");
        QTest::newRow("Acquisition Start") << "pushButtonLaserOn" << true;
        QTest::newRow("Acquisition Stop") << "pushButtonLaserOff" << false;
    }
    void acquisitionButtonsSetTheirEvent()
    {
        QFETCH(QString, buttonName);
        QFETCH(bool, activates);
        // A running loop would take the event itself before the test could see it.
        QVERIFY(stopCommandLoop());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QPushButton* pressed = button(buttonName);
        QVERIFY(pressed);
        const auto event = activates ? m_probe->activateEvent() : m_probe->deactivateEvent();
        const auto other = activates ? m_probe->deactivateEvent() : m_probe->activateEvent();
        // A timeout of 0 asks without waiting. It also makes sure that no request is left over
        // from before the click.
        QCOMPARE(WaitForEvent(event, 0), WAIT_TIMEOUT);
        const bool laserBefore = m_probe->laserOn();

        // No loop runs: the request waits in the event for the next one.
        QTest::mouseClick(pressed, Qt::LeftButton);
        QCOMPARE(WaitForEvent(event, 0), 0);
        // The successful wait above has taken the event, so a second one finds nothing: one press
        // is handed out once.
        QCOMPARE(WaitForEvent(event, 0), WAIT_TIMEOUT);
        QCOMPARE(WaitForEvent(other, 0), WAIT_TIMEOUT);
        // The button only files a request; the laser flag is not touched until somebody acts on
        // it.
        QCOMPARE(m_probe->laserOn().load(), laserBefore);

        // Two presses before anyone takes the event are one request.
        QTest::mouseClick(pressed, Qt::LeftButton);
        QTest::mouseClick(pressed, Qt::LeftButton);
        QCOMPARE(WaitForEvent(event, 0), 0);
        QCOMPARE(WaitForEvent(event, 0), WAIT_TIMEOUT);
    }

    void userManualOpensHelpPdf()
    {
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler("file", &recorder, "open");

        ui()->actionUser_manual->trigger();

        QCOMPARE(recorder.urls.size(), 1);
        const QUrl url = recorder.urls.first();
        QVERIFY2(url.isLocalFile(), qPrintable(url.toString()));
        // cleanPath() resolves ".." as text, without needing the file to exist: from /a/bin it
        // gives /a/help/HXLD502.pdf.
        QCOMPARE(url.toLocalFile(),
                 QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../help/HXLD502.pdf"));
        // The manual is not there in the test folder: nothing is shown.
        QVERIFY(testenv::openMessageBoxes().isEmpty());
    }
};

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
