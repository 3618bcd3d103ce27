#include "protocol/robotframes.h"
