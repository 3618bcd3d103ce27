// What the operator must be told in an error box: settings read at start that
// keep a link closed, a robot port held by another program, refused sensor
// commands. Every such text also goes to stderr as one line, the program's
// name first, so that a bridge run as a service (or offscreen) shows it in
// its journal. One box at a time: an error raised while a box is open waits
// for it to be closed.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>

class QWidget;

class OperatorErrors
{
public:
    // GUI thread (the constructor included): a box at the next refresh.
    void post(const QString& text);
    // Any thread: the robot port is held by another program (once per spell).
    void portBlocked() { m_portBlocked = true; }

    // GUI thread, from the refresh: opens the next waiting box, if none is
    // open. True when one was shown.
    bool showNext(QWidget* parent);
    // GUI thread: a box for an error the refresh found; nothing while
    // another box is open (false then).
    bool show(QWidget* parent, const QString& text);
    bool boxOpen() const { return m_boxOpen; }

    // One line on stderr: "ombrixYaskawaInterface: <text>".
    static void toStderr(const QString& text);

private:
    QStringList m_waiting;                // GUI thread only
    bool m_boxOpen = false;               // GUI thread only
    std::atomic<bool> m_portBlocked {false};
};
