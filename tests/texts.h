// Breaches and findings as the tools word them, for tests that read them
// as a person would.
#ifndef TESTS_TEXTS_H_
#define TESTS_TEXTS_H_

#include <string>
#include <vector>

#include "chipset_model/module_backend.h"
#include "image_check/image_check.h"
#include "report_printer/check_words.h"
#include "report_printer/model_words.h"

namespace s3wake::testing {

inline std::vector<std::string> BreachTexts(const DispatchResult &result) {
  std::vector<std::string> texts;
  for (const Breach &b : result.Breaches) texts.push_back(BreachText(b));
  return texts;
}

inline std::vector<std::string> FindingTexts(const image_check::Property &property) {
  std::vector<std::string> texts;
  for (const image_check::Finding &f : property.Findings) texts.push_back(report::FindingText(f));
  return texts;
}

}  // namespace s3wake::testing

#endif  // TESTS_TEXTS_H_
