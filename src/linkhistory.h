// The link history: one time-stamped line per link event, appended to a text
// file that survives restarts (rotated at 1 MiB) and, where one runs, sent to
// the system log. Callers only queue the event; one writer thread of normal
// priority does the formatting and the disk work, so that no worker (the
// robot link least of all) ever waits on the disk.
#pragma once

#include "net/wake.h"

#include <QString>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

class LinkHistory
{
public:
    enum class Level { Info, Warning };

    static constexpr std::size_t DefaultCapacity = 1024;
    // The file is renamed to its ".1" sibling before it would grow past this.
    static constexpr std::int64_t RotateBytes = 1 << 20;
    // How long the destructor lets the writer finish the queue.
    static constexpr int DrainLimitMs = 2000;

    // path: the history file, e.g. LinkHistory.txt beside the executable.
    // systemLog: also send every event to syslog (ident ombrixYaskawaInterface).
    // capacity: events that may wait for the writer; more are dropped and counted.
    LinkHistory(const QString& path, bool systemLog, std::size_t capacity = DefaultCapacity);
    // Writes what is queued (for at most DrainLimitMs) and stops the writer.
    ~LinkHistory();
    LinkHistory(const LinkHistory&) = delete;
    LinkHistory& operator=(const LinkHistory&) = delete;

    // Queues one event, time-stamped now. link: "bridge", "robot", "command"
    // or "data". Any thread; never touches the disk and never waits longer
    // than the writer takes to move a queue index. A line break in text
    // becomes a space.
    void record(const char* link, const std::string& text, Level level = Level::Info);

    // Called by record() for every event, on the recording thread, after it
    // is queued: it must only copy and return (the plant feed queues it).
    // It sees the events in the order of the file. Empty to stop; safe to
    // change while other threads record.
    // Until the first call the events are held, the first HeldForObserver of
    // them, and the first observer gets them before any later one: a plant
    // feed set up after the start still has every line from it. An empty
    // first observer lets them go.
    using Observer = std::function<void(const timespec& when, const char* link, const std::string& text)>;
    void setObserver(Observer observer);
    static constexpr std::size_t HeldForObserver = 256;

    // Waits until every event recorded before the call has been handed to the
    // file and the system log (or found unwritable). False on the time-out.
    bool flush(int timeoutMs = 5000);

    // Events dropped so far because the queue was full.
    std::uint64_t dropped() const;

    // The writer's answers to the supervisor: a question wakes it as an
    // event would, and it answers before it writes anything.
    net::Liveness& liveness();

    // "dir/LinkHistory.txt" -> "dir/LinkHistory.1.txt".
    static QString rotatedPath(const QString& path);
    // Local time with milliseconds and numeric offset, per event (so a DST
    // change shows): 2026-12-16T21:04:05.123+01:00.
    static std::string timeStamp(const timespec& when);

    struct State;

private:
    std::shared_ptr<State> m_state;
};
