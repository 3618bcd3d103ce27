// The debug log, DebugLog.txt beside the executable: every exchange with the
// robot and the sensor while DebugLog is on. It holds only this run, is
// bounded by DebugLogMaxMiB (at the bound it becomes DebugLog.1.txt and a new
// one begins), and any thread may write to it; a message goes out whole,
// under the log's own lock.
#pragma once

#include "pimutex.h"

#include <QString>
#include <QTextStream>

#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

class QFile;

class DebugLog
{
public:
    // Deletes the last run's logs and opens a new one, even while logging
    // is off. maxBytes 0: no bound.
    explicit DebugLog(const QString& folder);
    // Flushes and closes: after every writer has ended.
    ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // Before the first writer runs.
    void setBound(std::int64_t maxBytes) { m_iDebugMaxBytes = maxBytes; }

    // Any thread: one message, its pieces together. When it could take the
    // log past the bound, a new log is begun first, so that a message is
    // never split between the log and its rotated predecessor.
    template <typename... Pieces>
    void write(const Pieces&... pieces)
    {
        std::lock_guard<PiMutex> lock(m_mutexDebug);
        const std::int64_t most = (size(pieces) + ... + 0);
        if (m_iDebugMaxBytes > 0 && m_iDebugBytes > 0 && m_iDebugBytes + most > m_iDebugMaxBytes)
            rotate();
        (put(pieces), ...);
        m_iDebugBytes += most;
    }
    void flush();

private:
    void put(const std::string& s) { *m_pStreamDebug << QString::fromStdString(s); }
    void put(const char* s) { *m_pStreamDebug << s; }
    void put(bool b) { *m_pStreamDebug << (b ? 1 : 0); }
    template <typename T>
    void put(const T& v) { *m_pStreamDebug << v; }
    // The bytes a piece takes in the log: numbers as the stream writes them
    // (six significant digits for a double); anything else at most 32.
    static std::int64_t size(const std::string& s) { return std::int64_t(s.size()); }
    static std::int64_t size(const char* s) { return std::int64_t(std::char_traits<char>::length(s)); }
    static std::int64_t size(bool) { return 1; }
    template <typename T>
    static std::int64_t size(const T& v)
    {
        if constexpr (std::is_floating_point_v<T>)
            return QString::number(double(v), 'g', 6).size();
        else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
            return QString::number(qlonglong(v)).size();
        else if constexpr (std::is_integral_v<T>)
            return QString::number(qulonglong(v)).size();
        else
            return 32;
    }
    // Under the lock: DebugLog.txt becomes DebugLog.1.txt, a new one begins.
    void rotate();

    const QString m_path;
    const QString m_rotatedPath;
    QFile* m_pFileDebug = nullptr;
    QTextStream* m_pStreamDebug = nullptr;
    // Priority-inheriting: the robot thread may run real-time and shares it
    // with threads of normal priority.
    PiMutex m_mutexDebug;
    std::int64_t m_iDebugBytes = 0;    // under the lock: as size() counts them
    std::int64_t m_iDebugMaxBytes = 0; // DebugLogMaxMiB; 0 = no bound
};
