// Built with nothing but `pkg-config --cflags --libs halyard`: the flags find the headers, the
// library and what it links.
#include "halyard/util/errors.h"
#include "halyard/util/log.h"
#include "halyard/util/random.h"

#include <iostream>

int main() {
    std::string line;
    Halyard::Helpers::SetLog([&](int, std::string_view text) { line = text; });
    Halyard::Logf(2, "{} {}", Halyard::HalyardException("installed").what(),
                  Halyard::Helpers::RandomLong() != Halyard::Helpers::RandomLong());
    std::cout << line << "\n";
    return 0;
}
