// Robot server on port 5020 and the robot frame handler.
#include "mainwindow.h"

#include <unistd.h>

void MainWindow::RobotThread(MainWindow* w)
{
    w->RobotServer();
}

// Placeholder until the robot link lands: waits for its exit flag only.
void MainWindow::RobotServer()
{
    while (!m_bExitRobotThread)
        usleep(10000);
}

void MainWindow::ProcessRobotRequest(int* len)
{
    (void)len;
}
