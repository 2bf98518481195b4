// A program outside the project, built against an installed Halyard.
#include "halyard/util/errors.h"
#include "halyard/util/random.h"
#include "halyard/util/version.h"

#include <iostream>

int main() {
    Halyard::HalyardException e("installed");
    std::cout << e.what() << " " << Halyard::Helpers::GetSystemVersion().empty() << " "
              << (Halyard::Helpers::RandomLong() != Halyard::Helpers::RandomLong()) << "\n";
    return 0;
}
