/*
 * A sequence lock over two slots: publish() fills the slot not in use and then switches m_current,
 * while read() copies the current slot and keeps the copy only if its sequence number was even and
 * unchanged.
 */
#include "valuecopy.h"

#include <cstring>

namespace {

// Copies the bit pattern unchanged, without a numeric conversion.
std::uint64_t bitsOf(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double valueOf(std::uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

void ValueCopy::publish(const Record& record)
{
    // Relaxed is enough here, as only the writer changes m_current and the sequences.
    const int next = 1 - m_current.load(std::memory_order_relaxed);
    Slot& slot = m_slots[next];
    const std::uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);
    const robotframes::Values& v = record.values;
    const std::uint64_t words[kWords] = {bitsOf(v.x), bitsOf(v.z), bitsOf(v.width), bitsOf(v.zDiff), bitsOf(v.area),
                                         record.recognitionOk ? 1u : 0u};
    // Each word released, no fence: a reader that sees a new word sees the
    // odd sequence when it checks again. On x86 these are plain moves.
    for (int i = 0; i < kWords; ++i)
        slot.words[i].store(words[i], std::memory_order_release);
    // Even again, and released after the words: a slot goes from 4 through 5 to 6, and a reader
    // that loads 6 also sees the words stored before it.
    slot.sequence.store(sequence + 2, std::memory_order_release);
    m_current.store(next, std::memory_order_release);
}

std::optional<ValueCopy::Record> ValueCopy::read() const
{
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const Slot& slot = m_slots[m_current.load(std::memory_order_acquire)];
        const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
        if (before & 1u)
            continue; // being rewritten: readers have been sent to the other one
        std::uint64_t words[kWords];
        for (int i = 0; i < kWords; ++i)
            words[i] = slot.words[i].load(std::memory_order_acquire);
        // The acquire loads above keep this check after the copy. A reader that began at 4 and now
        // finds 5 or 6 drops its words and starts over from m_current.
        if (slot.sequence.load(std::memory_order_relaxed) != before)
            continue;
        Record r;
        r.values.x = valueOf(words[0]);
        r.values.z = valueOf(words[1]);
        r.values.width = valueOf(words[2]);
        r.values.zDiff = valueOf(words[3]);
        r.values.area = valueOf(words[4]);
        r.recognitionOk = words[5] != 0;
        return r;
    }
    return std::nullopt;
}
