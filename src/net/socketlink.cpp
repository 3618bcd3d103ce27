#include "net/socketlink.h"
