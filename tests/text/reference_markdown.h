#pragma once
// A deliberately literal conversion: a UTF-16 buffer edited in place, entities erased from the
// middle of the list, the last open entity found by a backward search. Quadratic, but close enough
// to the rules to check the single-pass converter against.

#include "halyard/text/entity.h"

#include <string>
#include <vector>

namespace HalyardTest {

std::vector<Halyard::Text::Entity> ReferenceConvert(std::string& text, bool premium,
                                                    const Halyard::Text::UserLookup& users);

} // namespace HalyardTest
