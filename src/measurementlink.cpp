// Measurement data loop on port 32002 and the value decoder.
#include "mainwindow.h"

#include <unistd.h>

void MainWindow::ReadDataThread(MainWindow* w)
{
    w->ReadMeasuredData();
}

// Placeholder until the data link lands: waits for its exit flag only.
void MainWindow::ReadMeasuredData()
{
    while (!m_bExitValuesThread)
        usleep(10000);
}

void MainWindow::DecodeValuesBuffer(char* buff, int len)
{
    (void)buff;
    (void)len;
}
