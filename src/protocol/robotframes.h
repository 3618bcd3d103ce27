// Robot frames on port 5020: recognising a request from its first four bytes
// and building every reply from a plain snapshot of the bridge state.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace robotframes {

constexpr std::uint8_t kReplyCode = 0x82;

enum class Request {
    Unknown,
    Status,              // 01 01 06 xx
    JointId,             // 01 01 10 xx
    JointData,           // 01 06 xx xx
    LaserOn,             // 02 01 13 01
    LaserOff,            // 02 01 06 00
    LaserOnStartMeasure, // 02 01 06 01
    SetJointId,          // 02 01 10 nn, nn a signed program number
};

using Head = std::array<std::uint8_t, 4>;

// Looks at bytes 0 to 3 only, in the fixed recognition order.
Request recognise(const Head& head);
// Byte 3 of a set joint ID frame: 0x80..0xFF are -128..-1.
int programFromByte(std::uint8_t b);

struct LinkState {
    bool ombrixOk = false;
    bool error = true;
    bool laserOn = false;
};

struct Values {
    double x = 0.0;
    double z = 0.0;
    double width = 0.0;
    double zDiff = 0.0;
    double area = 0.0;
};

std::uint8_t errorByte(const LinkState& s);
std::array<std::uint8_t, 4> statusReply(const LinkState& s);
std::array<std::uint8_t, 4> jointIdReply(const LinkState& s, int ombrixProgram);
// Status byte 0x01 while the sensor link is not ready, else 0x00 or 0x0C.
std::uint8_t measurementStatus(bool ombrixOk, bool recognitionOk);
std::array<std::uint8_t, 14> jointDataReply(bool ombrixOk, bool recognitionOk, const Values& v);
std::array<std::uint8_t, 1> acknowledge();
// value * 100.0 truncated toward zero to int32, low 16 bits; 0 when the
// product is not a number or lies outside int32.
std::uint16_t scaleValue(double value);

// The robot's side, for the robot client tool and tests.
Head requestFrame(Request kind, int program = 0);
int replyLength(Request kind);

struct StatusInfo {
    std::uint8_t error = 0;
    std::uint8_t stateBits = 0;
    std::uint8_t laserByte = 0;
    bool ready() const { return stateBits & 0x08; }
    bool laserOn() const { return stateBits & 0x10; }
};
struct JointDataInfo {
    std::uint8_t status = 0;
    std::array<std::int16_t, 5> scaled {}; // x, z, width, zDiff, area, each * 100
};
// Both return false when the bytes are too short or do not start with 0x82.
bool decodeStatus(const std::uint8_t* bytes, int len, StatusInfo* out);
bool decodeJointData(const std::uint8_t* bytes, int len, JointDataInfo* out);

// The debug log's view of received bytes: each taken as a signed char widened
// to int, in lower-case hex, each followed by one space (0x82 is "ffffff82 ").
std::string hexDump(const char* bytes, int len);

} // namespace robotframes
