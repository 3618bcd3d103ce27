// The measurement value stream from arbitrary bytes, as the data loop reads
// it: fed to an Assembler whole, cut at a position the input gives and in
// pieces whose sizes the input gives, it must hand over the same records,
// drop the same ones and leave the same values every time. The records go
// on into the robot's joint data reply and back out through the simulator's
// writer.
#include "fuzzcheck.h"
#include "protocol/robotframes.h"
#include "protocol/valuerecords.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

namespace {

bool same(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

// Items of text split at sep: one per separator, plus one for text after the
// last separator; none for empty text.
int itemCount(const std::string& text, char sep)
{
    if (text.empty())
        return 0;
    int count = 0;
    for (char c : text)
        count += c == sep;
    return count + (text.back() == sep ? 0 : 1);
}

void checkRecord(const valuerecords::Record& r, valuerecords::Measurement& m)
{
    const valuerecords::Measurement before = m;
    valuerecords::apply(r, m);
    for (int i = 0; i < 5; ++i)
        FUZZ_CHECK(same(m.value[i], r.has[i] ? r.value[i] : before.value[i]));
    // Fields are filled from the front: a field present means all before it are.
    for (int i = 1; i < 5; ++i)
        FUZZ_CHECK(!r.has[i] || r.has[i - 1]);
    const double z = m.value[valuerecords::Z];
    FUZZ_CHECK(m.recognitionOk == (r.statusOk && z != 0.0 && !std::isnan(z)));

    // The values go to the robot as they are, whatever they hold.
    const robotframes::Values v {m.value[0], m.value[1], m.value[2], m.value[3], m.value[4]};
    const auto reply = robotframes::jointDataReply(true, m.recognitionOk, v);
    robotframes::JointDataInfo info;
    FUZZ_CHECK(robotframes::decodeJointData(reply.data(), int(reply.size()), &info));
    FUZZ_CHECK(info.status == (m.recognitionOk ? 0x00 : 0x0C));
}

// The simulator's writer and the bridge's reader agree on every value.
void checkRoundTrip(const valuerecords::Measurement& m)
{
    const std::string text = valuerecords::formatRecord(m.recognitionOk ? 0 : 1, m.value[0], m.value[1], m.value[2],
                                                        m.value[3], m.value[4]);
    FUZZ_CHECK(!text.empty() && text.back() == ';');
    int records = 0;
    valuerecords::forEachRecord(text.data(), int(text.size()), [&](const valuerecords::Record& r) {
        ++records;
        FUZZ_CHECK(r.statusOk == m.recognitionOk);
        for (int i = 0; i < 5; ++i)
            FUZZ_CHECK(r.has[i] && same(r.value[i], m.value[i]));
    });
    FUZZ_CHECK(records == 1);
}

// What the Assembler did with the stream: records bit for bit, in order.
struct Trace {
    std::vector<std::string> records;
    int dropped = 0;
    valuerecords::Measurement end;

    void add(const valuerecords::Record& r)
    {
        std::string bytes(1, r.statusOk ? '1' : '0');
        for (int i = 0; i < 5; ++i) {
            bytes += r.has[i] ? 'v' : '-';
            if (r.has[i])
                bytes.append(reinterpret_cast<const char*>(&r.value[i]), sizeof r.value[i]);
        }
        records.push_back(bytes);
    }
    bool operator==(const Trace& o) const
    {
        if (records != o.records || dropped != o.dropped || end.recognitionOk != o.end.recognitionOk)
            return false;
        return std::memcmp(end.value, o.end.value, sizeof end.value) == 0;
    }
};

// Feeds [data, data + size) in pieces of the sizes next() gives, each piece
// exactly its size on the heap so that ASan sees any read past it.
template <typename Next>
Trace feedInPieces(valuerecords::Assembler& a, const std::uint8_t* data, std::size_t size, Next next)
{
    Trace t;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min(size - at, std::max<std::size_t>(1, next()));
        const std::vector<char> piece(data + at, data + at + n);
        at += n;
        const valuerecords::Assembler::Fed fed = a.feed(piece.data(), int(n), [&](const valuerecords::Record& r) {
            t.add(r);
            checkRecord(r, t.end);
        });
        FUZZ_CHECK(fed.records >= 0 && fed.dropped >= 0);
        FUZZ_CHECK(a.pendingBytes() >= 0 && a.pendingBytes() <= valuerecords::Assembler::kMaxRecordBytes);
        t.dropped += fed.dropped;
    }
    return t;
}

void checkAssembler(const std::uint8_t* data, std::size_t size)
{
    valuerecords::Assembler a;
    const Trace whole = feedInPieces(a, data, size, [size] { return size; });

    // Only a ';' ends a record, and a dropped one is longer than the bound.
    const auto separators = std::count(data, data + size, std::uint8_t(';'));
    FUZZ_CHECK(std::ptrdiff_t(whole.records.size()) <= separators);
    FUZZ_CHECK(std::size_t(whole.dropped) * (valuerecords::Assembler::kMaxRecordBytes + 1) <= size);

    // Cut in two where the input's first two bytes say.
    const std::size_t cut = size < 2 ? 0 : ((std::size_t(data[0]) << 8) | data[1]) % (size + 1);
    valuerecords::Assembler two;
    bool first = true;
    FUZZ_CHECK(feedInPieces(two, data, size, [&] {
        const std::size_t n = first ? cut : size;
        first = false;
        return n;
    }) == whole);

    // In pieces of 1 to 64 bytes, their sizes read from the input in turn.
    valuerecords::Assembler pieces;
    std::size_t k = 0;
    FUZZ_CHECK(feedInPieces(pieces, data, size, [&] { return std::size_t(1 + data[k++ % size] % 64); }) == whole);

    // After a reset nothing of the stream before it is left.
    a.reset();
    FUZZ_CHECK(a.pendingBytes() == 0);
    FUZZ_CHECK(feedInPieces(a, data, size, [size] { return size; }) == whole);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    // Exactly size bytes on the heap, so ASan sees any read past the block.
    const std::vector<char> block(data, data + size);
    const char* buff = block.empty() ? nullptr : block.data();

    valuerecords::Measurement m;
    int records = 0;
    valuerecords::forEachRecord(buff, int(size), [&](const valuerecords::Record& r) {
        ++records;
        checkRecord(r, m);
    });
    FUZZ_CHECK(records == itemCount(std::string(block.begin(), block.end()), ';'));
    checkRoundTrip(m);
    checkAssembler(data, size);
    return 0;
}
