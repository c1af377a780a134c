// The words for what lies at a guest address the image touched (GuestRegion,
// chipset_model/breach.h). They sit beside the data they word because two
// layers need the same words: the emulator names the place a dispatch
// stopped outside the image with them (a fault site's instruction, which
// the reports carry as data), and the printers name the place a breach
// touched (report_printer/model_words.h).
#ifndef CHIPSET_MODEL_REGION_WORDS_H_
#define CHIPSET_MODEL_REGION_WORDS_H_

#include <cstdint>
#include <string>

#include "chipset_model/breach.h"

namespace s3wake {

// "0x00A00008, EFI_PEI_SERVICES.InstallPpi": a guest address and what lies there.
std::string RegionText(std::uint64_t address, GuestRegion region, const std::string &member);

}  // namespace s3wake

#endif  // CHIPSET_MODEL_REGION_WORDS_H_
