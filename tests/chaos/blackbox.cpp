/*
 * Checks the bridge's recordings in two stages: while the run goes, scan follows the folder's size
 * and hands a new file to look, which keeps its fault lines and a hard link in m_files. After the
 * run, judge turns the link history into bridge starts, saved files and faults, and holds them
 * against m_files, the stop times and the expected stale streams. So the folder must be set before
 * scanning, and the stops, the stale streams and the last scan must be in before judge.
 * readInTshark then works on the folder and the held links, and report prints the figures all of
 * them left behind.
 */
#include "blackbox.h"

#include "protocol/pcapng.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <deque>
#include <memory>
#include <limits>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

namespace chaos {

namespace {

constexpr qint64 kMiB = 1 << 20;
// A bridge stopped this soon after a file was due may not have written it:
// the recorder looks every 200 ms and a write takes a moment.
constexpr qint64 kExcuseMs = 2000;
// Hard links kept for tshark, at most: a long run reads only some anyway.
constexpr qint64 kHoldBytes = 256 * kMiB;
// Counted from the start of a file's own tshark process; the probe of the dissector may take as
// long.
constexpr int kTsharkFileMs = 30000;

// 1572864 bytes print as "1.50 MiB".
QString mib(qint64 bytes)
{
    return QString::number(double(bytes) / double(kMiB), 'f', 2) + " MiB";
}

QString when(qint64 wallMs)
{
    return QDateTime::fromMSecsSinceEpoch(wallMs).toString("HH:mm:ss.zzz");
}

} // namespace

// Built from the constants the checks use, so the bridge runs with the very bounds it is judged
// by. The report prints the same lines.
QStringList BlackBox::configLines()
{
    return {QString("RecorderSeconds=%1").arg(kSeconds), QString("RecorderMiB=%1").arg(kRingMiB),
            QString("RecordingsKeepMiB=%1").arg(kKeepMiB)};
}

// The map of checks belongs to the caller and is kept by pointer: it must outlive this object.
BlackBox::BlackBox(Violation violation, std::map<QString, long>* checks)
    : m_violation(std::move(violation))
    , m_checks(checks)
{
}

// The soak's own reading of which lines are faults, from the manual's list.
std::optional<QString> BlackBox::reasonOf(const QString& link, const QString& text)
{
    // The colon and space belong to the match: "lost: " followed by a cause is a fault, a bare
    // "lost" is not.
    if (link == "command" && text.startsWith("lost: "))
        return QString("command-lost");
    if (link == "data" && text.startsWith("lost: "))
        return QString("data-lost");
    if (link == "command" && text.startsWith("refused: "))
        return QString("refused");
    if (link == "bridge" && text.startsWith("watchdog ping withheld"))
        return QString("watchdog");
    // Anchored at both ends: a robot that disconnected for another cause than these four is no
    // fault and is owed no recording.
    static const QRegularExpression dropped(
        "^disconnected \\S+: (receive failed|no answer to keep-alive|robot stopped reading its replies|send failed)$");
    if (link == "robot" && dropped.match(text).hasMatch())
        return QString("robot-dropped");
    // "stale" is not among the reasons given here. Such faults come from expectStale alone, which
    // is why they carry no history line.
    return std::nullopt;
}

void BlackBox::expectStale(qint64 wallMs, int dataTimeoutMs, const QString& what)
{
    // With wallMs 10000 and a timeout of 1000 the fault lies between 10900 and 12500. Its line
    // stays empty, which tells judge and judgeFault that there is no text to look for; its process
    // stays -1 until judge knows the starts.
    Fault f;
    f.wall = wallMs + dataTimeoutMs - 100;
    // Found at the recorder's next look, 200 ms apart; 1 s more for load.
    f.latestWall = wallMs + dataTimeoutMs + 1500;
    f.reason = "stale";
    f.what = what;
    m_stale.push_back(f);
}

void BlackBox::scan(qint64 wallMs, bool force)
{
    // A forced look comes after the bridge ended: nothing is on its way.
    const bool recheck = force || (m_recheckAt >= 0 && wallMs >= m_recheckAt);
    // Normal looks are 2 s apart, but a recheck that has come due passes this gate, so an
    // over-bound folder is looked at again after 200 ms and not after 2 s.
    if (m_folder.isEmpty() || (!force && !recheck && wallMs - m_lastScan < 2000))
        return;
    m_lastScan = wallMs;
    const QDir dir(m_folder);
    const QFileInfoList files = dir.entryInfoList({"*.pcapng"}, QDir::Files, QDir::Name);
    qint64 total = 0, newestSize = 0;
    QDateTime newest;
    for (const QFileInfo& f : files) {
        total += f.size();
        // On equal times the later name wins, since the list is sorted by name.
        if (!newest.isValid() || f.lastModified() >= newest) {
            newest = f.lastModified();
            newestSize = f.size();
        }
        // A name is looked at once. A file that is already in m_files is not read again, even if
        // its size has changed.
        if (m_files.find(f.fileName()) == m_files.end())
            look(f.fileName(), f.size(), wallMs);
    }
    // Replaced at each look, so the report shows what the last, forced scan found.
    m_partLeft = int(dir.entryList({".*.part"}, QDir::Files | QDir::Hidden).size());
    m_peak = std::max(m_peak, total);
    // The newest file is left out of the bound: with 1.5, 1.8 and 1.2 MiB, the last one newest,
    // the total is 4.5 MiB but only 3.3 MiB count against the 4.
    const qint64 beyond = total - newestSize;
    m_peakBeyondNewest = std::max(m_peakBeyondNewest, beyond);
    ++(*m_checks)["black box: folder within its bound"];
    if (beyond <= qint64(kKeepMiB) * kMiB) {
        // Back within the bound: a pending recheck is dropped, and the next excess gets its own
        // 200 ms.
        m_recheckAt = -1;
        return;
    }
    if (!recheck) {
        // The first sight of an excess only sets the time of the second look; a violation needs
        // both, unless the scan is forced.
        m_recheckAt = wallMs + 200;
        return;
    }
    // Cleared before reporting, so a folder that stays over its bound starts the same two looks
    // again and is reported repeatedly, not just once.
    m_recheckAt = -1;
    QStringList names;
    for (const QFileInfo& f : files)
        names << QString("%1 (%2)").arg(f.fileName(), mib(f.size()));
    m_violation("black box: folder within its bound",
                QString("Recordings holds %1 in %2 files, %3 besides the newest file, for 200 ms and more; "
                        "RecordingsKeepMiB=%4: %5")
                    .arg(mib(total)).arg(files.size()).arg(mib(beyond)).arg(kKeepMiB)
                    .arg(names.join(", ")),
                wallMs);
}

// A new file: read back, its mode, its fault lines; a hard link for tshark.
void BlackBox::look(const QString& name, qint64 size, qint64 wallMs)
{
    // The entry is made before anything is read. A file that vanishes first therefore stays known
    // with parsed false, and judgeFault gives its faults the benefit.
    File& file = m_files[name];
    file.size = size;
    const QString path = m_folder + "/" + name;
    struct stat st {};
    QFile in(path);
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !in.open(QIODevice::ReadOnly))
        return; // taken by the bound before it could be read
    QElapsedTimer took;
    took.start();
    const QByteArray bytes = in.readAll();
    in.close();
    ++(*m_checks)["black box: file reads back"];
    // Set once the bytes are in hand, also when parseCapture then refuses them; what went wrong is
    // kept in error.
    file.parsed = true;
    const pcapng::ParseResult r = pcapng::parseCapture(bytes.toStdString());
    // Only the first trouble is kept: a parse error hides lost bytes, and those hide a wrong mode.
    if (!r.ok)
        file.error = "pcapng::parseCapture: " + QString::fromStdString(r.error);
    else if (r.capture.lostBytes != 0 || r.capture.skippedPackets != 0)
        file.error = QString("pcapng::parseCapture: %1 bytes lost, %2 packets skipped")
                         .arg(r.capture.lostBytes).arg(r.capture.skippedPackets);
    else if ((st.st_mode & 0777) != 0640)
        file.error = QString("mode %1, not 640").arg(st.st_mode & 0777, 3, 8, QChar('0'));
    if (!file.error.isEmpty())
        m_violation("black box: file reads back", QString("%1 (%2): %3").arg(name, mib(size), file.error), wallMs);
    file.firstNs = std::numeric_limits<qint64>::max();
    for (const pcapng::Item& i : r.capture.items) {
        file.firstNs = std::min<qint64>(file.firstNs, i.ns);
        file.lastNs = std::max<qint64>(file.lastNs, i.ns);
    }
    for (const pcapng::Comment& c : r.capture.comments) {
        file.firstNs = std::min<qint64>(file.firstNs, c.ns);
        file.lastNs = std::max<qint64>(file.lastNs, c.ns);
        const QString text = QString::fromStdString(c.text);
        // Split at the first ": ", so "data: lost: no answer" gives the link "data" and the text
        // "lost: no answer", the two parts reasonOf expects.
        const int colon = text.indexOf(": ");
        if (colon > 0 && reasonOf(text.left(colon), text.mid(colon + 2)))
            file.faultLines.insert({qint64(c.ns / 1000000), c.text});
    }
    m_parseMs += took.elapsed();
    // The link keeps the file's content readable after the bridge deletes its own name for it.
    // Where linking fails or the hold is full, held stays empty and readInTshark can read the file
    // only while it is still in the folder.
    if (m_hold.isValid() && m_heldBytes + size <= kHoldBytes) {
        const QString held = m_hold.path() + "/" + name;
        if (::link(QFile::encodeName(path).constData(), QFile::encodeName(held).constData()) == 0) {
            file.held = held;
            m_heldBytes += size;
        }
    }
}

