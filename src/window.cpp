// Status refresh and operator commands.
#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::updateGui() {}

void MainWindow::on_pushButtonLaserOn_clicked()
{
    syncevent::SetEvent(m_EventActivateLaser);
}

void MainWindow::on_pushButtonLaserOff_clicked()
{
    syncevent::SetEvent(m_EventDeactivateLaser);
}

void MainWindow::on_lineEditIP_textEdited(const QString& text)
{
    storeSettings("ScannerIP", text);
}

void MainWindow::on_lineEditProjectID_textEdited(const QString& text)
{
    storeSettings("ProjectID", text);
}

void MainWindow::on_actionUser_manual_triggered() {}
