#include "operatorerrors.h"

#include <QMessageBox>

#include <cstdio>

void OperatorErrors::post(const QString& text)
{
    toStderr(text);
    m_waiting << text;
}

bool OperatorErrors::showNext(QWidget* parent)
{
    if (m_portBlocked.exchange(false))
        post("Port 5020 is in use by another program: no robot can connect until it is free. "
             "The bridge keeps trying.");
    // Taken off the list before it opens, so that no later refresh shows it again.
    if (m_boxOpen || m_waiting.isEmpty())
        return false;
    const QString text = m_waiting.takeFirst();
    m_boxOpen = true;
    QMessageBox::critical(parent, "Error", text, QMessageBox::Ok, QMessageBox::NoButton);
    m_boxOpen = false;
    return true;
}

bool OperatorErrors::show(QWidget* parent, const QString& text)
{
    // The box is modal: the event loop keeps running inside it, so later
    // refreshes run in full while it is open. Boxes opened inside boxes
    // would pile up without bound while nobody answers them.
    if (m_boxOpen)
        return false;
    toStderr(text);
    m_boxOpen = true;
    QMessageBox::critical(parent, "Error", text, QMessageBox::Ok, QMessageBox::NoButton);
    m_boxOpen = false;
    return true;
}

void OperatorErrors::toStderr(const QString& text)
{
    const QByteArray line = "ombrixYaskawaInterface: " + text.toUtf8() + "\n";
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
