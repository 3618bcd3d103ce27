/*
 * Holds the logic behind ombrix-sim: its options, its answers to LIMA requests and the value
 * records it streams. On the command side, received bytes go into CommandSession::feed, which has
 * RequestSplitter cut them into requests, passes each to handleRequest in normal mode, and returns
 * steps that tell the caller what to send and when to close. handleRequest records the loaded
 * project and the acquisition state in the State it is given. On the value side, SeamGenerator
 * makes samples that recordText turns into text, while countedRecordText builds a record from a
 * number alone. No socket is touched here.
 */
#include "sim_stream.h"

#include "protocol/lima.h"
#include "protocol/valuerecords.h"
#include "toolargs.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace sim {

namespace {

// Compared byte by byte, so upper case does not match. sizeof counts the closing null as well,
// which is why the length is taken as sizeof minus one.
const char kFileExtension[] = ".u_p";

// Rounds to three decimals, halves away from zero: 1.23456 becomes 1.235.
double round3(double v)
{
    return std::round(v * 1000.0) / 1000.0;
}

} // namespace

// Fixed text: the limits and the example record formula are written out by hand and have to follow
// parseArgs and countedRecordText when those change.
std::string usage()
{
    return
        "Usage: ombrix-sim [options]\n"
        "\n"
        "Plays the sensor's PC application for the bridge on one IPv4 address:\n"
        "  command port (32001): reads LIMA requests (each ends with \"/>\") and\n"
        "    answers each with one reply, DIR=\"ReplyOk\" and the request's CMD;\n"
        "    keeps the loaded project and the acquisition state across connections\n"
        "    and prints every request and reply on standard output.\n"
        "  data port (32002): while acquisition is on, streams value records\n"
        "    \"status,x,z,width,zdiff,area;\" (decimal point) of a seam moving under\n"
        "    the sensor, now and then one that is not recognised (status 1 or Z 0);\n"
        "    nothing while acquisition is off. Any number of clients, reconnects\n"
        "    welcome.\n"
        "\n"
        "Options (--name value or --name=value):\n"
        "  --address A             IPv4 address to listen on (default 127.0.0.1);\n"
        "                          must be loopback (127.x.x.x) unless\n"
        "                          --listen-any-address is given as well\n"
        "  --listen-any-address    allow a non-loopback --address (0.0.0.0 = all);\n"
        "                          needs --address\n"
        "  --command-port P        command port (default 32001)\n"
        "  --data-port P           data port (default 32002)\n"
        "  --rate R                value records per second, 0.1..10000 (default 100)\n"
        "  --seed N                seed of the noise and of the unrecognised records\n"
        "                          (default 1)\n"
        "  --duration S            stop by itself after S seconds (default: run until\n"
        "                          SIGINT or SIGTERM)\n"
        "  --chunk-bytes N         send the value stream in pieces of at most N bytes,\n"
        "                          each at once in a segment of its own, so records\n"
        "                          arrive cut across receives (default: whole records)\n"
        "  --counted-records       records derived from their count instead of a seam:\n"
        "                          X m, Z m+0.5, width m+100, Z difference -m, area m/2\n"
        "                          with m = n % 200 + 1; every 50th has status 1\n"
        "                          (a reader's mixed record shows at once)\n"
        "\n"
        "Misbehaving on purpose:\n"
        "  --refuse-project LIST   refuse Project_Load of these project numbers,\n"
        "                          comma-separated (e.g. 3,7; FILE \"007.u_p\" is 7)\n"
        "  --refuse-acquisition    refuse every Device_Acquisition request (on and off)\n"
        "  --answer-empty          close the connection instead of replying (the\n"
        "                          bridge reads 0 bytes); nothing is carried out\n"
        "  --silent                read requests and never reply; nothing is carried out\n"
        "  --close-after N         close a command connection after its Nth request\n"
        "                          (the Nth is still answered)\n"
        "  -h, --help              show this text\n"
        "\n"
        "Replaying a recording:\n"
        "  --replay FILE           play the sensor side of a recording (the bridge's\n"
        "                          black box file Recordings/*.pcapng, or a pcapng\n"
        "                          capture of ports 32001 and 32002) instead:\n"
        "                          - each LIMA request gets the replies recorded for\n"
        "                            the same request text, in order and after the\n"
        "                            recorded delay, the last one repeating; a request\n"
        "                            the recording does not hold is answered as\n"
        "                            without --replay, with a note;\n"
        "                          - when acquisition goes on for the Nth time, the\n"
        "                            values recorded after the Nth acknowledged\n"
        "                            acquisition on stream at their recorded pace,\n"
        "                            until acquisition goes off; where the sensor\n"
        "                            closed the value connection in the recording,\n"
        "                            it is closed at the same point;\n"
        "                          - values recorded before any acquisition request\n"
        "                            (acquisition was on when the recording began)\n"
        "                            stream from the first value connection on,\n"
        "                            until acquisition goes off.\n"
        "                          Goes with --address, --listen-any-address, the\n"
        "                          ports and --duration only. Use robot-cli replay\n"
        "                          FILE to play the robot side against the bridge.\n"
        "\n"
        "SIGUSR1 cuts the value stream: each value client is sent the first half of\n"
        "a record, then its connection is closed.\n"
        "A refusal is answered with DIR=\"ReplyError\", the request's CMD and a MSG.\n"
        "SIGINT or SIGTERM close all sockets and end the program with status 0.\n"
        "Exit status: 0 on a normal end, 1 when a port cannot be opened,\n"
        "2 on a bad command line or a file that is no usable recording.\n"
        "\n"
        "Examples:\n"
        "  ombrix-sim\n"
        "  ombrix-sim --address 127.0.0.50 --rate 20 --refuse-project 3,7\n"
        "  ombrix-sim --listen-any-address --address 192.0.2.20\n"
        "  ombrix-sim --replay Recordings/20261217-034501-sensor-lost.pcapng\n";
}

