#include "protocol/valuerecords.h"

#include <cmath>
#include <cstdlib>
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
