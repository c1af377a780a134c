// One vocabulary for every JSON report: the same key for the same thing in
// every verb. A machine is a machine file's object (hex strings, the board
// "none" when there is no device), so any output's machine runs again with
// --machine; registers, ports, addresses and values are hex strings as the
// tables show them; counts are numbers.
#ifndef REPORT_PRINTER_JSON_VOCABULARY_H_
#define REPORT_PRINTER_JSON_VOCABULARY_H_

#include <nlohmann/json.hpp>

#include "simulator/dispatch.h"
#include "simulator/image_summary.h"

namespace s3wake::report {

using nlohmann::json;

// {"path", "file_bytes", "code_bytes", "image_base", "entry", "subsystem", "entry_point": [...]}
json ImageJson(const sim::ImageSummary &image);
json MachineJson(const MachineConfig &machine);
// {"pm1_sts", "pm1_en", "pm1_cnt", "gpe0_sts", "gpe0_en", "in_s3"}
json RegistersJson(const sim::Registers &registers);
// {"n", "op", "width", "port", "value", "register"}
json AccessJson(std::size_t index, const IoAccess &access, const std::string &target);
// {"eip", "instruction", "access"} or null
json SiteJson(const std::optional<FaultSite> &site);
// The dispatch whole: "dispatch", "machine", "before", "accesses", "end",
// "status", "status_name", "outcome", "reason", "after", "kept_contract",
// "faults", "site", "instructions", "stack_bytes".
json DispatchJson(const sim::DispatchReport &dispatch);

}  // namespace s3wake::report

#endif  // REPORT_PRINTER_JSON_VOCABULARY_H_