qint64 BlackBox::stopAfter(qint64 wall) const
{
    // The earliest stop at or after the given time, whatever the order of m_stops: of 100, 500 and
    // 300, the time 200 gives 300. -1 means that none followed.
    qint64 stop = -1;
    for (const qint64 s : m_stops) {
        if (s >= wall && (stop < 0 || s < stop))
            stop = s;
    }
    return stop;
}

// One pass sorts the history into starts, saved files and faults; the checks after it need all
// three complete. The counters add up and m_stale is not emptied, so a second call would count
// everything twice.
void BlackBox::judge(const std::vector<Line>& history)
{
    // An ending "(data-lost, 3 faults folded into it)" gives the reason and the count 3. With
    // "(data-lost)" the third capture is empty, which is read as one fault.
    static const QRegularExpression savedShape(
        R"(^recording saved: Recordings/(\S+) \(([a-z-]+)(?:, (\d+) faults folded into it)?\)$)");
    std::vector<qint64> starts; // of each bridge process, by its "started" line
    std::vector<Saved> saved;
    std::vector<Fault> faults;
    for (const Line& l : history) {
        if (l.link == "bridge" && l.text.startsWith("started")) {
            starts.push_back(l.wall);
            continue;
        }
        // An index into starts: lines after the second "started" belong to process 1. Before the
        // first one it is -1, and such faults are left out because judgeFault looks up the start
        // of their process.
        const int process = int(starts.size()) - 1;
        if (l.link == "bridge" && l.text.startsWith("recording failed")) {
            ++(*m_checks)["black box"];
            m_violation("black box", "a recording failed: " + l.text, l.wall);
            continue;
        }
        if (l.link == "bridge" && l.text.startsWith("recording saved")) {
            const QRegularExpressionMatch m = savedShape.match(l.text);
            ++(*m_checks)["black box"];
            static const QRegularExpression nameShape(R"(^\d{8}-\d{6}-([a-z-]+?)(-\d+)?\.pcapng$)");
            // The reason in the file's name must be the one in the parentheses. A number at the
            // name's end, as in "-data-lost-2.pcapng", is not part of the reason.
            const QRegularExpressionMatch n = nameShape.match(m.captured(1));
            if (!m.hasMatch() || !n.hasMatch() || n.captured(1) != m.captured(2)) {
                m_violation("black box", "a malformed line: " + l.text, l.wall);
                continue;
            }
            Saved s;
            s.wall = l.wall;
            s.name = m.captured(1);
            s.reason = m.captured(2);
            s.faults = m.captured(3).isEmpty() ? 1 : m.captured(3).toInt();
            s.process = process;
            saved.push_back(s);
            ++m_filesByReason[s.reason];
            // The whole count goes in, not just the extra faults: files counting 1, 3 and 2 add up
            // to 5 here.
            if (s.faults > 1)
                m_foldedByReason[s.reason] += s.faults;
            continue;
        }
        if (const std::optional<QString> reason = reasonOf(l.link, l.text); reason && process >= 0) {
            Fault f;
            f.wall = f.latestWall = l.wall;
            f.reason = *reason;
            // The same "link: text" form that look stores from a file's comments; judgeFault
            // compares the two literally.
            f.line = l.link + ": " + l.text;
            f.what = "\"" + l.link + " " + l.text + "\"";
            f.process = process;
            faults.push_back(f);
        }
    }
    for (Fault f : m_stale) {
        // The last start at or before the fault: with starts at 100 and 500, the time 600 gives
        // process 1 and the time 50 gives -1, which is skipped. This relies on the history being
        // oldest first.
        f.process = int(std::upper_bound(starts.begin(), starts.end(), f.wall) - starts.begin()) - 1;
        if (f.process >= 0)
            faults.push_back(f);
    }
    for (const Fault& f : faults) {
        ++m_faultsByReason[f.reason];
        judgeFault(f, saved, starts);
    }

    // The count a file gives is the number of faults it folds: per process
    // and reason, the files' counts add up to the fault lines before the
    // last file (those within its write may go either way) and no more than
    // all of them.
    std::map<std::pair<int, QString>, std::vector<const Saved*>> files;
    for (const Saved& s : saved) {
        // Stale faults have no history line to count and on-demand files come from no fault line,
        // so neither could add up.
        if (s.reason != "stale" && s.reason != "on-demand" && s.process >= 0)
            files[{s.process, s.reason}].push_back(&s);
    }
    for (const auto& [key, list] : files) {
        int counted = 0;
        for (const Saved* s : list)
            counted += s->faults;
        const qint64 last = list.back()->wall;
        int surely = 0, upToLast = 0;
        for (const Fault& f : faults) {
            if (f.process != key.first || f.reason != key.second || f.line.isEmpty())
                continue;
            // Fault lines at 10000, 30000 and 59500 with the last file at 60000 give surely 2 and
            // upToLast 3: a count of 2 or 3 passes, 1 or 4 does not.
            surely += f.wall < last - 1000;
            upToLast += f.wall <= last;
        }
        ++(*m_checks)["black box"];
        if (counted < surely || counted > upToLast)
            m_violation("black box",
                        QString("the %1 files of bridge start %2 count %3 fault(s); the history holds %4 such line(s) "
                                "before the last file, %5 of them more than 1 s before it")
                            .arg(key.second).arg(key.first + 1).arg(counted).arg(upToLast).arg(surely),
                        last);
    }

    // Files named in the history and gone: the bound deletes the oldest by
    // name, and only while the folder is over it.
    const QStringList present = QDir(m_folder).entryList({"*.pcapng"}, QDir::Files, QDir::Name);
    m_present = int(present.size());
    qint64 presentBytes = 0;
    for (const QString& name : present)
        presentBytes += QFileInfo(m_folder + "/" + name).size();
    QString newestGone;
    for (const Saved& s : saved) {
        if (present.contains(s.name))
            continue;
        ++(*m_checks)["black box: folder within its bound"];
        ++m_deletedByBound;
        // Names begin with the date and time, so comparing them as text compares their age. No
        // file that is gone may be newer than the oldest one left.
        if (!present.isEmpty() && s.name > present.first())
            m_violation("black box: folder within its bound",
                        QString("%1 is gone while the older %2 is still there").arg(s.name, present.first()), s.wall);
        newestGone = std::max(newestGone, s.name);
    }
    // The newest deleted file is put back in thought: with 2.5 MiB left, one of 1.0 MiB would have
    // fitted under 4 and should have stayed, one of 1.8 MiB had to go. A file the scans did not
    // see has no known size and is not judged.
    if (!newestGone.isEmpty()) {
        const auto it = m_files.find(newestGone);
        if (it != m_files.end() && presentBytes + it->second.size <= qint64(kKeepMiB) * kMiB)
            m_violation("black box: folder within its bound",
                        QString("%1 (%2) was deleted although the folder holds only %3 without it (bound %4 MiB)")
                            .arg(newestGone, mib(it->second.size), mib(presentBytes))
                            .arg(kKeepMiB),
                        -1);
    }
    for (const auto& [name, file] : m_files) {
        if (std::none_of(saved.begin(), saved.end(), [&](const Saved& s) { return s.name == name; }))
            ++m_unnamed; // written by a bridge stopped before it could say so
    }
}

