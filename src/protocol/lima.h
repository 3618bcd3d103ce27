// LIMA requests on the sensor application's command channel (port 32001)
// and the check of its replies.
#pragma once

#include <string>

namespace lima {

extern const char* const kProjectLoad;       // "Project_Load"
extern const char* const kDeviceAcquisition; // "Device_Acquisition"

// FILE="<numberText>.u_p". XML special characters of the text are escaped,
// so nothing typed into the project field can change the request's shape.
std::string projectLoadRequest(const std::string& numberText);
// The robot's program number, printed as %d.
std::string projectLoadRequest(int program);
std::string acquisitionRequest(bool on);

// Text bound for an attribute value: & < > " go out as entities, so that
// nothing in it can end the value or open markup.
std::string escapeAttribute(const std::string& text);

// True when the reply's DIR value is exactly ReplyOk and its CMD value is
// exactly strCmd. Works on the reply bytes alone, NUL bytes included.
bool checkReply(const std::string& strLima, const std::string& strCmd);

// The default project's number: strtod rules, truncated toward zero and
// clamped to the int range; text without a number gives 0.
int projectNumber(const std::string& numberText);

// The sensor application's side, for the simulator and tests.
std::string replyOk(const std::string& cmd);
// Pulls the value of attribute NAME="..." out of a request; empty if absent.
std::string attribute(const std::string& request, const std::string& name);

} // namespace lima
