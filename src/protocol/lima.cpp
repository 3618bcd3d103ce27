#include "protocol/lima.h"
namespace lima {
bool checkReply(const std::string&, const std::string&) { return false; }
}