// Reads all options in one loop, checking each value on its own, and tests combinations
// afterwards, so the order of the options does not matter. *out is written on success alone;
// otherwise the message for the first problem is returned.
std::string parseArgs(const std::vector<std::string>& args, Options* out)
{
    Options o;
    toolargs::Scanner scan(args);
    std::string error;
    // Kept until the loop has ended because --replay may come after it on the line. One name is
    // enough for the message.
    std::string simulationOnly; // the first option given that a replay has no use for
    while (scan.next()) {
        const std::string& name = scan.name();
        if (name.empty())
            return "unexpected argument '" + scan.arg() + "'";
        static const char* const simulation[] = {"--rate", "--seed", "--chunk-bytes", "--counted-records",
                                                 "--refuse-project", "--refuse-acquisition", "--answer-empty",
                                                 "--silent", "--close-after"};
        if (simulationOnly.empty() && std::find(std::begin(simulation), std::end(simulation), name) != std::end(simulation))
            simulationOnly = name;
        // Options without a value are dealt with first and skip the value lookup below. An option
        // added to this list also needs a branch here, as the last else takes whatever is left for
        // a help request.
        if (name == "-h" || name == "--help" || name == "--listen-any-address"
            || name == "--refuse-acquisition" || name == "--answer-empty" || name == "--silent"
            || name == "--counted-records") {
            if (!scan.noValue(&error))
                return error;
            if (name == "--listen-any-address") {
                o.listenAnyAddress = true;
            } else if (name == "--counted-records") {
                o.countedRecords = true;
            } else if (name == "--refuse-acquisition") {
                o.refuseAcquisition = true;
            } else if (name == "--answer-empty" || name == "--silent") {
                const AnswerMode m = name == "--silent" ? AnswerMode::Silent : AnswerMode::Empty;
                // Repeating the same option is fine, but the second of two different ones is
                // refused, whichever comes first, since a request cannot be met both by closing
                // and by waiting.
                if (o.answer != AnswerMode::Normal && o.answer != m)
                    return "--answer-empty and --silent exclude each other";
                o.answer = m;
            } else {
                o.help = true;
            }
            continue;
        }
        static const char* const withValue[] = {"--address", "--command-port", "--data-port", "--rate", "--seed",
                                                "--duration", "--refuse-project", "--close-after",
                                                "--chunk-bytes", "--replay"};
        if (std::find(std::begin(withValue), std::end(withValue), name) == std::end(withValue))
            return "unknown option '" + name + "'";
        std::string value;
        if (!scan.value(&value, &error))
            return error;
        if (name == "--address") {
            if (!toolargs::isIpv4(value))
                return "--address needs a dotted IPv4 address, not '" + value + "'";
            o.address = value;
            o.addressGiven = true;
        } else if (name == "--command-port") {
            if (!toolargs::parseInt(value, 1, 65535, &o.commandPort))
                return "--command-port needs a number 1..65535, not '" + value + "'";
        } else if (name == "--data-port") {
            if (!toolargs::parseInt(value, 1, 65535, &o.dataPort))
                return "--data-port needs a number 1..65535, not '" + value + "'";
        } else if (name == "--rate") {
            if (!toolargs::parseDouble(value, 0.1, 10000.0, &o.rate))
                return "--rate needs a number of records per second, 0.1..10000, not '" + value + "'";
        } else if (name == "--seed") {
            // Parsed as an int and converted afterwards. The range starts at 0, so the conversion
            // to unsigned keeps the value.
            int seed = 0;
            if (!toolargs::parseInt(value, 0, 2147483647, &seed))
                return "--seed needs a number 0..2147483647, not '" + value + "'";
            o.seed = static_cast<unsigned>(seed);
        } else if (name == "--duration") {
            if (!toolargs::parseDouble(value, 0.001, 31536000.0, &o.duration))
                return "--duration needs a number of seconds greater than 0, not '" + value + "'";
        } else if (name == "--refuse-project") {
            // The limits span a 32-bit int, the same range handleRequest uses for the number in a
            // file name, so a project that can be asked for by number can also be refused.
            if (!toolargs::parseIntList(value, -2147483647 - 1L, 2147483647, &o.refusedProjects))
                return "--refuse-project needs comma-separated project numbers, not '" + value + "'";
        } else if (name == "--chunk-bytes") {
            if (!toolargs::parseInt(value, 1, 65536, &o.chunkBytes))
                return "--chunk-bytes needs a number of bytes 1..65536, not '" + value + "'";
        } else if (name == "--replay") {
            // An empty replayFile means that no replay was asked for, so an empty name has to be
            // refused here or the option would be ignored without a word.
            if (value.empty())
                return "--replay needs the recording's file name";
            o.replayFile = value;
        } else if (name == "--close-after") {
            // Zero is not accepted because CommandSession::feed reads a closeAfter of 0 as no
            // limit.
            if (!toolargs::parseInt(value, 1, 2147483647, &o.closeAfter))
                return "--close-after needs a number of requests, 1 or more, not '" + value + "'";
        }
    }
    // A help request skips these checks, since they matter just for a run that opens ports.
    if (!o.help) {
        // Also catches one port set to the other's default: --command-port 32002 alone is refused.
        if (o.commandPort == o.dataPort)
            return "--command-port and --data-port must differ";
        if (o.listenAnyAddress && !o.addressGiven)
            return "--listen-any-address needs the address given with --address";
        if (!o.replayFile.empty() && !simulationOnly.empty())
            return simulationOnly + " does not go with --replay: the recording gives the replies and the values";
        // Checked last, when both the address and the permission are known. A non-loopback address
        // has to be asked for twice, by --address and by --listen-any-address.
        if (!o.listenAnyAddress && !toolargs::isLoopbackIpv4(o.address))
            return "refusing to listen on " + o.address
                + ", which is not a loopback address (127.x.x.x); add --listen-any-address to mean it";
    }
    *out = o;
    return {};
}

