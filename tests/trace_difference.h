// Traces as a failing test shows them: one access in the tools' words, and
// two traces side by side from a little before where they part.
#ifndef TESTS_TRACE_DIFFERENCE_H_
#define TESTS_TRACE_DIFFERENCE_H_

#include <algorithm>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "chipset_model/io_access.h"
#include "report_printer/model_words.h"

namespace s3wake {

// gtest's printer for an access.
inline void PrintTo(const IoAccess &access, std::ostream *os) { *os << FormatAccess(access); }

inline std::string DescribeDifference(const IoTrace &actual, const IoTrace &expected,
                                      const char *actual_label = "actual", const char *expected_label = "expected") {
  const long first = FirstDifference(actual, expected);
  if (first < 0) return "traces agree";
  std::string out = fmt::format("first difference at access #{}\n", first + 1);
  out += fmt::format("  {:>3}  {:<32} {}\n", "#", actual_label, expected_label);
  const auto rows = std::max(actual.size(), expected.size());
  for (std::size_t i = first > 3 ? static_cast<std::size_t>(first) - 3 : 0; i < rows; ++i) {
    const std::string a = i < actual.size() ? FormatAccess(actual[i]) : "(none)";
    const std::string e = i < expected.size() ? FormatAccess(expected[i]) : "(none)";
    out += fmt::format("{} {:>3}  {:<32} {}\n", static_cast<long>(i) == first ? ">" : " ", i + 1, a, e);
  }
  return out;
}

}  // namespace s3wake

#endif  // TESTS_TRACE_DIFFERENCE_H_
