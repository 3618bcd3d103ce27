// LIMA from arbitrary bytes: the input read as a sensor reply, as a project
// number text typed by the operator and as a request to take apart. Up to the
// first '\n' is the reply, the rest a command name to look for.
#include "fuzzcheck.h"
#include "protocol/lima.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool hasMarkup(const std::string& text)
{
    return text.find_first_of("&<>\"") != std::string::npos;
}

void checkReplyCheck(const std::string& reply, const std::string& cmd)
{
    const bool load = lima::checkReply(reply, lima::kProjectLoad);
    const bool acquisition = lima::checkReply(reply, lima::kDeviceAcquisition);
    // A reply acknowledges one command at most.
    FUZZ_CHECK(!(load && acquisition));
    for (const std::string& name : {std::string(lima::kProjectLoad), std::string(lima::kDeviceAcquisition), cmd}) {
        if (lima::checkReply(reply, name))
            FUZZ_CHECK(contains(reply, "DIR") && contains(reply, "CMD") && contains(reply, "ReplyOk")
                       && contains(reply, name));
    }
    // The sensor side's own acknowledgement passes and carries the name back.
    const std::string ok = lima::replyOk(cmd);
    FUZZ_CHECK(lima::attribute(ok, "CMD") == cmd);
    FUZZ_CHECK(lima::attribute(ok, "DIR") == "ReplyOk");
    if (!hasMarkup(cmd))
        FUZZ_CHECK(lima::checkReply(ok, cmd));
}

// Whatever the operator typed stays inside the FILE value: the request keeps
// its shape and the value reads back unchanged.
void checkProjectRequest(const std::string& text)
{
    const std::string request = lima::projectLoadRequest(text);
    FUZZ_CHECK(std::count(request.begin(), request.end(), '"') == 6);
    FUZZ_CHECK(std::count(request.begin(), request.end(), '<') == 1);
    FUZZ_CHECK(std::count(request.begin(), request.end(), '>') == 1);
    FUZZ_CHECK(request.rfind("<LIMA DIR=\"Request\" CMD=\"Project_Load\" FILE=\"", 0) == 0);
    FUZZ_CHECK(request.size() >= 7 && request.compare(request.size() - 7, 7, ".u_p\"/>") == 0);
    FUZZ_CHECK(lima::attribute(request, "FILE") == text + ".u_p");
    FUZZ_CHECK(lima::attribute(request, "CMD") == lima::kProjectLoad);
    FUZZ_CHECK(lima::attribute(request, "STATE").empty());
}

void checkProjectNumber(const std::string& text)
{
    const int number = lima::projectNumber(text);
    // The fuzzer runs in the C locale, so plain strtod is the reference.
    const double d = std::strtod(text.c_str(), nullptr);
    if (std::isnan(d))
        FUZZ_CHECK(number == 0);
    else if (d >= 2147483647.0)
        FUZZ_CHECK(number == std::numeric_limits<int>::max());
    else if (d <= -2147483648.0)
        FUZZ_CHECK(number == std::numeric_limits<int>::min());
    else
        FUZZ_CHECK(number == int(std::trunc(d)));
    const std::string request = lima::projectLoadRequest(number);
    FUZZ_CHECK(request == lima::projectLoadRequest(std::to_string(number)));
    FUZZ_CHECK(lima::attribute(request, "FILE") == std::to_string(number) + ".u_p");
}

void checkAttribute(const std::string& request, const std::string& name)
{
    for (const char* n : {"FILE", "CMD", "DIR", "STATE"})
        FUZZ_CHECK(lima::attribute(request, n).size() <= request.size());
    FUZZ_CHECK(lima::attribute(request, name).size() <= request.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string reply = input.substr(0, newline);
    const std::string cmd = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    checkReplyCheck(reply, cmd);
    checkProjectRequest(input);
    checkProjectNumber(input);
    checkAttribute(reply, cmd);
    return 0;
}
