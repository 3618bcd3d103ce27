// One link's bytes for the black box: a ring of records (time, connection
// event or data piece) in memory allocated once. One thread writes, the
// loop that owns the link; the recorder's thread copies it out when a
// recording is made. The writer never waits: when the copy holds the ring,
// a record goes to a small side buffer of the writer's own and joins the
// ring at the next write (or is counted as lost when that is full too).
#pragma once

#include "pimutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RingRecord {
    enum Kind : std::uint8_t { Open, Data, Close, Reset };
    std::int64_t ns = 0;        // CLOCK_REALTIME
    Kind kind = Data;
    bool fromClient = false;    // Data: direction; Close/Reset: who ended it
    std::uint32_t connection = 0; // counts up with each Open of the link
    // Open: client address, client port, server address, server port.
    std::uint32_t clientAddress = 0, serverAddress = 0;
    std::uint16_t clientPort = 0, serverPort = 0;
    std::string bytes;          // Data only
    bool earlier = false;       // Open: made before the records given (no handshake to show)
};

class RecordRing
{
public:
    // capacity: bytes for the records (headers included); spill: the side
    // buffer for writes that meet a copy in progress.
    RecordRing(std::size_t capacity, std::size_t spill = 64 * 1024);

    // The owner's thread only. Never allocates, never waits.
    void open(std::int64_t ns, std::uint32_t clientAddress, std::uint16_t clientPort, std::uint32_t serverAddress,
              std::uint16_t serverPort);
    void data(std::int64_t ns, bool fromClient, const char* bytes, std::size_t size);
    void close(std::int64_t ns, bool byClient, bool reset);

    // Any other thread: the records not older than fromNs, oldest first.
    // The last Open before them is given too, so that a connection opened
    // long ago keeps its addresses. A writer stopped inside a write (a
    // stuck loop, a debugger) holds the ring: after waitMs the copy gives
    // up, empty, and says so in busy.
    std::vector<RingRecord> copy(std::int64_t fromNs, int waitMs = 200, bool* busy = nullptr);

    // Records dropped because the side buffer was full as well.
    std::uint64_t lost() const { return m_lost.load(std::memory_order_relaxed); }
    std::size_t capacity() const { return m_buffer.size(); }

private:
    struct Header {
        std::int64_t ns;
        std::uint32_t size; // payload bytes after the header
        std::uint32_t connection;
        std::uint8_t kind;
        std::uint8_t fromClient;
    };
    void put(const Header& h, const void* payload, std::size_t size);
    // Under m_mutex: appends, dropping the oldest records until it fits.
    void append(const Header& h, const void* payload, std::size_t size);
    void flushSpill();
    void readAt(std::size_t at, void* out, std::size_t size) const;
    void writeAt(std::size_t at, const void* in, std::size_t size);

    std::vector<char> m_buffer;
    std::size_t m_head = 0; // offset of the oldest record
    std::size_t m_used = 0;
    PiMutex m_mutex;
    // The writer's own.
    std::vector<char> m_spill;
    std::size_t m_spillUsed = 0;
    std::uint32_t m_connection = 0;
    // Under m_mutex: the last Open the ring dropped, for the connection
    // whose records outlived it.
    Header m_droppedOpen {};
    char m_droppedOpenPayload[12] = {};
    std::atomic<std::uint64_t> m_lost {0};
};
