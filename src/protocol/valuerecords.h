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

// Splits a block into records (standard line-splitting rules with ';') and
// calls apply for each, in order. Nothing is carried between blocks.
void forEachRecord(const char* buff, int len, const std::function<void(const Record&)>& apply);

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
