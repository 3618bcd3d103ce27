#include "recordring.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {
constexpr std::size_t kHeaderSize = 24;
static_assert(sizeof(std::int64_t) + 2 * sizeof(std::uint32_t) + 2 <= kHeaderSize);
constexpr std::size_t kOpenSize = 12;
} // namespace

RecordRing::RecordRing(std::size_t capacity, std::size_t spill)
    : m_buffer(capacity)
    , m_spill(spill)
{
    // Touched now: no first-use page fault on a loop's path later.
    std::memset(m_buffer.data(), 0, m_buffer.size());
    std::memset(m_spill.data(), 0, m_spill.size());
}

void RecordRing::open(std::int64_t ns, std::uint32_t clientAddress, std::uint16_t clientPort,
                      std::uint32_t serverAddress, std::uint16_t serverPort)
{
    char payload[kOpenSize];
    std::memcpy(payload, &clientAddress, 4);
    std::memcpy(payload + 4, &serverAddress, 4);
    std::memcpy(payload + 8, &clientPort, 2);
    std::memcpy(payload + 10, &serverPort, 2);
    put({ns, kOpenSize, ++m_connection, RingRecord::Open, 0}, payload, kOpenSize);
}

void RecordRing::data(std::int64_t ns, bool fromClient, const char* bytes, std::size_t size)
{
    if (size == 0)
        return;
    put({ns, std::uint32_t(size), m_connection, RingRecord::Data, std::uint8_t(fromClient)}, bytes, size);
}

void RecordRing::close(std::int64_t ns, bool byClient, bool reset)
{
    put({ns, 0, m_connection, std::uint8_t(reset ? RingRecord::Reset : RingRecord::Close), std::uint8_t(byClient)},
        nullptr, 0);
}

void RecordRing::put(const Header& h, const void* payload, std::size_t size)
{
    if (kHeaderSize + size > m_buffer.size())
        return; // larger than the whole ring: nothing sensible to keep
    std::unique_lock<PiMutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A copy is under way: the side buffer keeps it for the next write.
        if (m_spillUsed + kHeaderSize + size > m_spill.size()) {
            m_lost.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::memcpy(m_spill.data() + m_spillUsed, &h, sizeof h);
        if (size)
            std::memcpy(m_spill.data() + m_spillUsed + kHeaderSize, payload, size);
        m_spillUsed += kHeaderSize + size;
        return;
    }
    flushSpill();
    append(h, payload, size);
}

void RecordRing::flushSpill()
{
    std::size_t at = 0;
    while (at < m_spillUsed) {
        Header h;
        std::memcpy(&h, m_spill.data() + at, sizeof h);
        append(h, m_spill.data() + at + kHeaderSize, h.size);
        at += kHeaderSize + h.size;
    }
    m_spillUsed = 0;
}

void RecordRing::append(const Header& h, const void* payload, std::size_t size)
{
    const std::size_t need = kHeaderSize + size;
    while (m_used + need > m_buffer.size()) {
        Header oldest;
        readAt(m_head, &oldest, sizeof oldest);
        if (oldest.kind == RingRecord::Open) {
            m_droppedOpen = oldest;
            readAt((m_head + kHeaderSize) % m_buffer.size(), m_droppedOpenPayload, kOpenSize);
        }
        const std::size_t drop = kHeaderSize + oldest.size;
        m_head = (m_head + drop) % m_buffer.size();
        m_used -= drop;
    }
    const std::size_t tail = (m_head + m_used) % m_buffer.size();
    char header[kHeaderSize] = {};
    std::memcpy(header, &h, sizeof h);
    writeAt(tail, header, kHeaderSize);
    if (size)
        writeAt((tail + kHeaderSize) % m_buffer.size(), payload, size);
    m_used += need;
}

