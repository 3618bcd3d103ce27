/*
 * Walks a command line one argument at a time and turns texts into checked values. A caller loops
 * on Scanner::next() and, for a named option, calls value(), which may consume the following
 * argument, or noValue(). The number parsers write their output only on success, so a default
 * already in the target survives bad input.
 */
#include "toolargs.h"

#include <arpa/inet.h>
#include <charconv>
#include <cmath>

namespace toolargs {

namespace {

bool looksNumeric(const std::string& s)
{
    return s.size() > 1 && s[0] == '-' && ((s[1] >= '0' && s[1] <= '9') || s[1] == '.');
}

} // namespace

bool Scanner::next()
{
    // The first call must stay on index 0; later ones step past the current argument, or past the
    // value that value() took.
    if (m_started)
        ++m_index;
    m_started = true;
    m_name.clear();
    m_inline.clear();
    m_hasInline = false;
    if (m_index >= m_args.size())
        return false;
    const std::string& a = m_args[m_index];
    if (!m_optionsEnded && a == "--") {
        m_optionsEnded = true;
        // Steps past the "--" itself; with m_optionsEnded set, a second "--" comes out as a plain
        // argument.
        return next();
    }
    if (m_optionsEnded || a.size() < 2 || a[0] != '-' || looksNumeric(a))
        return true;
    const std::size_t eq = a.find('=');
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        m_name = a.substr(0, eq);
        m_inline = a.substr(eq + 1);
        m_hasInline = true;
    } else {
        m_name = a;
    }
    return true;
}

bool Scanner::value(std::string* out, std::string* error)
{
    if (m_hasInline) {
        *out = m_inline;
        return true;
    }
    if (m_index + 1 >= m_args.size()) {
        *error = m_name + " needs a value";
        return false;
    }
    *out = m_args[++m_index];
    return true;
}

bool Scanner::noValue(std::string* error) const
{
    if (m_hasInline) {
        *error = m_name + " takes no value";
        return false;
    }
    return true;
}

bool parseInt(const std::string& text, long lo, long hi, int* out)
{
    const char* b = text.data();
    const char* e = b + text.size();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        b += 2;
        base = 16;
    }
    if (b == e || *b == '+')
        return false;
    long v = 0;
    const auto r = std::from_chars(b, e, v, base);
    // ptr must reach the end, so "12x" fails; lo and hi must fit an int for the cast below to keep
    // the value.
    if (r.ec != std::errc() || r.ptr != e || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool parseDouble(const std::string& text, double lo, double hi, double* out)
{
    const char* b = text.data();
    const char* e = b + text.size();
    if (b == e)
        return false;
    double v = 0;
    const auto r = std::from_chars(b, e, v, std::chars_format::fixed);
    // from_chars accepts "nan", and NaN passes both range comparisons, so isfinite has to reject
    // it.
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v) || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parseIntList(const std::string& text, long lo, long hi, std::vector<int>* out)
{
    std::vector<int> values;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        int v = 0;
        // For the last item comma is npos, and the huge count is clipped to the rest of the text;
        // "3," leaves an empty last item, which parseInt refuses.
        if (!parseInt(text.substr(start, comma - start), lo, hi, &v))
            return false;
        values.push_back(v);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    *out = values;
    return true;
}

bool isIpv4(const std::string& text)
{
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isLoopbackIpv4(const std::string& text)
{
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

} // namespace toolargs
