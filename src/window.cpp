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

    // The box is modal: the event loop keeps running inside it, so later
    // refreshes run in full while it is open. Clearing the flag before the
    // box opens keeps those refreshes from showing the same error again.
    // An error raised while a box is still open waits for it to be closed:
    // boxes opened inside boxes would pile up without bound while nobody
    // answers them, until the stack runs out.
    auto showBox = [this](const QString& text) {
        m_bErrorBoxOpen = true;
        QMessageBox::critical(this, "Error", text, QMessageBox::Ok, QMessageBox::NoButton);
        m_bErrorBoxOpen = false;
    };
    auto reportError = [this, &showBox](const QString& text) {
        if (m_bErrorBoxOpen || !m_bShowErrorOnce.exchange(false))
            return;
        showBox(text);
    };

    if (m_bRobotPortBlocked.exchange(false))
        m_qStartupErrors << "Port 5020 is in use by another program: no robot can connect until it is free. "
                            "The bridge keeps trying.";
    // Settings read at start that keep the robot out: one box each, taken
    // off the list before it opens so that no later refresh shows it again.
    if (!m_bErrorBoxOpen && !m_qStartupErrors.isEmpty())
        showBox(m_qStartupErrors.takeFirst());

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
        const MeasurementCopy m = copyMeasurement(false);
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
    if (!m_supervisor.active())
        return;
    using S = supervision::LinkStates;
    S s;
    const bool listenRefused = !m_robotAccess.listenValid;
    s.robot = listenRefused ? S::Robot::Closed
        : !m_bRobotServerOnline ? S::Robot::NotListening
        : m_bRobotServerConnected ? S::Robot::Connected
                                  : S::Robot::Listening;
    s.robotAddress = std::uint32_t(m_iRobotPeer.load(std::memory_order_relaxed) >> 16);
    if (m_bOmbrixOk)
        s.sensor = S::Sensor::Ready;
    else if (m_bOmbrixClientConnected)
        s.sensor = m_bError ? S::Sensor::ProjectRefused : S::Sensor::Handshake;
    else
        s.sensor = m_bOmbrixClientRunning ? S::Sensor::Connecting : S::Sensor::Off;
    s.project = m_iOmbrixProgram;
    s.commandRefused = m_bError;
    s.data = !m_bReadingData ? S::Data::Off
        : !m_bDataLinkUp     ? S::Data::Down
        : measurementFresh() ? S::Data::Fresh
                             : S::Data::Stale;
    s.laserOn = m_bLaserOn;
    const std::string line = supervision::statusLine(s);
    if ((listenRefused || m_bRobotServerOnline) && isVisible())
        m_supervisor.ready(line);
    m_supervisor.status(line);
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
    storeSettings("ScannerIP", text);
}

void MainWindow::on_lineEditProjectID_textEdited(const QString& text)
{
    storeSettings("ProjectID", text);
}

void MainWindow::on_actionUser_manual_triggered()
{
    // A file URL built from the cleaned path opens also from a folder whose
    // name holds a space or a '#'. A missing manual is not reported.
    const QString qFileName =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../help/HXLD502.pdf");
    QDesktopServices::openUrl(QUrl::fromLocalFile(qFileName));
}