void RecordRing::readAt(std::size_t at, void* out, std::size_t size) const
{
    // An empty ring copies into an empty vector, whose data() may be null.
    if (size == 0)
        return;
    const std::size_t first = std::min(size, m_buffer.size() - at);
    std::memcpy(out, m_buffer.data() + at, first);
    if (first < size)
        std::memcpy(static_cast<char*>(out) + first, m_buffer.data(), size - first);
}

void RecordRing::writeAt(std::size_t at, const void* in, std::size_t size)
{
    if (size == 0)
        return;
    const std::size_t first = std::min(size, m_buffer.size() - at);
    std::memcpy(m_buffer.data() + at, in, first);
    if (first < size)
        std::memcpy(m_buffer.data(), static_cast<const char*>(in) + first, size - first);
}

std::vector<RingRecord> RecordRing::copy(std::int64_t fromNs, int waitMs, bool* busy)
{
    // The ring is copied raw under the lock and decoded outside it: the
    // writer meets the lock for as short a time as possible.
    std::vector<char> raw;
    Header open {};
    char openPayload[kOpenSize] = {};
    {
        timespec until {};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += waitMs / 1000;
        until.tv_nsec += long(waitMs % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        if (pthread_mutex_timedlock(m_mutex.native_handle(), &until) != 0) {
            if (busy)
                *busy = true;
            return {};
        }
        std::lock_guard<PiMutex> lock(m_mutex, std::adopt_lock);
        raw.resize(m_used);
        readAt(m_head, raw.data(), m_used);
        open = m_droppedOpen;
        std::memcpy(openPayload, m_droppedOpenPayload, kOpenSize);
    }
    auto decodeOpen = [](const Header& h, const char* p) {
        RingRecord r;
        r.ns = h.ns;
        r.kind = RingRecord::Open;
        r.connection = h.connection;
        std::memcpy(&r.clientAddress, p, 4);
        std::memcpy(&r.serverAddress, p + 4, 4);
        std::memcpy(&r.clientPort, p + 8, 2);
        std::memcpy(&r.serverPort, p + 10, 2);
        return r;
    };
    // Connections count up, so the latest Open seen is the one of any
    // record that follows it; a connection that began before the window is
    // given its Open first, so that its addresses are known.
    std::vector<RingRecord> out;
    std::uint32_t opened = 0; // the connection whose Open went out
    bool openEnded = false;   // the latest Open's connection closed
    for (std::size_t at = 0; at + kHeaderSize <= raw.size();) {
        Header h;
        std::memcpy(&h, raw.data() + at, sizeof h);
        const char* payload = raw.data() + at + kHeaderSize;
        at += kHeaderSize + h.size;
        if (h.kind == RingRecord::Open) {
            open = h;
            std::memcpy(openPayload, payload, kOpenSize);
            openEnded = false;
        } else if (h.kind != RingRecord::Data && h.connection == open.connection) {
            openEnded = true;
        }
        if (h.ns < fromNs)
            continue;
        if (h.connection != opened && open.connection == h.connection && open.connection != 0) {
            opened = h.connection;
            RingRecord r = decodeOpen(open, openPayload);
            if (h.kind != RingRecord::Open) {
                r.ns = h.ns; // begun before the window
                r.earlier = true;
            }
            out.push_back(r);
        }
        if (h.kind == RingRecord::Open)
            continue;
        RingRecord r;
        r.ns = h.ns;
        r.kind = RingRecord::Kind(h.kind);
        r.fromClient = h.fromClient != 0;
        r.connection = h.connection;
        if (h.kind == RingRecord::Data)
            r.bytes.assign(payload, h.size);
        out.push_back(std::move(r));
    }
    // A connection open all through the window, quiet: it is there all the same.
    if (out.empty() && open.connection != 0 && !openEnded) {
        RingRecord r = decodeOpen(open, openPayload);
        r.earlier = r.ns < fromNs;
        r.ns = std::max(fromNs, r.ns);
        out.push_back(r);
    }
    return out;
}
