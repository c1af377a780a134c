/*
 * Builds JSON objects from the simulator's plain data without printing anything or keeping state.
 * DispatchJson is the widest: it joins the machine, the registers before and after, each bus
 * access and the fault site from the smaller functions, while ImageJson stands apart. Addresses
 * and register values become hex strings of set width and counts stay numbers. A status or site
 * that does not exist is null, so its key is still there.
 */
#include "report_printer/json_vocabulary.h"

#include "report_printer/words.h"
#include "simulator/machine.h"
#include "support/text.h"

namespace s3wake::report {

json ImageJson(const sim::ImageSummary &i) {
  return {{"path", i.Path},
          {"file_bytes", i.FileBytes},
          {"code_bytes", i.CodeBytes},
          {"image_base", Hex(i.ImageBase, 8)},
          {"entry", Hex(i.EntryAddress(), 8)},
          {"subsystem", i.Subsystem},
          {"entry_point", i.Entry}};
}

json MachineJson(const MachineConfig &machine) { return sim::MachineFileJson(machine); }

json RegistersJson(const sim::Registers &r) {
  return {{"pm1_sts", Hex(r.Pm1Sts, 4)},   {"pm1_en", Hex(r.Pm1En, 4)},   {"pm1_cnt", Hex(r.Pm1Cnt, 4)},
          {"gpe0_sts", Hex(r.Gpe0Sts, 8)}, {"gpe0_en", Hex(r.Gpe0En, 8)}, {"in_s3", r.InS3}};
}

json AccessJson(std::size_t index, const IoAccess &a, const std::string &target) {
  // The width in bits also sets the number of hex digits, four bits to a digit and never fewer
  // than two: 8 bits give 2 digits, 16 give 4 and 32 give 8. The index counts from 0, while "n"
  // counts from 1.
  const unsigned width = OpWidthBits(a.Op);
  return {{"n", index + 1},
          {"op", OpName(a.Op)},
          {"width", width},
          {"port", Hex(a.Port, 4)},
          {"value", Hex(a.Data, std::max(2u, width / 4))},
          {"register", target.empty() ? json(nullptr) : json(target)}};  // null: the run kept no register notes (diff)
}

json SiteJson(const std::optional<FaultSite> &site) {
  if (!site) return nullptr;
  return {{"eip", Hex(site->Eip, 8)}, {"instruction", site->Instruction}, {"access", site->Access}};
}

json DispatchJson(const sim::DispatchReport &d) {
  json accesses = json::array();
  for (std::size_t i = 0; i < d.Result.Trace.size(); ++i) {
    accesses.push_back(AccessJson(i, d.Result.Trace[i], TargetText(d, i)));
  }
  const DispatchResult &res = d.Result;
  // A status means something only if the dispatch returned, so status, status_name and outcome are
  // null for any other end. The name can be null even after a return, when EfiStatusName has none
  // for the value, and is tested before it becomes JSON.
  const bool returned = res.End == DispatchEnd::kReturned;
  const char *name = returned ? EfiStatusName(res.Status) : nullptr;
  return {{"dispatch", d.Number},
          {"machine", MachineJson(d.Machine)},
          {"before", RegistersJson(d.Before)},
          {"accesses", accesses},
          {"end", DispatchEndName(res.End)},
          {"status", returned ? json(Hex(res.Status, 8)) : json(nullptr)},
          {"status_name", name ? json(name) : json(nullptr)},
          {"outcome", returned ? json(AfterwardsText(d)) : json(nullptr)},
          {"reason", ReasonText(d)},
          {"after", RegistersJson(d.After)},
          {"kept_contract", res.KeptContract()},
          {"faults", res.Faults},
          {"site", SiteJson(res.Site)},
          {"instructions", res.Instructions},
          {"stack_bytes", res.StackBytes}};
}

}  // namespace s3wake::report
