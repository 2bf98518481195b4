#pragma once
// Standard Base64 with padding, as the session file writes keys and secrets.

#include "halyard/util/encoding.h"
