// The words for the model's things: an access, a machine, an EFI_STATUS,
// how a dispatch ended, a breach of the PEIM contract and where it
// happened, where two dispatches part, and the PE reader's notes. The
// libraries hand back these things as numbers, enums and typed structs,
// and model_json/ encodes them; the printers word them here, from the
// typed thing. Error lines that name one of them take the same words.
#ifndef REPORT_PRINTER_MODEL_WORDS_H_
#define REPORT_PRINTER_MODEL_WORDS_H_

#include <cstdint>
#include <string>

#include "chipset_model/breach.h"
#include "chipset_model/chipset_model.h"
#include "chipset_model/io_access.h"
#include "chipset_model/module_backend.h"
#include "pe/pe_file.h"
#include "support/value.h"
#include "sweep/agreement.h"

namespace s3wake {

// "IoWrite8   0x0CD6 <- 0x60" / "IoRead8    0x0CD7 -> 0x00"
std::string FormatAccess(const IoAccess &access);
// "bases 0x0800/0x0804/0x0820, sleep-type byte 0x0C, board 0x00": a
// machine inside a sentence.
std::string DescribeMachine(const MachineConfig &machine);
// "PM1_EVT_BLK 0x0800, PM1_CNT_BLK 0x0804, ...": a machine on its own line.
std::string MachineText(const MachineConfig &machine);
// "EFI_NOT_READY (0x80000006)", or the raw value alone when it has no name.
std::string DescribeStatus(std::uint64_t status);
const char *DispatchEndName(DispatchEnd end);  // "returned", "faulted", "does not return"
// "read 4 bytes of 0x00A00008, EFI_PEI_SERVICES.InstallPpi"
std::string BreachText(const Breach &breach);
// What the breach touched, for the place a dispatch stopped: "call of
// EFI_PEI_CPU_IO_PPI.IoRead16", "write of 4 bytes at 0x00A00FF0"; empty when
// it touched nothing.
std::string BreachAccessText(const Breach &breach);
// " (eip 0xFFFC0200: int3; access)": where a dispatch stopped and what the
// breach that stopped it touched, as every report shows it once.
std::string SiteText(const FaultSite &site, const Breach &first);
// The first breach with its site, in one line: "raised interrupt 3 (eip
// 0xFFFC0200: int3)"; how the dispatch ended when it broke nothing.
std::string FirstBreach(const DispatchResult &result);
// The register an access landed on: "PM1_CNT", "PM I/O index", "(nothing decoded)".
const char *TargetName(IoTarget target);
// With the bits it reached: "PM1_CNT 15:8", "PM I/O data [0x62] PM1_CNT_BLK 7:0", "GPE0_EN", ...
std::string DescribeTarget(const AccessNote &note, unsigned width_bits);
// "SizeOfImage at 0xD0: 0x28340 is not a multiple of SectionAlignment 0x200
// (a loader rounds it up)"
std::string NoteText(const pe::Note &note);

// Where two dispatches part, in words whose two sides the labels name:
// "access #3: the image makes IoRead8 ..., the data sheet IoWrite8 ...".
std::string DisagreementWords(const sweep::Parting &parting, const char *a_label, const char *b_label);

// The encoded things with their words, for a printer's line.
Value WordedMachine(const MachineConfig &machine);       // MachineText
Value WordedShortMachine(const MachineConfig &machine);  // DescribeMachine
Value WordedBreach(const Breach &breach);                // BreachText
// FirstBreach; null, worded by how the dispatch ended, when it broke nothing.
Value WordedFirstBreach(const DispatchResult &result);
Value WordedDisagreement(const sweep::Parting &parting, const char *a_label, const char *b_label);

}  // namespace s3wake

#endif  // REPORT_PRINTER_MODEL_WORDS_H_
