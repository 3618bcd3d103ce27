#include "protocol/valuerecords.h"
