#include "debuglog.h"

#include <QDebug>
#include <QFile>

DebugLog::DebugLog(const QString& folder)
    : m_path(folder + "/DebugLog.txt")
    , m_rotatedPath(folder + "/DebugLog.1.txt")
{
    m_pFileDebug = new QFile(m_path);
    if (m_pFileDebug->exists())
        m_pFileDebug->remove();
    QFile::remove(m_rotatedPath);
    m_pStreamDebug = new QTextStream(m_pFileDebug);
    if (!m_pFileDebug->open(QIODevice::Append))
        qDebug() << "Error: Cannnot open the log file";
}

DebugLog::~DebugLog()
{
    // Under its lock like every other write: the text it holds was put
    // together by the workers under that lock.
    flush();
    m_pFileDebug->close();
    delete m_pStreamDebug;
    delete m_pFileDebug;
}

void DebugLog::flush()
{
    std::lock_guard<PiMutex> lock(m_mutexDebug);
    m_pStreamDebug->flush();
}

void DebugLog::rotate()
{
    // A full disk or a missing folder leaves the log as it was: writes then
    // fail quietly, as any write to the log may.
    // The stream lets go of the file before it is closed, and nothing
    // watches the close: a stream connects to its file's aboutToClose, and
    // Qt 5 keeps that connection when the stream changes device, so the
    // close would have the GUI thread flush the stream later, outside the
    // lock, while this worker writes.
    m_pStreamDebug->setDevice(nullptr);
    QObject::disconnect(m_pFileDebug, &QIODevice::aboutToClose, nullptr, nullptr);
    m_pFileDebug->close();
    QFile::remove(m_rotatedPath);
    QFile::rename(m_path, m_rotatedPath);
    m_pFileDebug->open(QIODevice::Append);
    m_pStreamDebug->setDevice(m_pFileDebug);
    m_iDebugBytes = 0;
}
