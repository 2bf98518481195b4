#pragma once
// What the generated schema classes build on (kept free of Boost and of heavy templates).

#include "tl/bytes.h"
#include "tl/dictionary.h"
#include "tl/field_visitor.h"
#include "tl/int128.h"
#include "tl/method.h"
#include "tl/msg_container.h"
#include "tl/object.h"
#include "tl/peer_info.h"
#include "tl/reader.h"
#include "tl/serialization.h"
#include "tl/time.h"
#include "tl/value.h"
#include "tl/writer.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
