// The measurement value stream from arbitrary bytes: one received block is
// split into records, each applied to the shared values, which then go into
// the robot's joint data reply and back out through the simulator's writer.
#include "fuzzcheck.h"
#include "protocol/robotframes.h"
#include "protocol/valuerecords.h"

#include <cmath>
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
    return 0;
}
