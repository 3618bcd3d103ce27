/*
 * Builds the sensor application's LIMA requests as text and reads requests and replies with plain
 * string searches, not an XML parser. Requests are put together from fixed pieces around one
 * value, which is escaped when it comes from outside. checkReply compares values as raw text
 * through markerValue, while attribute turns entities back into characters. projectNumber reads
 * typed text the same way in each locale.
 */
#include "protocol/lima.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace lima {

const char* const kProjectLoad = "Project_Load";
const char* const kDeviceAcquisition = "Device_Acquisition";

namespace {

const char kHead[] = "<LIMA DIR=\"Request\" CMD=\"";
const char kFileOpener[] = "\" FILE=\"";
const char kFileTail[] = ".u_p\"/>";
const char kStateOn[] = "\" STATE=\"on\" />";
const char kStateOff[] = "\" STATE=\"off\" />";

std::string unescapeAttribute(const std::string& text)
{
    static const struct { const char* entity; char c; } entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    // One pass from left to right, in which a replaced entity is not looked at again: "&amp;lt;"
    // gives "&lt;" and not "<". An unknown entity keeps its '&' as it stands.
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& e : entities) {
                const std::string entity(e.entity);
                if (text.compare(i, entity.size(), entity) == 0) {
                    out += e.c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

// The text after marker, '=' and '"' up to the next '"' or the end. False when
// the marker is missing or stands so near the end that the value would start
// beyond the last byte.
bool markerValue(const std::string& reply, const char* marker, std::string& value)
{
    const size_t pos = reply.find(marker);
    if (pos == std::string::npos)
        return false;
    // Five is the three letters of DIR or CMD plus '=' and '"', which are skipped without a check;
    // a marker of another length would need another number.
    const size_t start = pos + 5;
    if (start > reply.size())
        return false;
    const size_t end = reply.find('"', start);
    value = reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

locale_t cLocale()
{
    // Made at the first call and kept for the whole run. With it strtod_l takes '.' as the decimal
    // point whatever locale the process has set.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

} // namespace

std::string escapeAttribute(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    // Goes by the source characters, so the '&' of an entity just written is not escaped again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string projectLoadRequest(const std::string& numberText)
{
    return std::string(kHead) + kProjectLoad + kFileOpener + escapeAttribute(numberText) + kFileTail;
}

std::string projectLoadRequest(int program)
{
    return projectLoadRequest(std::to_string(program));
}

std::string acquisitionRequest(bool on)
{
    return std::string(kHead) + kDeviceAcquisition + (on ? kStateOn : kStateOff);
}

bool checkReply(const std::string& strLima, const std::string& strCmd)
{
    std::string strDir;
    std::string strCmdTmep;
    // Both markers must be present before either value counts.
    if (strLima.find("DIR") == std::string::npos || strLima.find("CMD") == std::string::npos)
        return false;
    if (!markerValue(strLima, "DIR", strDir) || strDir != "ReplyOk")
        return false;
    if (!markerValue(strLima, "CMD", strCmdTmep))
        return false;
    return strCmdTmep == strCmd;
}

int projectNumber(const std::string& numberText)
{
    const double d = strtod_l(numberText.c_str(), nullptr, cLocale());
    // NaN and the range are tested before the cast, because converting such a double to int is
    // undefined. "12.9" gives 12, "-3.7" gives -3, "1e12" gives 2147483647 and "abc" gives 0.
    if (std::isnan(d))
        return 0;
    if (d >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (d <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(d); // truncates toward zero
}

std::string replyOk(const std::string& cmd)
{
    return "<LIMA DIR=\"ReplyOk\" CMD=\"" + escapeAttribute(cmd) + "\" />";
}

std::string attribute(const std::string& request, const std::string& name)
{
    const std::string key = name + "=\"";
    size_t pos = 0;
    while ((pos = request.find(key, pos)) != std::string::npos) {
        // A whole attribute name only: FILE must not match PROFILE="...".
        if (pos == 0 || request[pos - 1] == ' ' || request[pos - 1] == '\t' || request[pos - 1] == '\n'
            || request[pos - 1] == '\r') {
            const size_t start = pos + key.size();
            const size_t end = request.find('"', start);
            if (end == std::string::npos)
                return std::string();
            return unescapeAttribute(request.substr(start, end - start));
        }
        // This match was the tail of a longer name, so the search goes on behind it.
        pos += key.size();
    }
    return std::string();
}

} // namespace lima
