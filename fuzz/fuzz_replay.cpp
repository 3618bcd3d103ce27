// The replay tools' plans from arbitrary bytes, as an operator may hand them
// any file: whatever the reader makes of it, the robot's plan and the sensor's
// plan hang together, each recorded reply weighs as identical to itself and
// a reply of another length as different, and playing a plan ends.
#include "fuzzcheck.h"
#include "replay.h"

#include <cstdint>
#include <limits>
#include <string>

namespace {

void checkRobotPlan(const replay::RobotPlan& plan)
{
    FUZZ_CHECK(plan.requests > 0 && plan.sessions > 0);
    std::size_t sends = 0;
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const replay::RobotStep& s = plan.steps[i];
        FUZZ_CHECK(s.atNs >= 0 && (i == 0 || s.atNs >= plan.steps[i - 1].atNs));
        FUZZ_CHECK(s.session < plan.sessions);
        if (s.action != replay::RobotStep::Action::Send)
            continue;
        ++sends;
        FUZZ_CHECK(!s.request.empty() && !replay::requestName(s.request).empty());
        const replay::ReplyCheck same = replay::checkReply(plan, i, s.reply);
        FUZZ_CHECK(same.verdict == replay::Verdict::Identical && same.detail.empty());
        FUZZ_CHECK(replay::checkReply(plan, i, s.reply + '\x82').verdict == replay::Verdict::Different);
        if (!s.reply.empty()) {
            FUZZ_CHECK(replay::checkReply(plan, i, s.reply.substr(1)).verdict == replay::Verdict::Different);
            std::string other = s.reply;
            other[other.size() / 2] = char(other[other.size() / 2] ^ 0x5A);
            const replay::ReplyCheck changed = replay::checkReply(plan, i, other, 0);
            FUZZ_CHECK(changed.verdict != replay::Verdict::Identical && !changed.detail.empty());
        }
    }
    FUZZ_CHECK(sends == plan.requests);
}

void checkSensorPlan(const replay::SensorPlan& plan)
{
    FUZZ_CHECK(plan.commandLink || plan.dataLink);
    FUZZ_CHECK(!plan.runs.empty());
    std::uint64_t bytes = 0;
    for (std::size_t r = 0; r < plan.runs.size(); ++r) {
        const replay::ValueRun& run = plan.runs[r];
        for (std::size_t i = 0; i < run.pieces.size(); ++i) {
            FUZZ_CHECK(run.pieces[i].atNs >= 0 && (i == 0 || run.pieces[i].atNs >= run.pieces[i - 1].atNs));
            FUZZ_CHECK(!run.pieces[i].bytes.empty() || run.pieces[i].endsConnection);
            bytes += run.pieces[i].bytes.size();
        }
        // A run plays through, every piece once.
        replay::StreamPlayer player(plan.runs);
        if (player.start(r, 0))
            FUZZ_CHECK(player.due(std::numeric_limits<std::int64_t>::max()).size() == run.pieces.size());
        FUZZ_CHECK(!player.playing());
    }
    FUZZ_CHECK(bytes == plan.valueBytes);

    replay::CommandReplay answers(plan);
    std::size_t recorded = 0;
    for (const auto& r : plan.replies) {
        FUZZ_CHECK(!r.second.empty());
        recorded += r.second.size();
        for (std::size_t i = 0; i <= r.second.size(); ++i) {
            const replay::CommandReplay::Answer a = answers.answer(r.first, false);
            FUZZ_CHECK(a.recorded && a.delayNs >= 0);
            FUZZ_CHECK(a.reply == r.second[std::min(i, r.second.size() - 1)].bytes);
        }
    }
    FUZZ_CHECK(recorded + plan.unanswered == plan.requests);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 16384)
        return 0;
    const pcapng::ParseResult r = pcapng::parseCapture(std::string(reinterpret_cast<const char*>(data), size));
    // The tools refuse a damaged file; what came before the fault must still
    // make sound plans.
    std::string error;
    replay::RobotPlan robot;
    if (replay::buildRobotPlan(r.capture, &robot, &error))
        checkRobotPlan(robot);
    else
        FUZZ_CHECK(!error.empty());
    replay::SensorPlan sensor;
    error.clear();
    if (replay::buildSensorPlan(r.capture, &sensor, &error))
        checkSensorPlan(sensor);
    else
        FUZZ_CHECK(!error.empty());
    return 0;
}
