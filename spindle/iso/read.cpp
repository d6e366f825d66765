#include "spindle/iso/formats.h"
