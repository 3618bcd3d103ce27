// Connect/Disconnect and the LIMA command loop on port 32001.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "protocol/lima.h"

#include <unistd.h>

void MainWindow::OmbrixThread(MainWindow* w)
{
    w->OmbrixClient();
}

bool MainWindow::CheckLimaReply(const std::string& strLima, const std::string& strCmd) const
{
    return lima::checkReply(strLima, strCmd);
}

void MainWindow::ConnectToOmbrix()
{
    if (!m_bOmbrixClientRunning) {
        // A loop that has already ended is joined before its successor starts.
        if (pScannerThread) {
            pScannerThread->join();
            delete pScannerThread;
            pScannerThread = nullptr;
        }
        m_sIP = ui->lineEditIP->text().toStdString();
        m_sID = ui->lineEditProjectID->text().toStdString();
        m_bExitScannerThread = false;
        // Counted as running from here, so a quick second click never
        // starts a second loop.
        m_bOmbrixClientRunning = true;
        pScannerThread = new std::thread(OmbrixThread, this);
        ui->pushButtonConnect->setText("Disconnect");
    } else {
        ui->pushButtonConnect->setText("Connect");
        m_bExitScannerThread = true;
        m_bExitValuesThread = true;
    }
}

// Placeholder until the command client lands: waits for its exit flag only.
void MainWindow::OmbrixClient()
{
    m_bOmbrixClientRunning = true;
    while (!m_bExitScannerThread)
        usleep(10000);
    m_bOmbrixClientRunning = false;
}
