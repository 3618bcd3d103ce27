// Value records on the measurement data channel (port 32002): records end at
// ';', fields at ','; field 0 the status, then X, Z, width, Z difference, area.
#pragma once

#include <functional>
#include <string>

namespace valuerecords {

// What one record writes. A field the record lacks is left unset (has* false).
struct Record {
    bool statusOk = false;   // field 0 read as 0
    bool has[5] = {false, false, false, false, false};
    double value[5] = {0, 0, 0, 0, 0}; // x, z, width, zDiff, area
};

enum Field { X = 0, Z = 1, Width = 2, ZDiff = 3, Area = 4 };

// Splits one self-contained text into records (standard line-splitting rules
// with ';') and calls apply for each, in order; text after the last ';' is a
// record too. For a whole stream written at once (simulator, tests); the data
// loop, whose reads cut records anywhere, uses Assembler.
void forEachRecord(const char* buff, int len, const std::function<void(const Record&)>& apply);

// Puts records cut by the reads of one connection back together and hands
// over only whole ones: the bytes after the last ';' wait for the next feed.
//  - A record is the text between two ';' (or between the start of the
//    connection and the first ';'), handed over once its ';' has arrived.
//  - White space (space, \t, \n, \v, \f, \r) around a record belongs to no
//    record and is trimmed; text of white space only is no record and has no
//    effect. Text of nothing at all (";;") is an empty record and is handed
//    over: it has no fields and counts as not recognised.
//  - A record whose text, from its first byte that is not white space, grows
//    past kMaxRecordBytes without a ';' is dropped as it crosses the bound;
//    the rest of it up to the next ';' is dropped with it.
// Whatever the reads, the same bytes give the same records and drops.
class Assembler
{
public:
    static constexpr int kMaxRecordBytes = 512;

    struct Fed {
        int records = 0; // handed over (and so applied) in this feed
        int dropped = 0; // records that crossed the bound in this feed
    };

    Fed feed(const char* data, int len, const std::function<void(const Record&)>& onRecord);
    // Forgets the unfinished record: the next byte starts a new one. For a new
    // connection, whose stream has nothing to do with the last one's.
    void reset();
    // Room for the longest record kept, taken at once so that feeding never
    // allocates.
    void reserve() { m_pending.reserve(kMaxRecordBytes + 1); }
    // Bytes kept for the unfinished record (leading white space not counted).
    int pendingBytes() const { return int(m_pending.size()); }

private:
    void finish(const std::function<void(const Record&)>& onRecord, Fed& fed);

    std::string m_pending;     // the unfinished record, from its first non-white byte
    bool m_sawSpace = false;   // white space came before it since the last ';'
    bool m_dropping = false;   // inside a record dropped by the bound
};

// One record's fields, split at ',' by the same rules.
Record parseRecord(const std::string& text);

// atof/atoi with a point as decimal separator whatever the process locale.
double toDouble(const std::string& field);
int toInt(const std::string& field);

// The shared values a record is applied to, and the recognition rule:
// status 0 and Z, read after the record's own fields, non-zero.
struct Measurement {
    double value[5] = {0, 0, 0, 0, 0};
    bool recognitionOk = false;
};
void apply(const Record& r, Measurement& m);

// One record as the sensor application writes it, for the simulator and tests:
// the six fields with a decimal point, ended by its ';'.
std::string formatRecord(int status, double x, double z, double width, double zDiff, double area);

} // namespace valuerecords
