#include "protocol/valuerecords.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <locale>
#include <sstream>

namespace valuerecords {

namespace {

// The stream always writes a decimal point; reading it must not follow
// whatever numeric locale the process happens to run under.
locale_t cLocale()
{
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

// Line-splitting rules: the text between two adjacent separators is an item,
// a separator at the very end starts none, empty text gives no item at all.
template <typename F>
void splitAt(const std::string& text, char sep, F&& each)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find(sep, pos);
        if (end == std::string::npos) {
            each(text.substr(pos));
            return;
        }
        each(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

// What atoi and atof skip before a number: line ends and the like.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string shortest(double v)
{
    for (int precision = 6; precision <= 17; ++precision) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out.precision(precision);
        out << v;
        if (precision == 17 || toDouble(out.str()) == v)
            return out.str();
    }
    return std::string();
}

} // namespace

void forEachRecord(const char* buff, int len, const std::function<void(const Record&)>& apply)
{
    if (!buff || len <= 0)
        return;
    splitAt(std::string(buff, size_t(len)), ';', [&](const std::string& text) { apply(parseRecord(text)); });
}

Assembler::Fed Assembler::feed(const char* data, int len, const std::function<void(const Record&)>& onRecord)
{
    Fed fed;
    if (!data || len <= 0)
        return fed;
    const char* p = data;
    const char* const end = data + len;
    while (p < end) {
        const char* const semi = static_cast<const char*>(std::memchr(p, ';', size_t(end - p)));
        const char* const stop = semi ? semi : end;
        if (!m_dropping) {
            if (m_pending.empty()) {
                for (; p < stop && isSpace(*p); ++p)
                    m_sawSpace = true;
            }
            const size_t n = size_t(stop - p);
            if (m_pending.size() + n > size_t(kMaxRecordBytes)) {
                // Reported once, as it crosses the bound, whether or not its ';' ever comes.
                ++fed.dropped;
                m_pending.clear();
                m_dropping = true;
            } else {
                m_pending.append(p, n);
            }
        }
        if (!semi)
            break;
        if (m_dropping)
            m_dropping = false;
        else
            finish(onRecord, fed);
        m_pending.clear();
        m_sawSpace = false;
        p = semi + 1;
    }
    return fed;
}

void Assembler::reset()
{
    m_pending.clear();
    m_sawSpace = false;
    m_dropping = false;
}

void Assembler::finish(const std::function<void(const Record&)>& onRecord, Fed& fed)
{
    // A line end between two records is no record: it must not count as a
    // measurement of status 0.
    if (m_pending.empty() && m_sawSpace)
        return;
    while (!m_pending.empty() && isSpace(m_pending.back()))
        m_pending.pop_back();
    ++fed.records;
    onRecord(parseRecord(m_pending));
}

Record parseRecord(const std::string& text)
{
    Record r;
    int index = 0;
    splitAt(text, ',', [&](const std::string& field) {
        if (index == 0) {
            r.statusOk = toInt(field) == 0;
        } else if (index <= 5) {
            r.has[index - 1] = true;
            r.value[index - 1] = toDouble(field);
        }
        ++index;
    });
    return r;
}

double toDouble(const std::string& field)
{
    // Like atof: a NUL byte ends the text.
    return strtod_l(field.c_str(), nullptr, cLocale());
}

int toInt(const std::string& field)
{
    // atoi is (int) strtol on this platform: out-of-range numbers keep their low 32 bits.
    return int(strtol_l(field.c_str(), nullptr, 10, cLocale()));
}

void apply(const Record& r, Measurement& m)
{
    for (int i = 0; i < 5; ++i) {
        if (r.has[i])
            m.value[i] = r.value[i];
    }
    const double z = m.value[Z];
    m.recognitionOk = r.statusOk && z != 0.0 && !std::isnan(z);
}

std::string formatRecord(int status, double x, double z, double width, double zDiff, double area)
{
    return std::to_string(status) + ',' + shortest(x) + ',' + shortest(z) + ',' + shortest(width) + ','
        + shortest(zDiff) + ',' + shortest(area) + ';';
}

} // namespace valuerecords
