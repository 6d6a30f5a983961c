#include "forecast/research.hpp"

#include <cmath>
#include <limits>

namespace qzv::research {

std::vector<double> true_range(const std::vector<double>& high, const std::vector<double>& low,
                               const std::vector<double>& close) {
  const size_t n = high.size();
  std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
  if (low.size() != n || close.size() != n) return out;
  for (size_t i = 0; i < n; ++i) {
    double tr = high[i] - low[i];
    if (i > 0) {
      const double pc = close[i - 1];
      const double a = std::fabs(high[i] - pc), b = std::fabs(low[i] - pc);
      // std::max drops a NaN depending on argument order; propagate it instead.
      if (std::isnan(tr) || std::isnan(a) || std::isnan(b))
        tr = std::numeric_limits<double>::quiet_NaN();
      else
        tr = std::max(tr, std::max(a, b));
    }
    out[i] = tr;
  }
  return out;
}

}  // namespace qzv::research