// The command comes from the request and the message may quote parts of it, so both are escaped; a
// quote character in either would otherwise end the attribute early.
std::string refusalReply(const std::string& cmd, const std::string& message)
{
    return "<LIMA DIR=\"ReplyError\" CMD=\"" + lima::escapeAttribute(cmd) + "\" MSG=\"" + lima::escapeAttribute(message) + "\" />";
}

// Decides on one complete request. Each refusal returns before state is touched, so a refused
// request leaves the project and the acquisition as they were. The reply is for the client and the
// note for the log.
Answer handleRequest(const std::string& request, const Options& rules, State& state)
{
    Answer a;
    const std::string dir = lima::attribute(request, "DIR");
    const std::string cmd = lima::attribute(request, "CMD");
    // Fills the shared answer and returns a copy, so each check can refuse in one statement.
    // accepted is not set here; the two success paths set it.
    const auto refuse = [&](const std::string& why) {
        a.reply = refusalReply(cmd, why);
        a.note = "refused: " + why;
        return a;
    };
    if (request.compare(0, 5, "<LIMA") != 0)
        return refuse("not a LIMA element");
    if (dir != "Request")
        return refuse("DIR is not Request");
    if (cmd == lima::kProjectLoad) {
        const std::string file = lima::attribute(request, "FILE");
        const std::size_t ext = sizeof kFileExtension - 1;
        // The <= also refuses a name that is nothing but the extension: "007.u_p" has 7 characters
        // and leaves "007", while ".u_p" has 4 and leaves no number.
        if (file.size() <= ext || file.compare(file.size() - ext, ext, kFileExtension) != 0)
            return refuse("FILE must name a project file <number>.u_p");
        const std::string number = file.substr(0, file.size() - ext);
        int n = 0;
        // Leading zeros name another file but the same project number.
        std::string digits = number;
        // The sign is set aside so that the zeros behind it can be removed, then put back for
        // parseInt: "-007" becomes "7" and is read as -7.
        const bool negative = !digits.empty() && digits[0] == '-';
        if (negative)
            digits.erase(0, 1);
        // Stops at one digit, so "000" becomes "0" and not an empty string.
        while (digits.size() > 1 && digits[0] == '0')
            digits.erase(0, 1);
        // The number is looked up after parseInt has accepted it, so n is not compared with its
        // initial 0. With 7 on the list, both "7.u_p" and "007.u_p" are refused.
        if (toolargs::parseInt((negative ? "-" : "") + digits, -2147483647 - 1L, 2147483647, &n)
            && std::find(rules.refusedProjects.begin(), rules.refusedProjects.end(), n)
                != rules.refusedProjects.end())
            return refuse("project " + std::to_string(n) + " is refused");
        // Keeps the file name as it was sent, leading zeros included; the shortened number served
        // for the comparison alone.
        state.project = file;
        a.reply = lima::replyOk(cmd);
        a.note = "project " + file + " loaded";
        a.accepted = true;
        return a;
    }
    if (cmd == lima::kDeviceAcquisition) {
        const std::string st = lima::attribute(request, "STATE");
        // Comes before the refusal option, so a malformed STATE gets its own message even when
        // acquisition is refused. That also means the texts below can quote st as plain on or off.
        if (st != "on" && st != "off")
            return refuse("STATE must be on or off");
        if (rules.refuseAcquisition)
            return refuse("acquisition " + st + " is refused");
        state.acquisitionOn = st == "on";
        a.reply = lima::replyOk(cmd);
        a.note = "acquisition " + st;
        a.accepted = true;
        return a;
    }
    return refuse(cmd.empty() ? "no CMD" : "unknown command");
}

