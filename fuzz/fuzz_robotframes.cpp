// Robot frames from arbitrary bytes: the first four as a request head, the
// same bytes as a reply for the robot-side decoders, the rest as link state
// and raw doubles for the reply builders.
#include "fuzzcheck.h"
#include "protocol/robotframes.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace robotframes;

namespace {

void checkRecognition(const Head& head)
{
    const Request kind = recognise(head);
    if (kind == Request::Unknown) {
        FUZZ_CHECK(replyLength(kind) == 0);
        return;
    }
    // The robot-side builder makes a head that reads back as the same request
    // and, for a program switch, the same program.
    const int program = programFromByte(head[3]);
    FUZZ_CHECK(program >= -128 && program <= 127);
    FUZZ_CHECK(std::uint8_t(program & 0xFF) == head[3]);
    const Head again = requestFrame(kind, program);
    FUZZ_CHECK(recognise(again) == kind);
    if (kind == Request::SetJointId)
        FUZZ_CHECK(programFromByte(again[3]) == program);
    const int length = replyLength(kind);
    FUZZ_CHECK(length == 1 || length == 4 || length == 14);
}

void checkDecoders(const std::uint8_t* data, int len)
{
    // Exactly len bytes on the heap: ASan reports any read past them.
    std::vector<std::uint8_t> bytes(data, data + len);
    const std::uint8_t* p = bytes.empty() ? nullptr : bytes.data();
    StatusInfo status;
    if (decodeStatus(p, len, &status)) {
        FUZZ_CHECK(len >= 4 && p[0] == kReplyCode);
        FUZZ_CHECK(status.error == p[1] && status.stateBits == p[2] && status.laserByte == p[3]);
    }
    JointDataInfo joint;
    if (decodeJointData(p, len, &joint)) {
        FUZZ_CHECK(len >= 14 && p[0] == kReplyCode);
        for (int i = 0; i < 5; ++i)
            FUZZ_CHECK(std::uint16_t(joint.scaled[std::size_t(i)]) == std::uint16_t((p[4 + 2 * i] << 8) | p[5 + 2 * i]));
    }
}

// Each byte becomes one token: its signed value widened to int, in hex.
void checkHexDump(const std::uint8_t* data, int len)
{
    const std::vector<char> bytes(data, data + len);
    const std::string text = hexDump(bytes.empty() ? nullptr : bytes.data(), len);
    const char* cursor = text.c_str();
    for (int i = 0; i < len; ++i) {
        char* end = nullptr;
        const unsigned long token = std::strtoul(cursor, &end, 16);
        FUZZ_CHECK(end != cursor && *end == ' ');
        FUZZ_CHECK(token == static_cast<unsigned int>(int(static_cast<signed char>(data[i]))));
        cursor = end + 1;
    }
    FUZZ_CHECK(*cursor == '\0');
}

void checkReplies(const std::uint8_t* data, std::size_t size)
{
    LinkState state;
    const std::uint8_t flags = size > 4 ? data[4] : 0;
    state.ombrixOk = flags & 0x01;
    state.error = flags & 0x02;
    state.laserOn = flags & 0x04;
    const bool recognitionOk = flags & 0x08;

    const auto status = statusReply(state);
    FUZZ_CHECK(int(status.size()) == replyLength(Request::Status));
    StatusInfo info;
    FUZZ_CHECK(decodeStatus(status.data(), int(status.size()), &info));
    FUZZ_CHECK(info.ready() == state.ombrixOk && info.laserOn() == state.laserOn);
    FUZZ_CHECK(info.error == errorByte(state));
    FUZZ_CHECK((info.error == 0) == (state.ombrixOk && !state.error));

    const int program = size > 5 ? programFromByte(data[5]) : 0;
    const auto jointId = jointIdReply(state, program);
    FUZZ_CHECK(int(jointId.size()) == replyLength(Request::JointId));
    FUZZ_CHECK(jointId[0] == kReplyCode && programFromByte(jointId[3]) == program);

    // Whatever doubles the bytes hold (NaN, infinities, huge, subnormal),
    // scaling is defined and the reply reads back.
    double raw[5] = {0, 0, 0, 0, 0};
    const std::size_t rest = size > 6 ? size - 6 : 0;
    std::memcpy(raw, data + (size > 6 ? 6 : 0), rest < sizeof raw ? rest : sizeof raw);
    const Values values {raw[0], raw[1], raw[2], raw[3], raw[4]};
    const auto joint = jointDataReply(state.ombrixOk, recognitionOk, values);
    FUZZ_CHECK(int(joint.size()) == replyLength(Request::JointData));
    JointDataInfo decoded;
    FUZZ_CHECK(decodeJointData(joint.data(), int(joint.size()), &decoded));
    FUZZ_CHECK(decoded.status == measurementStatus(state.ombrixOk, recognitionOk));
    FUZZ_CHECK(decoded.status == (!state.ombrixOk ? 0x01 : recognitionOk ? 0x00 : 0x0C));
    for (int i = 0; i < 5; ++i) {
        const std::uint16_t scaled = scaleValue(raw[i]);
        FUZZ_CHECK(std::uint16_t(decoded.scaled[std::size_t(i)]) == scaled);
        // The robot gets the low 16 bits of the truncated int32, or 0.
        const double whole = std::trunc(raw[i] * 100.0);
        if (std::isnan(whole) || whole < -2147483648.0 || whole > 2147483647.0)
            FUZZ_CHECK(scaled == 0);
        else
            FUZZ_CHECK(scaled == std::uint16_t(std::uint32_t(std::int32_t(whole)) & 0xFFFFu));
    }

    FUZZ_CHECK(int(acknowledge().size()) == replyLength(Request::LaserOn));
    FUZZ_CHECK(acknowledge()[0] == kReplyCode);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    // A short receive is zero-filled before recognition.
    Head head {};
    std::memcpy(head.data(), data, size < head.size() ? size : head.size());
    checkRecognition(head);
    checkDecoders(data, int(size));
    checkHexDump(data, int(size));
    checkReplies(data, size);
    return 0;
}
