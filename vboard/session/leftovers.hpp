// What a killed process may have left beside its work: names made by mkostemp and mkdtemp.
#pragma once

#include <string>
#include <vector>

namespace emu {

// The paths in `folder` named `prefix` and then six letters or digits (the six characters
// mkostemp and mkdtemp put in place of XXXXXX); none when the folder cannot be read.
std::vector<std::string> temporary_names(const std::string& folder, const std::string& prefix);

}  // namespace emu
