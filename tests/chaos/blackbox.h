// The bridge's black box under the soak. While the run goes, every 2 s: the
// Recordings folder against RecordingsKeepMiB, and each new file read back
// (pcapng::parseCapture), its mode looked at and kept aside by a hard link
// for tshark. At the end: every fault the link history tells of, and every
// stream the soak silenced in full flow, has a file that tells of it, or is
// excused because its bridge was stopped before the file was due; files
// gone from the folder were taken by the bound; the files read in tshark
// with the bridge's dissector, within a time budget.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace chaos {

class BlackBox
{
public:
    // What the soak gives the bridge: 10 s kept, a 1 MiB ring (the value
    // stream fills it in some 13 s, so a file folded over a minute stays
    // under 2 MiB and tshark reads it in a second or two), a folder of
    // 4 MiB, which a 5-minute run fills several times over.
    static constexpr int kSeconds = 10;
    static constexpr int kRingMiB = 1;
    static constexpr int kKeepMiB = 4;
    static QStringList configLines();

    // The bridge's promise: a file 5 s after a fault, at most one per reason
    // and minute (later faults fold into the file written at the minute's
    // end). The margin covers the recorder's 200 ms look and a slow write on
    // a loaded machine.
    static constexpr std::int64_t kAfterMs = 5000;
    static constexpr std::int64_t kPerReasonMs = 60000;
    static constexpr std::int64_t kMarginMs = 5000;

    using Violation = std::function<void(const QString& invariant, const QString& evidence, qint64 wallMs)>;
    BlackBox(Violation violation, std::map<QString, long>* checks);

    // The bridge's Recordings folder (it need not exist yet).
    void setFolder(const QString& folder) { m_folder = folder; }
    // The folder's size and new files; an over-bound total is looked at
    // again 200 ms later before it counts (the bound is kept right after
    // each write, so the newest file may briefly stand over it). force:
    // now, and at once a violation when over (the bridge has ended).
    void scan(qint64 wallMs, bool force = false);
    // The driver stopped (or lost) the bridge process running at that time.
    void bridgeStopped(qint64 wallMs) { m_stops.push_back(wallMs); }
    // A stream in full flow that the soak silenced at wallMs: the bridge
    // finds it stale DataTimeoutMs later.
    void expectStale(qint64 wallMs, int dataTimeoutMs, const QString& what);

    struct Line {
        qint64 wall = 0;
        QString link, text;
    };
    // The whole link history of the run, oldest first.
    void judge(const std::vector<Line>& history);
    // Every file seen, present ones first, as long as the budget lasts.
    void readInTshark(const QString& dissector, qint64 budgetMs);
    QString report() const;

    // The reason a history line gives a recording for, if any.
    static std::optional<QString> reasonOf(const QString& link, const QString& text);

private:
    struct File {
        qint64 size = 0;
        bool parsed = false;
        QString error; // parse error, or a wrong mode
        qint64 firstNs = 0, lastNs = 0;
        // The fault lines among its comments: (ms, "link: text").
        std::set<std::pair<qint64, std::string>> faultLines;
        QString held; // the hard link kept for tshark
    };
    struct Saved {
        qint64 wall = 0;
        QString name, reason;
        int faults = 1;
        int process = -1;
    };
    struct Fault {
        qint64 wall = 0;       // when it happened (stale: when it was found)
        qint64 latestWall = 0; // the latest it may have been found
        QString reason, line, what;
        int process = -1;
    };
    void look(const QString& name, qint64 size, qint64 wallMs);
    void judgeFault(const Fault& f, const std::vector<Saved>& saved, const std::vector<qint64>& starts);
    qint64 stopAfter(qint64 wall) const;

    Violation m_violation;
    std::map<QString, long>* m_checks;
    QString m_folder;
    QTemporaryDir m_hold;
    qint64 m_heldBytes = 0;
    std::map<QString, File> m_files; // by name
    std::vector<qint64> m_stops;
    std::vector<Fault> m_stale;
    qint64 m_lastScan = -100000;
    qint64 m_recheckAt = -1;
    qint64 m_peak = 0, m_peakBeyondNewest = 0;
    int m_partLeft = 0;

    // figures for the report
    std::map<QString, int> m_faultsByReason, m_filesByReason, m_excusedByReason, m_foldedByReason;
    int m_deletedByBound = 0, m_unnamed = 0, m_present = 0;
    int m_tsharkRead = 0, m_tsharkTotal = 0, m_tsharkCut = 0;
    qint64 m_tsharkMs = 0, m_parseMs = 0;
    QString m_tsharkNote;
};

} // namespace chaos
