// The latest measured values with their recognition flag, for a reader that
// must never wait for the data loop: the robot's joint-data reply. One writer
// at a time (the holder of m_mutex1) stores each record in the slot that
// readers are not sent to, then sends them there. A reader copies without a
// lock and tries again only when the writer has meanwhile stored two more
// records; it never sees two records mixed, and a writer held up halfway
// (preempted by the reader itself, on one CPU) never holds the reader up.
#pragma once

#include "protocol/robotframes.h"

#include <atomic>
#include <cstdint>
#include <optional>

class ValueCopy
{
public:
    struct Record {
        robotframes::Values values;
        bool recognitionOk = false;
    };

    // The one writer at a time.
    void publish(const Record& record);
    // Any thread, no lock, no wait. Empty only when the writer stored
    // records back to back through every try, which a reader of higher
    // priority never meets: the caller then copies under the writers' lock.
    std::optional<Record> read() const;

private:
    static constexpr int kWords = 6;
    static constexpr int kTries = 16;
    // Each value as the bits of its double, so that every word is read and
    // written whole.
    struct Slot {
        std::atomic<std::uint32_t> sequence {0}; // odd while the slot is written
        std::atomic<std::uint64_t> words[kWords] {};
    };
    Slot m_slots[2];
    std::atomic<int> m_current {0}; // the slot readers are sent to
};
