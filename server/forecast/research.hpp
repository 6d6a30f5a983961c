#pragma once
// Indicators and price levels over bar columns. Not-a-number marks a missing value.
#include <vector>

namespace qzv::research {

// True range per bar: high - low, widened from the second bar on by the gaps to the
// previous close. A missing close spoils the next bar's range, not its own.
std::vector<double> true_range(const std::vector<double>& high, const std::vector<double>& low,
                               const std::vector<double>& close);

}  // namespace qzv::research
