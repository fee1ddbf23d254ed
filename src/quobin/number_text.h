// The text of a double in the general form the dumper and the encoder's
// quoted numbers share: the shortest decimal that reads back as the same
// value, plain for decimal exponents from -4 to 5 (100000, 0.0001, 1.5, 2)
// and exponent form otherwise, with a sign and at least two exponent
// digits (1e+06, 1.234567e+06, 1e-05).
#pragma once

#include <string>

namespace corvanesync::quobin {

// Appends the text of a finite `d`.
void AppendGeneralDouble(std::string& out, double d);

}  // namespace corvanesync::quobin