// Bytes may arrive cut anywhere, even between the '/' and the '>', so they are just collected here
// and searched in pop.
void RequestSplitter::feed(const char* data, std::size_t len)
{
    m_pending.append(data, len);
}

// Hands out one request per call, so the caller repeats it until it returns false. From a line
// break followed by "<LIMA A/><LI" it returns "<LIMA A/>" and keeps "<LI" for the next feed. On
// false, *request is left unchanged.
bool RequestSplitter::pop(std::string* request)
{
    const std::size_t end = m_pending.find("/>");
    if (end == std::string::npos)
        return false;
    std::size_t start = 0;
    // Drops line breaks or spaces sent between requests, which would otherwise fail
    // handleRequest's test for "<LIMA" at the start. The cast matters because isspace is undefined
    // for negative char values.
    while (start < end && std::isspace(static_cast<unsigned char>(m_pending[start])))
        ++start;
    *request = m_pending.substr(start, end + 2 - start);
    m_pending.erase(0, end + 2);
    return true;
}

// Turns received bytes into steps in the order of the requests, possibly none or several for one
// call. The caller carries them out; a step can ask for both a reply and a close, and the reply
// then has to go out first.
std::vector<CommandSession::Step> CommandSession::feed(const char* data, std::size_t len)
{
    std::vector<Step> steps;
    // Once a step has asked for a close, later bytes on this connection are dropped.
    if (m_closed)
        return steps;
    m_splitter.feed(data, len);
    std::string request;
    // m_closed is tested before pop, so requests that arrived in the same piece behind the closing
    // one are not carried out.
    while (!m_closed && m_splitter.pop(&request)) {
        Step step;
        step.request = request;
        // Counted in each answer mode, so closeAfter also works for a silent session.
        ++m_handled;
        switch (m_rules.answer) {
        // Neither this mode nor the silent one calls handleRequest, so a request changes no state
        // there.
        case AnswerMode::Empty:
            step.note = "closing instead of replying";
            step.close = true;
            break;
        case AnswerMode::Silent:
            step.note = "staying silent";
            break;
        case AnswerMode::Normal: {
            const Answer a = handleRequest(request, m_rules, m_state);
            step.send = true;
            step.reply = a.reply;
            step.note = a.note;
            break;
        }
        }
        // Runs after the answer was chosen, so the last request keeps its reply: with closeAfter 2
        // the second step has both send and close set. In empty mode the step closes anyway and
        // its note stays as it is.
        if (m_rules.closeAfter > 0 && m_handled >= m_rules.closeAfter) {
            if (!step.close)
                step.note += "; closing after " + std::to_string(m_handled) + " request(s)";
            step.close = true;
        }
        m_closed = step.close;
        steps.push_back(step);
    }
    return steps;
}