void BlackBox::judgeFault(const Fault& f, const std::vector<Saved>& saved, const std::vector<qint64>& starts)
{
    ++(*m_checks)["black box"];
    // The latest a file may come and still count: a fault at 0 has until 65000, the full minute
    // for its reason plus the margin.
    const qint64 deadline = f.latestWall + kPerReasonMs + kMarginMs;
    std::vector<const Saved*> candidates;
    const Saved* before = nullptr;
    for (const Saved& s : saved) {
        if (s.process != f.process || s.reason != f.reason)
            continue;
        if (s.wall >= f.wall && s.wall <= deadline)
            candidates.push_back(&s);
        else if (s.wall < f.wall)
            before = &s;
    }
    if (!candidates.empty()) {
        // A stale fault has no line to find, so a file of its reason in time is enough.
        if (f.line.isEmpty())
            return;
        // The file tells of it: the fault's line is among its comments. A
        // file deleted before it was read is given the benefit.
        QStringList read;
        for (const Saved* s : candidates) {
            const auto it = m_files.find(s->name);
            if (it == m_files.end() || !it->second.parsed)
                return;
            const auto& lines = it->second.faultLines;
            // The file's time was cut down from nanoseconds and the history's comes in
            // milliseconds, so a neighbouring millisecond is accepted too.
            for (qint64 ms = f.wall - 1; ms <= f.wall + 1; ++ms) {
                if (lines.count({ms, f.line.toStdString()}))
                    return;
            }
            read << s->name;
        }
        m_violation("black box",
                    QString("%1 at %2: the %3 file(s) written after it (%4) do not hold its line")
                        .arg(f.what, when(f.wall), f.reason, read.join(", ")),
                    f.wall);
        return;
    }
    // None: due 5 s after it, or at the minute's end after the last file of
    // its reason. A bridge stopped before then is excused.
    qint64 due = f.latestWall + kAfterMs;
    // A file at 20000 and a fault at 50000: not due at 55000, but at 80000, when the minute of the
    // earlier file ends.
    if (before && f.latestWall - before->wall < kPerReasonMs)
        due = std::max(due, before->wall + kPerReasonMs);
    // Searched from the process's start, not from the fault: the first stop after a start is the
    // end of that process, as long as bridgeStopped is told of every end.
    const qint64 stop = stopAfter(starts[std::size_t(f.process)]);
    // Due at 55000, a bridge stopped at 56000 is excused, one stopped at 57000 is not.
    if (stop >= 0 && stop < due + kExcuseMs) {
        ++m_excusedByReason[f.reason];
        return;
    }
    m_violation("black box",
                QString("%1 at %2: no %3 recording saved by %4 (due by %5); the bridge ran until %6")
                    .arg(f.what, when(f.wall), f.reason, when(deadline), when(due),
                         stop < 0 ? QString("the end") : when(stop)),
                f.wall);
}

