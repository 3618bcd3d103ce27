/*
 * Translates between the byte frames of the robot link and plain values, for both ends. On the
 * bridge's side recognise sorts a request head and one of the reply builders makes the answer; on
 * the robot's side requestFrame, replyLength and the decoders do the reverse. The two halves must
 * change together, as layouts and lengths are written out in each. All functions are free of state
 * and input or output.
 */
#include "protocol/robotframes.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace robotframes {

Request recognise(const Head& h)
{
    if (h[0] == 0x01) {
        if (h[1] == 0x01 && h[2] == 0x06)
            return Request::Status;
        if (h[1] == 0x01 && h[2] == 0x10)
            return Request::JointId;
        // Joint data is known by two bytes alone; the other two may hold anything.
        if (h[1] == 0x06)
            return Request::JointData;
        return Request::Unknown;
    }
    if (h[0] == 0x02 && h[1] == 0x01) {
        // Byte 3 selects the command here, so 02 01 06 02 is Unknown. For 0x10 it is the program
        // number and any value is accepted.
        if (h[2] == 0x13 && h[3] == 0x01)
            return Request::LaserOn;
        if (h[2] == 0x06 && h[3] == 0x00)
            return Request::LaserOff;
        if (h[2] == 0x06 && h[3] == 0x01)
            return Request::LaserOnStartMeasure;
        if (h[2] == 0x10)
            return Request::SetJointId;
    }
    return Request::Unknown;
}

int programFromByte(std::uint8_t b)
{
    // The byte 0xFE gives -2, which requestFrame turns back into 0xFE.
    return static_cast<int>(static_cast<std::int8_t>(b));
}

std::uint8_t errorByte(const LinkState& s)
{
    // With no sensor link the error is reported whatever the flag says.
    return (!s.ombrixOk || s.error) ? 0x01 : 0x00;
}

std::array<std::uint8_t, 4> statusReply(const LinkState& s)
{
    std::uint8_t state = 0;
    if (s.ombrixOk)
        state |= 0x08;
    if (s.laserOn)
        state |= 0x10;
    // Link up, no error and laser on gives 82 00 18 00; with the laser off it is 82 00 08 40.
    // StatusInfo reads the same two bits of byte 2.
    return {kReplyCode, errorByte(s), state, std::uint8_t(s.laserOn ? 0x00 : 0x40)};
}

std::array<std::uint8_t, 4> jointIdReply(const LinkState& s, int ombrixProgram)
{
    // Only the low byte travels, so programs outside -128..127 do not survive the trip.
    return {kReplyCode, errorByte(s), 0x00, std::uint8_t(ombrixProgram & 0xFF)};
}

std::uint8_t measurementStatus(bool ombrixOk, bool recognitionOk)
{
    // A missing link outranks a failed recognition.
    if (!ombrixOk)
        return 0x01;
    return recognitionOk ? 0x00 : 0x0C;
}

std::array<std::uint8_t, 14> jointDataReply(bool ombrixOk, bool recognitionOk, const Values& v)
{
    // The braces zero the array; bytes 2 and 3 are never set and go out as 0. The values are sent
    // whatever the status, so the reader must look at byte 1 first.
    std::array<std::uint8_t, 14> reply {};
    reply[0] = kReplyCode;
    reply[1] = measurementStatus(ombrixOk, recognitionOk);
    // The robot expects width before the height difference.
    const double order[5] = {v.x, v.z, v.width, v.zDiff, v.area};
    for (int i = 0; i < 5; ++i) {
        // High byte first: a width of 12.5 becomes 1250, or 0x04E2, in bytes 8 and 9.
        const std::uint16_t scaled = scaleValue(order[i]);
        reply[4 + 2 * i] = std::uint8_t(scaled >> 8);
        reply[5 + 2 * i] = std::uint8_t(scaled & 0xFF);
    }
    return reply;
}

std::array<std::uint8_t, 1> acknowledge()
{
    return {kReplyCode};
}

std::uint16_t scaleValue(double value)
{
    const double product = value * 100.0;
    // NaN must be caught first: both range comparisons below would be false for it, and the cast
    // to an integer would be undefined.
    if (std::isnan(product))
        return 0;
    const double truncated = std::trunc(product);
    if (truncated < double(std::numeric_limits<std::int32_t>::min())
        || truncated > double(std::numeric_limits<std::int32_t>::max()))
        return 0;
    const auto whole = static_cast<std::int32_t>(truncated);
    // Negative values keep their two's complement: -1.5 gives -150, or 0xFF6A. Read back as signed
    // 16 bits, only scaled values from -32768 to 32767 return unchanged; 400.0 gives 40000, which
    // reads as -25536.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(whole) & 0xFFFFu);
}

Head requestFrame(Request kind, int program)
{
    switch (kind) {
    case Request::Status:
        return {0x01, 0x01, 0x06, 0x00};
    case Request::JointId:
        return {0x01, 0x01, 0x10, 0x00};
    case Request::JointData:
        return {0x01, 0x06, 0x00, 0x00};
    case Request::LaserOn:
        return {0x02, 0x01, 0x13, 0x01};
    case Request::LaserOff:
        return {0x02, 0x01, 0x06, 0x00};
    case Request::LaserOnStartMeasure:
        return {0x02, 0x01, 0x06, 0x01};
    case Request::SetJointId:
        return {0x02, 0x01, 0x10, std::uint8_t(program & 0xFF)};
    case Request::Unknown:
        break;
    }
    // All zeros, which recognise also takes for Unknown.
    return {0x00, 0x00, 0x00, 0x00};
}

int replyLength(Request kind)
{
    // Must equal the array sizes of the reply builders; 0 means no reply is defined.
    switch (kind) {
    case Request::Status:
    case Request::JointId:
        return 4;
    case Request::JointData:
        return 14;
    case Request::LaserOn:
    case Request::LaserOff:
    case Request::LaserOnStartMeasure:
    case Request::SetJointId:
        return 1;
    case Request::Unknown:
        break;
    }
    return 0;
}

bool decodeStatus(const std::uint8_t* bytes, int len, StatusInfo* out)
{
    // The length is tested before any byte is read. On failure out is left as it was; on success
    // it is written unchecked, so it must not be null.
    if (!bytes || len < 4 || bytes[0] != kReplyCode)
        return false;
    out->error = bytes[1];
    out->stateBits = bytes[2];
    out->laserByte = bytes[3];
    return true;
}

bool decodeJointData(const std::uint8_t* bytes, int len, JointDataInfo* out)
{
    if (!bytes || len < 14 || bytes[0] != kReplyCode)
        return false;
    out->status = bytes[1];
    for (int i = 0; i < 5; ++i) {
        const auto raw = std::uint16_t((bytes[4 + 2 * i] << 8) | bytes[5 + 2 * i]);
        // The signed cast restores negatives: FF 6A becomes -150, that is -1.5.
        out->scaled[std::size_t(i)] = static_cast<std::int16_t>(raw);
    }
    return true;
}

std::string hexDump(const char* bytes, int len)
{
    std::string text;
    char piece[16];
    for (int i = 0; i < len; ++i) {
        // The explicit signed char gives the same text on platforms where plain char is unsigned.
        // There is no padding: 0x05 becomes "5 ".
        const int widened = static_cast<signed char>(bytes[i]);
        std::snprintf(piece, sizeof piece, "%x ", static_cast<unsigned int>(widened));
        text += piece;
    }
    return text;
}

} // namespace robotframes
