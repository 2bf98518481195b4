#pragma once
// What the generated schema classes build on (kept free of Boost and of heavy templates).

#include "halyard/tl/bytes.h"
#include "halyard/tl/dictionary.h"
#include "halyard/tl/field_visitor.h"
#include "halyard/tl/int128.h"
#include "halyard/tl/method.h"
#include "halyard/tl/msg_container.h"
#include "halyard/tl/object.h"
#include "halyard/tl/peer_info.h"
#include "halyard/tl/reader.h"
#include "halyard/tl/serialization.h"
#include "halyard/tl/time.h"
#include "halyard/tl/value.h"
#include "halyard/tl/writer.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