void BlackBox::readInTshark(const QString& dissector, qint64 budgetMs)
{
    const QString tshark = QStandardPaths::findExecutable("tshark");
    if (tshark.isEmpty()) {
        m_tsharkNote = "tshark is not installed: not read";
        return;
    }
    // The folder's files first, then the ones the bound took (kept by a
    // hard link), a reason at a time so that every reason is read early.
    const QStringList present = QDir(m_folder).entryList({"*.pcapng"}, QDir::Files, QDir::Name);
    std::deque<QString> order;
    // Backwards through the sorted names, so the newest recordings are read before the budget runs
    // out.
    for (auto it = present.rbegin(); it != present.rend(); ++it)
        order.push_back(m_folder + "/" + *it);
    std::map<QString, QStringList> gone; // by reason, newest first
    static const QRegularExpression reason(R"(^\d{8}-\d{6}-([a-z-]+?)(-\d+)?\.pcapng$)");
    for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
        if (!it->second.held.isEmpty() && !present.contains(it->first))
            gone[reason.match(it->first).captured(1)] << it->second.held;
    }
    // One file of each reason per round: with a2, a1 under one reason and b1 under another the
    // order becomes a2, b1, a1.
    for (bool more = true; more;) {
        more = false;
        for (auto& [r, list] : gone) {
            if (!list.isEmpty()) {
                order.push_back(list.takeFirst());
                more = true;
            }
        }
    }
    // Taken before the queue is emptied below; the report sets the files read against it.
    m_tsharkTotal = int(order.size());
    if (order.empty())
        return;
    QElapsedTimer clock;
    clock.start();
    struct Run {
        std::unique_ptr<QProcess> p;
        QString file;
        qint64 startedMs = 0;
    };
    // The start time is noted with the process, because each file's time limit runs from there and
    // not from the start of the whole reading.
    auto start = [&](const QString& file, const QStringList& args) {
        Run r {std::make_unique<QProcess>(), file, clock.elapsed()};
        r.p->start(tshark, QStringList {"-n", "-X", "lua_script:" + dissector, "-r", file} + args);
        return r;
    };
    // What tshark printed besides the usual word about running as root.
    auto errors = [](Run& r) {
        QStringList lines;
        for (const QString& line : QString::fromUtf8(r.p->readAllStandardError()).split('\n', Qt::SkipEmptyParts)) {
            if (!line.startsWith("Running as user"))
                lines << line;
        }
        // A crash or a non-zero exit is put first, so it survives when the text is cut to 300
        // characters.
        if (r.p->exitStatus() != QProcess::NormalExit || r.p->exitCode() != 0)
            lines.prepend(QString("exit status %1").arg(r.p->exitCode()));
        return lines.join(" | ");
    };
    {
        // The dissector must be there to judge anything: it names the packets.
        Run probe = start(order.front(), {"-Y", "ombrix_robot || lima || ombrix_values", "-T", "fields", "-e",
                                          "frame.number"});
        const bool done = probe.p->waitForFinished(kTsharkFileMs);
        // In the loop below, silence means a good file, and without the dissector every file could
        // be silent. So one file must first show a packet the dissector names. It stays in the
        // queue and is checked like the others.
        if (!done || QString::fromUtf8(probe.p->readAllStandardOutput()).trimmed().isEmpty()) {
            if (!done)
                probe.p->kill();
            m_violation("black box: reads in tshark",
                        QString("the dissector names no packet of %1: %2")
                            .arg(QFileInfo(order.front()).fileName(), done ? errors(probe) : QString("no end")),
                        -1);
            return;
        }
    }
    // Two at a time: the bridge has ended, the machine's two cores are free.
    std::vector<Run> running;
    while (!order.empty() || !running.empty()) {
        // The budget stops new starts; files already being read get 2 s more below.
        while (running.size() < 2 && !order.empty() && clock.elapsed() < budgetMs) {
            // Prints just the packets that are malformed or carry an error, so empty output is the
            // pass.
            running.push_back(start(order.front(), {"-Y", "_ws.malformed || _ws.expert.severity >= error"}));
            order.pop_front();
        }
        // Reached with files still queued once the budget is spent; the note at the end tells of
        // them.
        if (running.empty())
            break;
        // Also paces the loop: it waits up to 100 ms for the oldest process instead of spinning.
        running.front().p->waitForFinished(100);
        for (auto it = running.begin(); it != running.end();) {
            Run& r = *it;
            const QString name = QFileInfo(r.file).fileName();
            if (r.p->state() != QProcess::NotRunning) {
                const qint64 took = clock.elapsed() - r.startedMs;
                // Cut by the budget is not a fault of the file: it is counted in m_tsharkCut and
                // raises no violation, unlike the per-file limit below. A budget of 40000 cuts at
                // 42000.
                if (clock.elapsed() >= budgetMs + 2000) {
                    r.p->kill();
                    r.p->waitForFinished(2000);
                    it = running.erase(it);
                    ++m_tsharkCut;
                } else if (took > kTsharkFileMs) {
                    r.p->kill();
                    r.p->waitForFinished(2000);
                    ++m_tsharkRead;
                    m_violation("black box: reads in tshark",
                                QString("%1: tshark did not finish within %2 s").arg(name).arg(kTsharkFileMs / 1000), -1);
                    it = running.erase(it);
                } else {
                    ++it;
                }
                continue;
            }
            ++m_tsharkRead;
            ++(*m_checks)["black box: reads in tshark"];
            const QString out = QString::fromUtf8(r.p->readAllStandardOutput()).trimmed();
            const QString err = errors(r);
            // Both must be empty: a tshark that fails may print no packet and yet have read
            // nothing.
            if (!out.isEmpty() || !err.isEmpty())
                m_violation("black box: reads in tshark",
                            QString("%1: %2%3").arg(name, out.left(300).simplified(),
                                                    err.isEmpty() ? QString() : " (stderr: " + err.left(300) + ")"),
                            -1);
            it = running.erase(it);
        }
    }
    m_tsharkMs = clock.elapsed();
    if (!order.empty() || m_tsharkCut > 0)
        m_tsharkNote = QString("the %1 s budget ran out").arg(budgetMs / 1000);
}

