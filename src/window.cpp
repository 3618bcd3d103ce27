// Status refresh and operator commands.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QUrl>

namespace {

// Lamp colours, one style sheet per lamp state.
const QString kBrightGreen = QStringLiteral("QLabel {background: rgb(0, 255, 0);}");
const QString kDarkGreen = QStringLiteral("QLabel {background: rgb(30, 70, 30);}");
const QString kRed = QStringLiteral("QLabel {background: rgb(255, 0, 0);}");
const QString kDarkRed = QStringLiteral("QLabel {background: rgb(70, 30, 30);}");
const QString kOrange = QStringLiteral("QLabel {background: orange;}");
const QString kNone;

// Setting a style sheet makes Qt polish and repaint the label even when
// nothing changed; twice a second for every lamp, that is most of the idle
// cost of the window.
void setLamp(QLabel* lamp, const QString& sheet)
{
    if (lamp->styleSheet() != sheet)
        lamp->setStyleSheet(sheet);
}

// Locale-independent: always a point and exactly two decimals.
QString valueText(double value)
{
    return QString::number(value, 'f', 2);
}

} // namespace

void MainWindow::updateGui()
{
    if (m_bRobotServerOnline) {
        if (m_bRobotServerConnected) {
            ui->labelRobotState->setText("Connected");
            setLamp(ui->labelRobotConnected, kBrightGreen);
        } else {
            ui->labelRobotState->setText("Listening");
            setLamp(ui->labelRobotConnected, kDarkGreen);
        }
    }

    // Clearing the flag before the box opens keeps the refreshes that run
    // while it is open from showing the same error again; an error raised
    // while another box is open waits for it to be closed.
    auto reportError = [this](const QString& text) {
        if (!m_errors.boxOpen() && m_bShowErrorOnce.exchange(false))
            m_errors.show(this, text);
    };

    // Settings read at start that keep a link closed, and a robot port held
    // by another program: one box each.
    m_errors.showNext(this);

    if (m_bOmbrixOk) {
        setLamp(ui->labelSensorConnected, kBrightGreen);
        if (m_bError) {
            setLamp(ui->labelSensorError, kRed);
            reportError("Error in ombrix communication");
        } else {
            setLamp(ui->labelSensorError, kDarkRed);
        }
        setLamp(ui->labelSensorLaserOn, m_bLaserOn ? kBrightGreen : kDarkGreen);
        ui->labelSensorProgramNr->setText(QString::number(m_iOmbrixProgram.load()));
    } else if (m_bOmbrixClientConnected) {
        setLamp(ui->labelSensorConnected, kDarkGreen);
        if (m_bError) {
            setLamp(ui->labelSensorError, kRed);
            reportError("Error in loading or setting up the project");
        } else {
            setLamp(ui->labelSensorError, kDarkRed);
        }
        setLamp(ui->labelSensorLaserOn, kNone);
        ui->labelSensorProgramNr->setText("");
    } else if (m_bOmbrixClientRunning) {
        setLamp(ui->labelSensorConnected, kOrange);
        setLamp(ui->labelSensorError, kNone);
        setLamp(ui->labelSensorLaserOn, kNone);
        ui->labelSensorProgramNr->setText("");
    } else {
        setLamp(ui->labelSensorConnected, kNone);
        setLamp(ui->labelSensorError, kNone);
        setLamp(ui->labelSensorLaserOn, kNone);
        ui->labelSensorProgramNr->setText("");
    }

    if (m_bReadingData) {
        const MeasurementCopy m = copyMeasurement();
        ui->labelMeasureError->setText(m.recognitionOk && m_bLaserOn && measurementFresh() ? "Ok" : "Error");
        ui->labelY->setText(valueText(m.values.x));
        ui->labelZ->setText(valueText(m.values.z));
        ui->labelGap->setText(valueText(m.values.width));
        ui->labelMismatch->setText(valueText(m.values.zDiff));
        ui->labelArea->setText(valueText(m.values.area));
    } else {
        clearMeasurementFields();
    }

    publishServiceState();
}

void MainWindow::publishServiceState()
{
    supervision::Supervisor& supervisor = m_loops.supervisor();
    if (!supervisor.active())
        return;
    using S = supervision::LinkStates;
    S s;
    const bool listenRefused = !m_robotAccess.listenValid();
    s.robot = listenRefused ? S::Robot::Closed
        : !m_bRobotServerOnline ? S::Robot::NotListening
        : m_bRobotServerConnected ? S::Robot::Connected
                                  : S::Robot::Listening;
    s.robotAddress = m_counters.robotAddress();
    if (m_bOmbrixOk)
        s.sensor = S::Sensor::Ready;
    else if (m_bOmbrixClientConnected)
        s.sensor = m_bError ? S::Sensor::ProjectRefused : S::Sensor::Handshake;
    else
        s.sensor = m_bOmbrixClientRunning ? S::Sensor::Connecting : S::Sensor::Off;
    s.project = m_iOmbrixProgram;
    s.commandRefused = m_bError;
    s.data = !m_bReadingData ? S::Data::Off
        : !m_freshness.linkUp() ? S::Data::Down
        : measurementFresh() ? S::Data::Fresh
                             : S::Data::Stale;
    s.laserOn = m_bLaserOn;
    const std::string line = supervision::statusLine(s);
    if ((listenRefused || m_bRobotServerOnline) && isVisible())
        supervisor.ready(line);
    supervisor.status(line);
}

void MainWindow::clearMeasurementFields()
{
    for (QLabel* field : {ui->labelMeasureError, ui->labelY, ui->labelZ, ui->labelGap, ui->labelMismatch, ui->labelArea})
        field->setText("");
}

// The buttons only pass the request on; the command loop decides what the
// sensor application is told and keeps the laser flag.
void MainWindow::on_pushButtonLaserOn_clicked()
{
    requestLaser(true);
}

void MainWindow::on_pushButtonLaserOff_clicked()
{
    requestLaser(false);
}

// Every keystroke is stored at once, as typed; the running link keeps the
// values it was started with until the next Connect.
void MainWindow::on_lineEditIP_textEdited(const QString& text)
{
    settings::store(settings::filePath(), {{"ScannerIP", text}});
}

void MainWindow::on_lineEditProjectID_textEdited(const QString& text)
{
    settings::store(settings::filePath(), {{"ProjectID", text}});
}

void MainWindow::on_actionUser_manual_triggered()
{
    // A file URL built from the cleaned path opens also from a folder whose
    // name holds a space or a '#'. A missing manual is not reported.
    const QString qFileName =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../help/HXLD502.pdf");
    QDesktopServices::openUrl(QUrl::fromLocalFile(qFileName));
}

// The same as --save-recording: the file's path is shown when it is written.
void MainWindow::on_actionSave_recording_triggered()
{
    m_recorder.saveNow([this](const std::string& path, const std::string& error) {
        // Runs on the recorder's thread; the window is told on its own. A
        // window that has gone meanwhile takes no call.
        QMetaObject::invokeMethod(
            this,
            [this, path, error] {
                if (path.empty())
                    m_errors.show(this, QString::fromStdString(error));
                else
                    QMessageBox::information(this, "Black box",
                                             "Recording saved: " + QDir::toNativeSeparators(QString::fromStdString(path)));
            },
            Qt::QueuedConnection);
    });
}
