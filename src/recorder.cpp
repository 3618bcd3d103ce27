/*
 * Keeps the recent traffic of three links in memory, with the history lines beside it, and writes
 * both to a pcapng file when a fault shows up or a caller asks. The link loops put stamped records
 * into one ring per link, and history lines go into a bounded list and are also scanned for fault
 * texts. Faults are only counted and demands only queued where they arise; a signal then wakes the
 * recorder thread, which does the file work. There, write() copies the window out of the rings and
 * the list, capture() turns it into connections and items, and old files are removed to stay
 * within the size bound.
 */
#include "recorder.h"

#include "protocol/pcapng.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest sleep of the recorder thread. Staleness and due times raise no signal, so they are
// noticed up to this much late.
constexpr int kLookMs = 200;
// The links by Recorder::Link, as the files and their comments name them.
const char* const kLinkNames[3] = {"robot", "command", "data"};
// History lines kept for the comments: the window and a margin.
constexpr std::size_t kMostLines = 20000;
constexpr std::int64_t kNsPerSecond = 1000000000;

// Spacing and due times use this clock, so a step of the wall clock cannot shift them. Its values
// must not be mixed with those of nowNs(), which counts from another origin.
std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "20261217-093412": local time, as the operator's clock shows it.
std::string fileTime(std::int64_t ns)
{
    // The division drops the fraction, so two files of one reason within the same second get the
    // same base name; write() tells them apart by a number.
    const std::time_t seconds = std::time_t(ns / kNsPerSecond);
    std::tm local {};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

bool startsWith(const std::string& text, const char* prefix)
{
    // With position 0 the only match rfind can find is at the very start, so the rest of the text
    // is not searched.
    return text.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& text, const char* suffix)
{
    const std::size_t n = std::strlen(suffix);
    // The size test must come first: for a text shorter than the suffix the subtraction would wrap
    // round and compare would throw.
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

} // namespace

int Recorder::afterFaultMs(Reason reason)
{
    // A withheld ping means a service manager may end the bridge any
    // moment: that file is written at once.
    return reason == Reason::Watchdog ? 0 : kAfterFaultMs;
}

// The names become part of the file name as well as of history lines, so they must hold no slash.
const char* Recorder::reasonName(Reason reason)
{
    switch (reason) {
    case Reason::CommandLost:
        return "command-lost";
    case Reason::DataLost:
        return "data-lost";
    case Reason::Refused:
        return "refused";
    case Reason::Stale:
        return "stale";
    case Reason::RobotDropped:
        return "robot-dropped";
    case Reason::Watchdog:
        return "watchdog";
    case Reason::OnDemand:
        return "on-demand";
    }
    return "fault";
}

// Matches the exact wording of history lines, so rewording one at its source silently ends its
// recordings. Stale and OnDemand do not come from here: run() and saveNow() raise them. The
// recorder's own "recording saved: " and "recording failed: " lines match no prefix, so a
// recording cannot trigger another.
std::optional<Recorder::Reason> Recorder::faultOf(const std::string& link, const std::string& text)
{
    if (link == "command" && startsWith(text, "lost: "))
        return Reason::CommandLost;
    if (link == "data" && startsWith(text, "lost: "))
        return Reason::DataLost;
    if (link == "command" && startsWith(text, "refused: "))
        return Reason::Refused;
    if (link == "bridge" && startsWith(text, "watchdog ping withheld"))
        return Reason::Watchdog;
    // The robot's connection ended by a fault: reset, keep-alive, or a
    // robot that stopped reading; a robot that closed is no fault.
    if (link == "robot" && startsWith(text, "disconnected ")
        && (endsWith(text, ": receive failed") || endsWith(text, ": no answer to keep-alive")
            || endsWith(text, ": robot stopped reading its replies") || endsWith(text, ": send failed")))
        return Reason::RobotDropped;
    return std::nullopt;
}

std::int64_t Recorder::nowNs()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

Recorder::Recorder(Config config)
    : m_config(std::move(config))
{
    if (!on())
        return;
    // The value stream is by far the busiest link.
    const auto total = std::size_t(std::max<std::int64_t>(m_config.maxBytes, 256 * 1024));
    // Robot gets 1/8, command 1/16, and data what is left, so rounding loses nothing. At the least
    // total of 262144 bytes that is 32768, 16384 and 212992. When the recorder is off the rings
    // stay null, which is what opened(), bytes() and closed() test.
    m_rings[Robot] = std::make_unique<RecordRing>(total / 8);
    m_rings[Command] = std::make_unique<RecordRing>(total / 16);
    m_rings[Data] = std::make_unique<RecordRing>(total - total / 8 - total / 16);
}

Recorder::~Recorder()
{
    // The thread uses this object's members and must have ended before they go; destroying a
    // joinable std::thread would also terminate the process.
    stop();
}

void Recorder::start(Hooks hooks)
{
    if (!on() || m_thread.joinable())
        return;
    // Set before the thread exists, because run() reads the hooks without a lock.
    m_hooks = std::move(hooks);
    m_thread = std::thread([this] { run(); });
}

void Recorder::stop()
{
    if (!m_thread.joinable())
        return;
    // Set before the signal, so that the woken loop sees it and leaves without serving another
    // round.
    m_exit = true;
    m_wake.signal();
    m_thread.join();
}

void Recorder::opened(Link link, std::uint32_t clientAddress, std::uint16_t clientPort, std::uint32_t serverAddress,
                      std::uint16_t serverPort)
{
    if (m_rings[link])
        m_rings[link]->open(nowNs(), clientAddress, clientPort, serverAddress, serverPort);
}

void Recorder::bytes(Link link, bool fromClient, const char* data, std::size_t size)
{
    if (m_rings[link])
        m_rings[link]->data(nowNs(), fromClient, data, size);
}

void Recorder::closed(Link link, bool byClient, bool reset)
{
    if (m_rings[link])
        m_rings[link]->close(nowNs(), byClient, reset);
}

void Recorder::historyLine(const timespec& when, const char* link, const std::string& text)
{
    if (!on())
        return;
    const std::int64_t ns = std::int64_t(when.tv_sec) * kNsPerSecond + when.tv_nsec;
    {
        std::lock_guard<PiMutex> lock(m_linesMutex);
        m_lines.emplace_back(ns, std::string(link) + ": " + text);
        // A fault may wait up to kPerReasonMs for its file, which still reaches back the full
        // window before that fault; the spacing is doubled as margin. With a 60 s window and a
        // spacing of 60000 ms, lines are kept for 180 s, measured from the line just added.
        const std::int64_t oldest = ns - std::int64_t(m_config.seconds + 2 * kPerReasonMs / 1000) * kNsPerSecond;
        while (!m_lines.empty() && (m_lines.size() > kMostLines || m_lines.front().first < oldest))
            m_lines.pop_front();
    }
    if (const std::optional<Reason> reason = faultOf(link, text))
        fault(*reason);
}

void Recorder::fault(Reason reason)
{
    // Relaxed order is enough, as the count carries no other data with it. The recorder thread
    // takes it by exchange, so a fault falls into this round or the next and is not lost.
    m_faults[int(reason)].fetch_add(1, std::memory_order_relaxed);
    m_wake.signal();
}

// When the recorder is off, done runs at once on the caller's thread; otherwise it runs later on
// the recorder thread, with a path or an error.
void Recorder::saveNow(Done done)
{
    if (!on()) {
        done({}, "the black box is off (RecorderSeconds=0)");
        return;
    }
    {
        std::lock_guard<PiMutex> lock(m_demandMutex);
        m_demands.push_back(std::move(done));
    }
    m_wake.signal();
}

bool Recorder::firstRefusalOf(unsigned uid)
{
    if (std::find(m_refusedUsers.begin(), m_refusedUsers.end(), uid) != m_refusedUsers.end())
        return false;
    // The list stops growing at 64 users; one that no longer fits is not remembered and gets true
    // on each call.
    if (m_refusedUsers.size() < 64)
        m_refusedUsers.push_back(uid);
    return true;
}

void Recorder::run()
{
    pthread_setname_np(pthread_self(), "recorder");
    while (!m_exit) {
        pollfd p {m_wake.fd(), POLLIN, 0};
        ::poll(&p, 1, kLookMs);
        // Cleared before the counts and demands are looked at: a signal that comes during the
        // round then stays set and ends the next poll at once. Cleared afterwards, it could be
        // wiped with its work unserved.
        m_wake.clear();
        if (m_exit)
            break;
        const std::int64_t now = steadyMs();
        const bool stale = m_hooks.stale && m_hooks.stale();
        if (stale && !m_wasStale)
            fault(Reason::Stale);
        // Only the change from fresh to stale counts as a fault, so a long silence gives one and
        // not one per round.
        m_wasStale = stale;
        serveDemand(now);
        serveFaults(now);
    }
    // A caller still waiting is told, not left hanging.
    std::vector<Done> left;
    {
        std::lock_guard<PiMutex> lock(m_demandMutex);
        left.swap(m_demands);
    }
    for (Done& done : left)
        done({}, "the bridge is stopping");
}

void Recorder::serveDemand(std::int64_t nowMs)
{
    std::vector<Done> demands;
    {
        std::lock_guard<PiMutex> lock(m_demandMutex);
        // Taken out under the lock and answered after it is released, so neither the file writing
        // nor a callback holds up saveNow().
        demands.swap(m_demands);
    }
    if (demands.empty())
        return;
    // Demands that come within kOnDemandMs of the last saved file are answered with that file's
    // path. A failed write leaves both remembered values alone, so the next demand tries again.
    std::string path = m_lastDemandPath;
    std::string error;
    if (path.empty() || m_lastDemandMs < 0 || nowMs - m_lastDemandMs >= kOnDemandMs) {
        path = write(Reason::OnDemand, 0, nowNs() - std::int64_t(m_config.seconds) * kNsPerSecond, &error);
        if (!path.empty()) {
            m_lastDemandMs = nowMs;
            m_lastDemandPath = path;
        }
    }
    for (Done& done : demands)
        done(path, error);
}

void Recorder::serveFaults(std::int64_t nowMs)
{
    for (int r = 0; r < kReasons; ++r) {
        if (Reason(r) == Reason::OnDemand)
            continue;
        Slot& s = m_slots[r];
        // Reads and zeroes in one step, so a fault counted in between is not wiped.
        const std::uint32_t n = m_faults[r].exchange(0, std::memory_order_relaxed);
        if (n > 0 && !s.pending) {
            // The seconds before the first fault, and 5 s after it; within a
            // minute of the last file, the faults wait for the minute's end
            // and are folded into one file.
            s.pending = true;
            s.faults = int(n);
            s.firstFaultNs = nowNs();
            // A negative lastFileMs means no file yet. With a spacing of 60000 ms, a delay of 5000
            // and the last file at 100000, a fault at 130000 is due at 160000, while one at 170000
            // is due at 175000.
            s.dueMs = s.lastFileMs < 0 || nowMs - s.lastFileMs >= kPerReasonMs ? nowMs + afterFaultMs(Reason(r))
                                                                               : s.lastFileMs + kPerReasonMs;
        } else if (n > 0) {
            // Later faults only raise the count. Due time and window start stay with the first, so
            // a steady run of faults cannot put the file off.
            s.faults += int(n);
        }
        if (s.pending && nowMs >= s.dueMs) {
            std::string error;
            write(Reason(r), s.faults, s.firstFaultNs - std::int64_t(m_config.seconds) * kNsPerSecond, &error);
            s.pending = false;
            // Set after a failed write too, so a failing disk is tried again only after the
            // spacing. The error text is not needed here, since write() reports through the
            // history hook.
            s.lastFileMs = nowMs;
        }
    }
}

pcapng::Capture Recorder::capture(const std::vector<RingRecord> (&links)[3],
                                  const std::vector<std::pair<std::int64_t, std::string>>& lines, std::int64_t toNs,
                                  const std::string& application, const std::string& settings)
{
    pcapng::Capture c;
    c.application = application;
    c.settings = settings;
    // Per capture connection: reset, client closed, server closed. The
    // links record what their sockets saw, so a failure can be told twice
    // (the peer's reset, then our close): TCP's order keeps the first.
    std::vector<std::array<bool, 3>> ended;
    for (int l = 0; l < 3; ++l) {
        // A fresh map for each link keeps equal connection numbers of two rings apart, while the
        // positions it gives run on through all links.
        std::map<std::uint32_t, std::size_t> index; // the ring's connection -> the capture's
        for (const RingRecord& r : links[l]) {
            if (r.ns > toNs)
                continue;
            if (r.kind == RingRecord::Open) {
                // The size before the push is the new connection's position, in c.connections and
                // in ended alike; the two must grow together.
                index[r.connection] = c.connections.size();
                ended.push_back({false, false, false});
                c.connections.push_back({{r.clientAddress, r.clientPort}, {r.serverAddress, r.serverPort}, kLinkNames[l]});
                // One begun before the window starts with its data.
                if (!r.earlier)
                    c.items.push_back({pcapng::Kind::Open, r.ns, index[r.connection], pcapng::Side::Client, {}});
                continue;
            }
            const auto found = index.find(r.connection);
            if (found == index.end())
                continue; // its addresses are gone with the ring's oldest records
            std::array<bool, 3>& e = ended[found->second];
            const int side = r.fromClient ? 1 : 2;
            // After a reset nothing more of the connection is taken. After one side's close, that
            // side's data and further closes are skipped, but the other side may still send and a
            // reset still counts.
            if (e[0] || (r.kind != RingRecord::Reset && e[side]))
                continue;
            if (r.kind == RingRecord::Reset)
                e[0] = true;
            else if (r.kind == RingRecord::Close)
                e[side] = true;
            pcapng::Item item;
            item.kind = r.kind == RingRecord::Data ? pcapng::Kind::Data
                : r.kind == RingRecord::Close      ? pcapng::Kind::Close
                                                   : pcapng::Kind::Reset;
            item.ns = r.ns;
            item.connection = found->second;
            item.from = r.fromClient ? pcapng::Side::Client : pcapng::Side::Server;
            item.bytes = r.bytes;
            c.items.push_back(std::move(item));
        }
    }
    for (const auto& [ns, text] : lines) {
        // The bound is inclusive because write() stamps its own notes with exactly toNs.
        if (ns <= toNs)
            c.comments.push_back({ns, text});
    }
    return c;
}

std::string Recorder::write(Reason reason, int faults, std::int64_t fromNs, std::string* error)
{
    // Taken before the copying, so what arrives meanwhile is cut off by capture() at the same
    // moment for each link.
    const std::int64_t toNs = nowNs();
    std::vector<RingRecord> links[3];
    std::string busyLinks;
    for (int l = 0; l < 3; ++l) {
        bool busy = false;
        // The ring exists here: only the recorder thread gets this far, and start() creates it
        // only when the recorder is on. A busy ring does not stop the recording; its link is named
        // in a comment instead.
        links[l] = m_rings[l]->copy(fromNs, 200, &busy);
        if (busy)
            busyLinks += std::string(busyLinks.empty() ? "" : ", ") + kLinkNames[l];
    }
    std::vector<std::pair<std::int64_t, std::string>> lines;
    {
        std::lock_guard<PiMutex> lock(m_linesMutex);
        for (const auto& line : m_lines) {
            if (line.first >= fromNs)
                lines.push_back(line);
        }
    }
    if (!busyLinks.empty())
        lines.emplace_back(toNs, "bridge: not in this recording: the " + busyLinks
                                     + " link (its loop is stuck inside a write)");
    if (faults > 1)
        lines.emplace_back(toNs, "bridge: " + std::to_string(faults) + " faults (" + reasonName(reason)
                                     + ") folded into this recording");
    const std::string bytes = pcapng::writeCapture(capture(links, lines, toNs, m_config.application, m_config.settings));

    // Written under a hidden name and renamed: a file of that name is whole.
    QDir().mkpath(m_config.folder);
    const std::string base = fileTime(toNs) + "-" + reasonName(reason);
    std::string name = base + ".pcapng";
    for (int i = 2; QFileInfo::exists(m_config.folder + "/" + QString::fromStdString(name)) && i < 100; ++i)
        name = base + "-" + std::to_string(i) + ".pcapng";
    // In the same folder, so the rename stays within one file system. The ending also keeps an
    // unfinished file out of the *.pcapng list in keepWithinBound().
    const QByteArray part = QFile::encodeName(m_config.folder + "/." + QString::fromStdString(name) + ".part");
    const QByteArray final = QFile::encodeName(m_config.folder + "/" + QString::fromStdString(name));
    const std::string shown = QDir(m_config.folder).dirName().toStdString() + "/" + name;

    int failure = 0;
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) {
        failure = errno;
    } else {
        ::fchmod(fd, 0640); // whatever the umask says
        std::size_t at = 0;
        // One write may take only part of the bytes, so the loop goes on from where it stopped.
        while (at < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A return of 0 sets no errno, so it is reported as a full disk.
                failure = n < 0 ? errno : ENOSPC;
                break;
            }
            at += std::size_t(n);
        }
        // Closing can report a write error late, so it comes before the rename; an earlier failure
        // keeps its own error number.
        if (::close(fd) != 0 && failure == 0)
            failure = errno;
        if (failure == 0 && ::rename(part.constData(), final.constData()) != 0)
            failure = errno;
        if (failure != 0)
            ::unlink(part.constData());
    }
    if (failure != 0) {
        *error = "recording failed: " + shown + " (" + reasonName(reason) + "): " + std::strerror(failure);
        // Once per spell: a full disk must not fill the history as well.
        if (!m_failing && m_hooks.history)
            m_hooks.history(*error, true);
        m_failing = true;
        return {};
    }
    // Ends the spell, so the next failure is told in the history again.
    m_failing = false;
    keepWithinBound(QString::fromStdString(name));
    if (m_hooks.history)
        m_hooks.history("recording saved: " + shown + " (" + reasonName(reason)
                            + (faults > 1 ? ", " + std::to_string(faults) + " faults folded into it" : std::string())
                            + ")",
                        false);
    return shown;
}

void Recorder::keepWithinBound(const QString& justWritten)
{
    // Names begin with the time: by name is oldest first.
    QDir dir(m_config.folder);
    const QFileInfoList files = dir.entryInfoList({"*.pcapng"}, QDir::Files, QDir::Name);
    qint64 total = 0;
    for (const QFileInfo& f : files)
        total += f.size();
    for (const QFileInfo& f : files) {
        // With keepBytes 100 and files of 40, 40 and a new one of 50, the total of 130 falls to 90
        // after the oldest goes, and the rest stay. The new file is kept even when it alone is
        // over the bound.
        if (total <= m_config.keepBytes)
            break;
        if (f.fileName() == justWritten)
            continue;
        // Only a removal that worked lowers the total; otherwise the next file is tried in its
        // place.
        if (QFile::remove(f.filePath()))
            total -= f.size();
    }
}