QString BlackBox::report() const
{
    QString out = QString("## Black box\n\n%1; %2 file(s) saved, %3 read back while the run went, %4 gone to the "
                          "bound, %5 left at the end, %6 on disk without a history line (its bridge stopped before "
                          "it could say so)\n\n")
                      .arg(configLines().join(", "))
                      .arg(std::accumulate(m_filesByReason.begin(), m_filesByReason.end(), 0,
                                           [](int n, const auto& p) { return n + p.second; }))
                      .arg(std::count_if(m_files.begin(), m_files.end(), [](const auto& f) { return f.second.parsed; }))
                      .arg(m_deletedByBound).arg(m_present).arg(m_unnamed);
    out += "| reason | faults | files | faults in folded files | excused (bridge stopped first) |\n|---|---:|---:|---:|---:|\n";
    std::set<QString> reasons;
    // Both maps are needed: a reason may have faults but no file, when all were excused, or files
    // but no fault line, as on-demand ones do.
    for (const auto* m : {&m_faultsByReason, &m_filesByReason})
        for (const auto& p : *m)
            reasons.insert(p.first);
    // A reason missing from a map counts as 0, so each row has all its figures.
    auto get = [](const std::map<QString, int>& m, const QString& k) {
        const auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    };
    for (const QString& r : reasons)
        out += QString("| %1 | %2 | %3 | %4 | %5 |\n")
                   .arg(r)
                   .arg(get(m_faultsByReason, r)).arg(get(m_filesByReason, r))
                   .arg(get(m_foldedByReason, r)).arg(get(m_excusedByReason, r));
    out += QString("\nFolder: peak %1, at most %2 besides the newest file (bound %3 MiB); %4 unfinished "
                   "`.part` file(s) left at the end.\n")
               .arg(mib(m_peak), mib(m_peakBeyondNewest)).arg(kKeepMiB).arg(m_partLeft);
    out += QString("Read back while the run went: %1 ms in all. tshark: %2 of %3 file(s) read in %4 ms%5.\n")
               .arg(m_parseMs)
               .arg(m_tsharkRead).arg(m_tsharkTotal).arg(m_tsharkMs)
               .arg(m_tsharkNote.isEmpty() ? QString() : " (" + m_tsharkNote + ")");
    return out;
}

} // namespace chaos
