// Command-line helpers shared by the tools: options as "--name value" or
// "--name=value", strict numbers (whole text, locale-independent).
#pragma once

#include <string>
#include <vector>

namespace toolargs {

class Scanner {
public:
    explicit Scanner(const std::vector<std::string>& args) : m_args(args) {}
    // Moves to the next argument; false when none is left.
    bool next();
    // The option name ("--port"), or empty for a plain argument. A negative
    // number and everything after "--" count as plain arguments.
    const std::string& name() const { return m_name; }
    const std::string& arg() const { return m_args[m_index]; }
    // The option's value: the text after '=' or the next argument.
    bool value(std::string* out, std::string* error);
    // For switches: fails when a value was attached with '='.
    bool noValue(std::string* error) const;

private:
    const std::vector<std::string>& m_args;
    std::size_t m_index = 0;
    bool m_started = false;
    bool m_optionsEnded = false;
    bool m_hasInline = false;
    std::string m_name;
    std::string m_inline;
};

// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool parseInt(const std::string& text, long lo, long hi, int* out);
bool parseDouble(const std::string& text, double lo, double hi, double* out);
// "3,7,-1": comma-separated integers, none empty.
bool parseIntList(const std::string& text, long lo, long hi, std::vector<int>* out);
// Dotted IPv4 with four parts.
bool isIpv4(const std::string& text);
bool isLoopbackIpv4(const std::string& text);

} // namespace toolargs