// next() divides by the rate, so a rate that is not above zero is replaced by 100 records per
// second.
SeamGenerator::SeamGenerator(unsigned seed, double rate)
    : m_rng(seed), m_rate(rate > 0 ? rate : 100.0)
{
}

// Builds each value from slow sine waves plus a little noise. The random draws come in a fixed
// order from one generator, so the same seed and rate repeat the same stream with the same
// library; adding, removing or reordering a draw changes the records that follow.
Sample SeamGenerator::next()
{
    // Time comes from the record's index and not from a clock: at rate 100, index 250 is 2.5 s.
    // Late sending therefore does not distort the seam.
    const double t = static_cast<double>(m_index++) / m_rate;
    const double pi2 = 2.0 * M_PI;
    // Slow drifts of a few seconds, as the robot carries the sensor along.
    const double x = 2.5 * std::sin(pi2 * t / 9.0) + 0.4 * std::sin(pi2 * t / 2.3);
    // Stays near 42, between about 40.5 and 43.5, so the zero set further down stands out clearly
    // as an unrecognised record.
    const double z = 42.0 + 1.5 * std::sin(pi2 * t / 13.0 + 1.0);
    const double width = 1.6 + 0.4 * std::sin(pi2 * t / 7.0 + 0.5);
    const double zDiff = 0.3 + 0.2 * std::sin(pi2 * t / 11.0 + 2.0);
    // Not sent itself; it just turns the width into an area.
    const double depth = 1.8 + 0.3 * std::sin(pi2 * t / 5.0);

    Sample s;
    s.x = round3(x + 0.02 * m_noise(m_rng));
    s.z = round3(z + 0.01 * m_noise(m_rng));
    // The sine part stays between 1.2 and 2.0, so the lower limit of 0.2 guards against an extreme
    // noise value.
    s.width = round3(std::max(0.2, width + 0.02 * m_noise(m_rng)));
    s.zDiff = round3(zDiff + 0.01 * m_noise(m_rng));
    // Uses the width as reported, noise included, so the two values fit together: width 1.6 at
    // depth 1.8 gives about 2.88.
    s.area = round3(std::max(0.1, s.width * depth + 0.03 * m_noise(m_rng)));
    // About one record in a hundred is not recognised, half of them by
    // status, half by a Z of zero.
    const double u = m_uniform(m_rng);
    // One draw decides both cases, so a record gets at most one of them: 0.003 sets the status,
    // 0.007 clears Z and leaves the status alone, and 0.5 changes nothing.
    if (u < 0.005)
        s.status = 1;
    else if (u < 0.01)
        s.z = 0.0;
    return s;
}

// Adds the closing semicolon if formatRecord has not, so records can be sent back to back and
// still be told apart.
std::string recordText(const Sample& s)
{
    std::string text = valuerecords::formatRecord(s.status, s.x, s.z, s.width, s.zDiff, s.area);
    if (text.empty() || text.back() != ';')
        text += ';';
    return text;
}

// Each field follows from m, so a reader can check that all values belong to one record. n = 0
// gives "0,1,1.5,101,-1,0.5;" and n = 49 gives "1,50,50.5,150,-50,25;". The values repeat after
// 200 records. n must not be negative, or m would fall below 1.
std::string countedRecordText(long long n)
{
    const int m = static_cast<int>(n % 200) + 1;
    const int status = n % 50 == 49 ? 1 : 0;
    char buf[96];
    // The halves are written as literal text after whole numbers, so the decimal point does not
    // depend on the locale.
    std::snprintf(buf, sizeof buf, "%d,%d,%d.5,%d,-%d,%d%s;", status, m, m, m + 100, m, m / 2, m % 2 ? ".5" : "");
    return buf;
}

// Makes received bytes fit for one line of output: control characters and bytes from 0x7F up
// become hex, so a line feed shows as \x0A. A backslash in the input is passed through as it is,
// so the result is for reading and not for converting back.
std::string printable(const std::string& bytes)
{
    std::string out;
    // Unsigned matters here: as a negative char, a byte such as 0xC3 would be sign-extended and
    // print as more than two hex digits.
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace sim
