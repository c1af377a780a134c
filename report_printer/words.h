// The phrases every table shares: registers on one line, a machine, how a
// dispatch ended and why the rule decided as it did. The JSON vocabulary
// uses the same phrases where it carries text.
#ifndef REPORT_PRINTER_WORDS_H_
#define REPORT_PRINTER_WORDS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "chipset_model/module_backend.h"
#include "simulator/dispatch.h"

namespace s3wake::report {

// "PM1_STS 0x0000  PM1_EN 0x0100  PM1_CNT 0x0C00  GPE0_STS 0x00000000  GPE0_EN 0x00000040  (in S3)"
std::string RegistersLine(const sim::Registers &registers);
// "0x00" or "none"
std::string BoardText(const std::optional<std::uint8_t> &board);
// "0x00000000 (EFI_SUCCESS)", "0xEAEAEAEA (no EFI_STATUS name)"
std::string StatusText(std::uint64_t status);
// The one outcome: "returned 0x00000000 (EFI_SUCCESS); re-entered S3",
// "faulted: <breach> (eip ...)", "does not return within N instructions (eip ...)".
std::string OutcomeText(const sim::DispatchReport &dispatch);
// "sleep byte 0x0C and board 0x00 (bit 4 clear): re-suspend", and what the
// image did when that differs.
std::string ReasonText(const sim::DispatchReport &dispatch);
// The register access `index` of the dispatch reached: "PM1_CNT 15:8",
// "PM I/O data [0x62] PM1_CNT_BLK 7:0"; empty when it is not known.
std::string TargetText(const sim::DispatchReport &dispatch, std::size_t index);
// "re-entered S3", "boot continues", or empty when it did not return.
std::string AfterwardsText(const sim::DispatchReport &dispatch);

}  // namespace s3wake::report

#endif  // REPORT_PRINTER_WORDS_H_
