// The black box reader from arbitrary bytes, as a replay tool feeds it any
// file an operator hands over: it must give a capture whose items hang
// together as TCP allows, or a reason, and never read outside the input.
// What it reads, written again and read back, is the same capture.
#include "fuzzcheck.h"
#include "protocol/pcapng.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using pcapng::Capture;
using pcapng::Item;
using pcapng::Kind;

// Per connection: Open only first, nothing after Reset, one Close per side
// and no data from a side after it; data has bytes, the rest none.
void checkItems(const Capture& c, std::size_t inputSize)
{
    std::vector<std::size_t> count(c.connections.size(), 0);
    std::vector<bool> wasReset(c.connections.size(), false);
    std::set<std::pair<std::size_t, int>> closedSides;
    std::size_t dataBytes = 0;
    for (const Item& i : c.items) {
        FUZZ_CHECK(i.connection < c.connections.size());
        FUZZ_CHECK(!wasReset[i.connection]);
        FUZZ_CHECK(i.kind != Kind::Open || count[i.connection] == 0);
        FUZZ_CHECK((i.kind == Kind::Data) == !i.bytes.empty());
        const std::pair<std::size_t, int> side(i.connection, int(i.from));
        if (i.kind == Kind::Data || i.kind == Kind::Close)
            FUZZ_CHECK(closedSides.count(side) == 0);
        if (i.kind == Kind::Close)
            closedSides.insert(side);
        if (i.kind == Kind::Reset)
            wasReset[i.connection] = true;
        ++count[i.connection];
        dataBytes += i.bytes.size();
    }
    // Every connection is there for an item of its own.
    for (std::size_t n : count)
        FUZZ_CHECK(n > 0);
    // Retransmitted bytes are dropped, never copied twice.
    FUZZ_CHECK(dataBytes <= inputSize);
}

bool sameItems(const Capture& a, const Capture& b)
{
    if (a.connections.size() != b.connections.size() || a.items.size() != b.items.size())
        return false;
    for (std::size_t i = 0; i < a.connections.size(); ++i) {
        const pcapng::Connection &x = a.connections[i], &y = b.connections[i];
        if (x.client != y.client || x.server != y.server || x.link != y.link)
            return false;
    }
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        const Item &x = a.items[i], &y = b.items[i];
        if (x.kind != y.kind || x.ns != y.ns || x.connection != y.connection || x.from != y.from
            || x.bytes != y.bytes)
            return false;
    }
    return true;
}

bool sameComments(const Capture& a, const Capture& b)
{
    if (a.comments.size() != b.comments.size())
        return false;
    for (std::size_t i = 0; i < a.comments.size(); ++i) {
        if (a.comments[i].ns != b.comments[i].ns || a.comments[i].text != b.comments[i].text)
            return false;
    }
    return true;
}

bool inTimeOrder(const Capture& c)
{
    for (std::size_t i = 1; i < c.items.size(); ++i) {
        if (c.items[i].ns < c.items[i - 1].ns)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 16384)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const pcapng::ParseResult r = pcapng::parseCapture(input);
    FUZZ_CHECK(r.ok == r.error.empty());
    checkItems(r.capture, size);

    // Whatever was read, fault or not, writes as a file that reads back.
    const std::string again = pcapng::writeCapture(r.capture);
    const pcapng::ParseResult back = pcapng::parseCapture(again);
    FUZZ_CHECK(back.ok);
    FUZZ_CHECK(back.capture.skippedPackets == 0);
    FUZZ_CHECK(back.capture.application == r.capture.application);
    FUZZ_CHECK(back.capture.settings == r.capture.settings);
    FUZZ_CHECK(sameComments(back.capture, r.capture));
    checkItems(back.capture, again.size());
    // Read in time order, as the recorder hands its items over, it reads back
    // the same and whole. (Out of order, e.g. data behind a hole that came
    // late with its own time, the writer sorts, and two connections between
    // the same ports may then overlap.)
    if (inTimeOrder(r.capture)) {
        FUZZ_CHECK(back.capture.lostBytes == 0);
        FUZZ_CHECK(sameItems(back.capture, r.capture));
    }
    return 0;
}
