// SIGTERM (a service stop) and SIGINT (Ctrl+C) end the Qt event loop the way
// closing the window does, so the normal shut-down runs: settings stored,
// threads joined, debug log flushed. The signal handler only writes one byte
// to a pipe; the event loop reads it through a QSocketNotifier and quits.
#pragma once

#include <QObject>

class QSocketNotifier;

class SignalQuit : public QObject
{
    Q_OBJECT

public:
    // Installs the handlers for SIGTERM and SIGINT. One instance at a time.
    explicit SignalQuit(QObject* parent = nullptr);
    // Restores the dispositions found at construction and closes the pipe.
    ~SignalQuit() override;
    SignalQuit(const SignalQuit&) = delete;
    SignalQuit& operator=(const SignalQuit&) = delete;

    bool isValid() const { return m_notifier != nullptr; }

signals:
    // Emitted on the event loop's thread just before it is asked to quit.
    void received(int signalNumber);

private slots:
    void readPipe();

private:
    QSocketNotifier* m_notifier = nullptr;
};
